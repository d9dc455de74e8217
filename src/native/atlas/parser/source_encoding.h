// The encoding of a Python source file as Python reads it: a UTF-8 byte
// order mark, else a coding cookie ("# -*- coding: latin-1 -*-") on line 1,
// or on line 2 below a comment or blank first line, else UTF-8. The scan hands
// such files to Python itself; the span tools read their lines through a
// SourceDecoder, which turns them into UTF-8 with the system's converters.
#pragma once

#include <iconv.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvo::atlas::parser {

// The encoding name a cookie in the first two lines of `head` gives, as
// written; nullopt without a cookie.
std::optional<std::string> coding_cookie(std::string_view head);

// Decodes the lines of one file into UTF-8.
class SourceDecoder {
 public:
  // A decoder for the encoding a cookie names (UTF-8 names validate only);
  // nullopt when the system knows no such encoding.
  static std::optional<SourceDecoder> open(std::string_view name);

  // Replaces `out` with `bytes` (a whole line, no "\n") decoded; false when
  // they are not valid in the encoding.
  bool decode(std::string_view bytes, std::string& out);

  bool is_utf8() const { return !cd_; }
  const std::string& name() const { return name_; }

 private:
  struct Close {
    void operator()(void* cd) const { ::iconv_close(static_cast<iconv_t>(cd)); }
  };
  std::string name_;
  std::unique_ptr<void, Close> cd_;  // null for UTF-8
};

}  // namespace norvo::atlas::parser
