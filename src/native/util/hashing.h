// File and content hashes: BLAKE3 (official C implementation) and SHA-256.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace norvo::util {

// Why a file could not be hashed: the errno of the failing open or read, a
// file that is not a regular one (never opened), or an interrupt.
struct HashFailure {
  int os_error = 0;
  bool not_regular = false;
  bool interrupted = false;
};

// BLAKE3 (32-byte, unkeyed) of a regular file's whole contents as lower-case
// hex. Devices and FIFOs are refused before they are opened; a long read
// stops when an interrupt is requested (core/interrupt.h).
std::expected<std::string, HashFailure> blake3_file_hex(const std::string& path);

// Lower-case hex of bytes.
std::string to_hex(const unsigned char* data, size_t len);

}  // namespace norvo::util
