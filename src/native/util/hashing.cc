// Streams files through BLAKE3 so large files never sit whole in memory.
#include "util/hashing.h"

#include <unistd.h>

#include <cstdint>

#include "blake3.h"
#include "core/file_read.h"
#include "core/interrupt.h"

namespace norvo::util {

std::string to_hex(const unsigned char* data, size_t len) {
  static const char* kDigits = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

Result<std::string> blake3_file_hex(const std::string& path) {
  auto opened = open_regular(path);
  if (!opened) return fail(AtlasError::file_read(path, opened.error()));
  const int fd = *opened;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  uint64_t chunks = 0;
  Status read = read_chunks(fd, [&](std::string_view chunk) -> Status {
    blake3_hasher_update(&hasher, chunk.data(), chunk.size());
    // A large file is read for a long time: let an interrupt stop it.
    if (++chunks % 256 == 0 && interrupt_requested()) return fail(interrupted_error());
    return {};
  });
  ::close(fd);
  if (!read) {
    if (is_interrupted(read.error())) return fail(read.error());
    return fail(AtlasError::file_read(path, read.error()));
  }
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return to_hex(out, BLAKE3_OUT_LEN);
}

}  // namespace norvo::util
