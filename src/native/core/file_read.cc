#include "core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace norvo {

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

std::expected<int, OpenFailure> open_regular(const std::filesystem::path& file) {
  struct stat before {};
  if (::stat(file.c_str(), &before) != 0) return std::unexpected(OpenFailure{.os_error = errno});
  if (S_ISDIR(before.st_mode)) return std::unexpected(OpenFailure{.os_error = EISDIR});
  if (!S_ISREG(before.st_mode)) return std::unexpected(OpenFailure{.not_regular = true});
  Fd f;
  do {
    // Non-blocking and without taking a terminal, should the path have
    // become something else since the check.
    f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) return std::unexpected(OpenFailure{.os_error = errno});
  struct stat after {};
  if (::fstat(f.fd, &after) != 0) return std::unexpected(OpenFailure{.os_error = errno});
  if (!S_ISREG(after.st_mode) || after.st_ino != before.st_ino || after.st_dev != before.st_dev)
    return std::unexpected(OpenFailure{.not_regular = true});
  int flags = ::fcntl(f.fd, F_GETFL);
  if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
  int fd = f.fd;
  f.fd = -1;
  return fd;
}

std::expected<std::string, ReadFailure> read_file_bounded(const std::filesystem::path& file, uint64_t max_bytes,
                                                          bool regular_only) {
  Fd f;
  if (regular_only) {
    auto opened = open_regular(file);
    if (!opened) {
      if (opened.error().not_regular) return std::unexpected(ReadFailure{.not_regular = true});
      return std::unexpected(ReadFailure{.os_error = opened.error().os_error});
    }
    f.fd = *opened;
  } else {
    do {
      // Non-blocking open: a FIFO without writer would otherwise block here.
      f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (f.fd < 0 && errno == EINTR);
  }
  if (f.fd < 0) return std::unexpected(ReadFailure{.os_error = errno});
  struct stat st{};
  bool regular = ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular_only && !regular) return std::unexpected(ReadFailure{.not_regular = true});
  if (regular && static_cast<uint64_t>(st.st_size) > max_bytes) return std::unexpected(ReadFailure{.too_large = true});
  int flags = ::fcntl(f.fd, F_GETFL);
  if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);

  std::string out;
  try {
    if (regular) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ReadFailure{.os_error = errno});
      }
      if (n == 0) break;
      if (out.size() + static_cast<uint64_t>(n) > max_bytes) return std::unexpected(ReadFailure{.too_large = true});
      out.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(ReadFailure{.os_error = ENOMEM});
  }
  return out;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& file, uint64_t max_bytes) {
  auto text = read_file_bounded(file, max_bytes, /*regular_only=*/true);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace norvo
