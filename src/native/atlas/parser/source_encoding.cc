#include "atlas/parser/source_encoding.h"

#include <cerrno>
#include <cctype>
#include <vector>

#include "util/text.h"

namespace norvo::atlas::parser {

namespace {

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }

// The cookie of one line: a comment that is all the line holds, with
// "coding" right before ":" or "=", then blanks and the name.
std::optional<std::string> line_cookie(std::string_view line) {
  size_t i = line.find_first_not_of(" \t\f");
  if (i == std::string_view::npos || line[i] != '#') return std::nullopt;
  for (size_t at = line.find("coding", i); at != std::string_view::npos; at = line.find("coding", at + 1)) {
    size_t t = at + 6;
    if (t >= line.size() || (line[t] != ':' && line[t] != '=')) continue;
    ++t;
    while (t < line.size() && (line[t] == ' ' || line[t] == '\t')) ++t;
    size_t begin = t;
    while (t < line.size() && name_char(line[t])) ++t;
    if (t > begin) return std::string(line.substr(begin, t - begin));
  }
  return std::nullopt;
}

// Python's own spelling of the two encodings its reader knows by heart.
std::string normal_name(std::string_view name) {
  std::string s;
  for (char c : name.substr(0, 12)) s.push_back(c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (s == "utf-8" || s.starts_with("utf-8-")) return "utf-8";
  if (s == "latin-1" || s == "iso-8859-1" || s == "iso-latin-1" || s.starts_with("latin-1-") ||
      s.starts_with("iso-8859-1-") || s.starts_with("iso-latin-1-"))
    return "iso-8859-1";
  return std::string(name);
}

}  // namespace

std::optional<std::string> coding_cookie(std::string_view text) {
  for (int line = 0; line < 2 && !text.empty(); ++line) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (auto name = line_cookie(l)) return name;
    size_t i = l.find_first_not_of(" \t\f\r");
    if (i != std::string_view::npos && l[i] != '#') return std::nullopt;  // code on line 1: no cookie on line 2
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::optional<SourceDecoder> SourceDecoder::open(std::string_view name) {
  SourceDecoder d;
  d.name_ = normal_name(name);
  std::string compact;
  for (char c : d.name_)
    if (c != '-' && c != '_') compact.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (compact == "utf8") return d;
  // The system's converters spell some names apart from Python's codecs:
  // try the name as written, with "-" for "_", and without either.
  std::string dashed = d.name_;
  for (char& c : dashed)
    if (c == '_') c = '-';
  for (const std::string& candidate : {d.name_, dashed, compact}) {
    iconv_t cd = ::iconv_open("UTF-8", candidate.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      d.cd_.reset(cd);
      return d;
    }
  }
  return std::nullopt;
}

bool SourceDecoder::decode(std::string_view bytes, std::string& out) {
  out.clear();
  if (!cd_) {
    out.assign(bytes);
    return util::is_utf8(bytes);
  }
  auto cd = static_cast<iconv_t>(cd_.get());
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // each line from the initial state
  out.resize(bytes.size() * 4 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size(), done = 0;
  while (true) {
    char* dst = out.data() + done;
    size_t out_left = out.size() - done;
    size_t r = ::iconv(cd, &in, &in_left, &dst, &out_left);
    done = out.size() - out_left;
    if (r != static_cast<size_t>(-1)) {
      // Flush whatever a stateful encoding still holds.
      if (::iconv(cd, nullptr, nullptr, &dst, &out_left) == static_cast<size_t>(-1)) return false;
      out.resize(out.size() - out_left);
      return true;
    }
    if (errno != E2BIG) return false;  // an invalid or incomplete sequence
    out.resize(out.size() * 2);
  }
}

}  // namespace norvo::atlas::parser
