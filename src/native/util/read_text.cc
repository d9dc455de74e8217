// POSIX reading (core/file_read) keeps errno texts identical to the rest of
// the system's I/O messages and bounds reads of devices and pipes.
#include "util/read_text.h"

#include "core/errors.h"
#include "core/file_read.h"
#include "util/text.h"

namespace norvo::util {

Result<std::string> read_utf8_file(std::string_view path, size_t max_bytes, bool regular_only) {
  if (path.find('\0') != std::string_view::npos)
    return fail(AtlasError::io("file name contained an unexpected NUL byte"));
  std::string data = NORVO_TRY(read_file_bounded(std::filesystem::path(std::string(path)), max_bytes, regular_only));
  if (!is_utf8(data)) return fail(AtlasError::io("stream did not contain valid UTF-8"));
  return data;
}

}  // namespace norvo::util
