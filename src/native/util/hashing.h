// File and content hashes: BLAKE3 (official C implementation) and SHA-256.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

namespace norvo::util {

// BLAKE3 (32-byte, unkeyed) of a regular file's whole contents as lower-case
// hex. Devices and FIFOs are refused before they are opened (FileRead "not a
// regular file"); a failed open or read is FileRead with the system's text; a
// long read stops when an interrupt is requested (interrupted_error()).
Result<std::string> blake3_file_hex(const std::string& path);

// Lower-case hex of bytes.
std::string to_hex(const unsigned char* data, size_t len);

}  // namespace norvo::util
