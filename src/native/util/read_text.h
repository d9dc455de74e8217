// Reading a whole file as UTF-8 text (policy files, the sources given to the
// firewall's file analysis), with the error texts their callers report.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace norvo::util {

// The file's bytes when they are valid UTF-8. The error is Io; its message
// is the operating system's text ("No such file or directory (os error 2)"),
// "stream did not contain valid UTF-8", or a refusal for a path holding a NUL
// byte or a file longer than `max_bytes`. Never blocks on a FIFO without a
// writer. With `regular_only` (for files a repository ships), anything but a
// regular file after following links is refused unopened: "not a regular file".
Result<std::string> read_utf8_file(std::string_view path, size_t max_bytes, bool regular_only = true);

}  // namespace norvo::util
