// Text forms of the error kinds.
#include "core/errors.h"

#include <cstring>

#include <fmt/format.h>

namespace norvo {

namespace {
// Builds an error with only `kind` set and every other field at its default; each factory below
// then fills just the fields its kind uses, which are the only ones to_string reads.
AtlasError make(ErrorKind k) {
  AtlasError e;
  e.kind = k;
  return e;
}
}  // namespace

AtlasError AtlasError::project_not_found(std::string path) {
  auto e = make(ErrorKind::ProjectNotFound);
  e.path = std::move(path);
  return e;
}
AtlasError AtlasError::walk_failed(std::string path, std::string message) {
  auto e = make(ErrorKind::WalkFailed);
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::parse_failed(std::string path, std::string message) {
  auto e = make(ErrorKind::ParseFailed);
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::syntax_error(std::string path, uint64_t line, std::string message) {
  auto e = make(ErrorKind::SyntaxError);
  e.path = std::move(path);
  e.line = line;
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::database(std::string operation, std::string message) {
  auto e = make(ErrorKind::Database);
  e.operation = std::move(operation);
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::migration_failed(uint32_t from, uint32_t to, std::string message) {
  auto e = make(ErrorKind::MigrationFailed);
  e.from_version = from;
  e.to_version = to;
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::io(std::string io_error_text) {
  auto e = make(ErrorKind::Io);
  e.message = std::move(io_error_text);
  return e;
}
// Goes through io() so the text comes from os_error_text (errno 2 gives "No such file or directory
// (os error 2)"), and also records the errno with cause Os so a caller can branch on the number
// rather than parse the text.
AtlasError AtlasError::io_errno(int err) {
  auto e = io(os_error_text(err));
  e.cause = IoCause::Os;
  e.os_error = err;
  return e;
}
AtlasError AtlasError::not_regular() {
  auto e = io("not a regular file");
  e.cause = IoCause::NotRegular;
  return e;
}
// The bound is part of the text: max_bytes 1000000 renders as "I/O error: file is larger than
// 1000000 bytes".
AtlasError AtlasError::too_large(uint64_t max_bytes) {
  auto e = io(fmt::format("file is larger than {} bytes", max_bytes));
  e.cause = IoCause::TooLarge;
  return e;
}
// The position is kept in `line`, which to_string prints as "near position N" for this kind.
AtlasError AtlasError::pattern_syntax(uint64_t position, std::string message) {
  auto e = make(ErrorKind::PatternSyntax);
  e.line = position;
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::source_read(std::string message) {
  auto e = make(ErrorKind::SourceRead);
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::policy(std::string config_path, std::string reason) {
  auto e = make(ErrorKind::Policy);
  e.path = std::move(config_path);
  e.message = std::move(reason);
  return e;
}
AtlasError AtlasError::yaml_parse(std::string message) {
  auto e = make(ErrorKind::YamlParse);
  e.message = std::move(message);
  return e;
}
AtlasError AtlasError::json(std::string message) {
  auto e = make(ErrorKind::Json);
  e.message = std::move(message);
  return e;
}
// Starts from a copy of the whole Io error, so message, cause and os_error carry over and only
// kind and path change; io_errno(2) for "a.py" becomes "Failed to read a.py: No such file or
// directory (os error 2)".
AtlasError AtlasError::file_read(std::string path, const AtlasError& io_error) {
  auto e = io_error;
  e.kind = ErrorKind::FileRead;
  e.path = std::move(path);
  return e;
}
// `recoverable` is set only by this factory; interrupted_error() builds its error here with
// "Interrupted" and true, and is_interrupted matches on exactly that combination.
AtlasError AtlasError::unavailable(std::string message, bool recoverable) {
  auto e = make(ErrorKind::AtlasUnavailable);
  e.message = std::move(message);
  e.recoverable = recoverable;
  return e;
}
AtlasError AtlasError::analysis_config(std::string path, std::string message) {
  auto e = make(ErrorKind::AnalysisConfig);
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}

// Each enumerator has its own case, so the return after the switch is reached only for a value
// outside the enumeration, such as one made by a cast.
std::string AtlasError::to_string() const {
  switch (kind) {
    case ErrorKind::ProjectNotFound: return "Project not found: " + path;
    case ErrorKind::WalkFailed: return fmt::format("Failed to walk directory '{}': {}", path, message);
    case ErrorKind::ParseFailed: return fmt::format("Failed to parse Python file '{}': {}", path, message);
    case ErrorKind::SyntaxError: return fmt::format("Syntax error in '{}' at line {}: {}", path, line, message);
    case ErrorKind::Database: return fmt::format("Database error in {}: {}", operation, message);
    case ErrorKind::MigrationFailed:
      return fmt::format("Schema migration failed from v{} to v{}: {}", from_version, to_version, message);
    case ErrorKind::Io: return fmt::format("I/O error: {}", message);
    case ErrorKind::AtlasUnavailable:
      return fmt::format("Atlas unavailable: {}. The index cannot be guaranteed valid.", message);
    case ErrorKind::AnalysisConfig: return fmt::format("Analysis config error in '{}': {}", path, message);
    case ErrorKind::PatternSyntax: return fmt::format("Pattern syntax error near position {}: {}", line, message);
    case ErrorKind::FileRead: return fmt::format("Failed to read {}: {}", path, message);
    // Unlike FileRead, this form carries no path; any file name must already be inside `message`.
    case ErrorKind::SourceRead: return "Failed to parse file: Cannot read file: " + message;
    case ErrorKind::Policy: return fmt::format("Policy error in '{}': {}", path, message);
    case ErrorKind::YamlParse: return "YAML parse error: " + message;
    case ErrorKind::Json: return "JSON serialization error: " + message;
  }
  return message;
}

// The text is taken from the pointer strerror_r returns rather than from `buf`, because this
// variant may return a pointer to its own fixed string and leave `buf` untouched.
std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant returns the text
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace norvo
