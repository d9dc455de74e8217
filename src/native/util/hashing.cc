// Streams files through BLAKE3 so large files never sit whole in memory.
#include "util/hashing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

std::expected<std::string, HashFailure> blake3_file_hex(const std::string& path) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(HashFailure{opened.error().os_error, opened.error().not_regular, false});
  int fd = *opened;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  unsigned char buf[65536];
  for (uint64_t chunk = 1;; ++chunk) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(HashFailure{err, false, false});
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buf, static_cast<size_t>(n));
    // A large file is read for a long time: let an interrupt stop it.
    if (chunk % 256 == 0 && interrupt_requested()) {
      ::close(fd);
      return std::unexpected(HashFailure{0, false, true});
    }
  }
  ::close(fd);
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return to_hex(out, BLAKE3_OUT_LEN);
}

}  // namespace norvo::util
