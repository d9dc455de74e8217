/*
 * Opens and reads files so that a FIFO never blocks the caller and a device never grows a read
 * without end. open_regular stats the path, opens it non-blocking, then fstats the descriptor and
 * compares type, inode and device, refusing anything swapped in between. read_file_bounded opens
 * either through open_regular or directly, rejects an oversized regular file by its size, then
 * streams it through read_chunks into a string that fails once the running total would pass
 * max_bytes. Fd closes the descriptor on every early return.
 */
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

// The descriptor was opened non-blocking only to get past open(); clearing the flag makes later
// reads block normally, and a failing F_GETFL leaves the flags as they were.
void clear_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}
}  // namespace

Result<int> open_regular(const std::filesystem::path& file) {
  struct stat before {};
  if (::stat(file.c_str(), &before) != 0) return fail(AtlasError::io_errno(errno));
  // A directory is reported with errno EISDIR, the same text open() would give, rather than as
  // not_regular.
  if (S_ISDIR(before.st_mode)) return fail(AtlasError::io_errno(EISDIR));
  if (!S_ISREG(before.st_mode)) return fail(AtlasError::not_regular());
  Fd f;
  do {
    // Non-blocking and without taking a terminal, should the path have
    // become something else since the check.
    f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) return fail(AtlasError::io_errno(errno));
  struct stat after {};
  if (::fstat(f.fd, &after) != 0) return fail(AtlasError::io_errno(errno));
  // A differing inode or device means the path now names another file than the one checked, so it
  // is refused even if that file is regular.
  if (!S_ISREG(after.st_mode) || after.st_ino != before.st_ino || after.st_dev != before.st_dev)
    return fail(AtlasError::not_regular());
  clear_nonblocking(f.fd);
  // Ownership leaves Fd by resetting its field to -1, so the destructor does not close the
  // descriptor being returned.
  int fd = f.fd;
  f.fd = -1;
  return fd;
}

Status read_chunks(int fd, const std::function<Status(std::string_view)>& sink) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AtlasError::io_errno(errno));
    }
    if (n == 0) return {};
    NORVO_TRY(sink(std::string_view(buf, static_cast<size_t>(n))));
  }
}

Result<std::string> read_file_bounded(const std::filesystem::path& file, uint64_t max_bytes, bool regular_only) {
  Fd f;
  if (regular_only) {
    f.fd = NORVO_TRY(open_regular(file));
  } else {
    do {
      // Non-blocking open: a FIFO without writer would otherwise block here.
      f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (f.fd < 0 && errno == EINTR);
    if (f.fd < 0) return fail(AtlasError::io_errno(errno));
    clear_nonblocking(f.fd);
  }
  struct stat st{};
  bool regular = ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode);
  // Only a regular file has a trustworthy st_size for this early check; a FIFO or device is
  // bounded by the per-chunk check alone.
  if (regular && static_cast<uint64_t>(st.st_size) > max_bytes) return fail(AtlasError::too_large(max_bytes));

  std::string out;
  try {
    if (regular) out.reserve(static_cast<size_t>(st.st_size));
    NORVO_TRY(read_chunks(f.fd, [&](std::string_view chunk) -> Status {
      // The bound is checked before appending: with max_bytes 10, 8 bytes held and a 4-byte chunk,
      // 12 > 10 fails without storing the chunk.
      if (out.size() + chunk.size() > max_bytes) return fail(AtlasError::too_large(max_bytes));
      out.append(chunk);
      return {};
    }));
  } catch (const std::bad_alloc&) {
    // Either reserve() or append() may throw; both are turned into an Io error with ENOMEM instead
    // of escaping.
    return fail(AtlasError::io_errno(ENOMEM));
  }
  return out;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& file, uint64_t max_bytes) {
  auto text = read_file_bounded(file, max_bytes, /*regular_only=*/true);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace norvo
