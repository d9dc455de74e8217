// Reading files safely: never blocking on a FIFO, never reading a device
// without end, and one read loop for every whole-file read (contents kept,
// or streamed through a consumer such as a hash).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace norvo {

inline constexpr uint64_t kMaxSettingsFileBytes = 64ull << 20;

// A read-only descriptor (close-on-exec, blocking) of the regular file
// `file` (after following links). The type is checked before the open, so
// a device or FIFO is never opened, and again on the descriptor, so a file
// swapped in between is refused too. Errors: Io with the errno (EISDIR for a
// directory), or AtlasError::not_regular().
Result<int> open_regular(const std::filesystem::path& file);

// Reads `fd` to its end, handing each chunk read to `sink`; the first error
// of `sink` stops the read and is returned. Errors of the read itself: Io
// with the errno. The descriptor stays open.
Status read_chunks(int fd, const std::function<Status(std::string_view)>& sink);

// The whole contents of `file`, at most `max_bytes` (else
// AtlasError::too_large). A FIFO without a writer reads as empty instead of
// blocking; with `regular_only`, anything but a regular file (after
// following links) is refused unread (AtlasError::not_regular). Contents too
// large to hold fail as ENOMEM.
Result<std::string> read_file_bounded(const std::filesystem::path& file, uint64_t max_bytes, bool regular_only);

// The whole contents of `file`, or nullopt when it cannot be opened, is not a
// regular file (after following links), or is larger than `max_bytes`.
std::optional<std::string> read_regular_file(const std::filesystem::path& file,
                                             uint64_t max_bytes = kMaxSettingsFileBytes);

}  // namespace norvo
