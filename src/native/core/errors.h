// The one error value of the native code (AtlasError: index, files,
// settings, firewall policy, JSON results) and its fixed text forms. Errors
// are returned, never thrown: see result.h for Result<T> and NORVO_TRY. The
// bindings map each kind to its Python exception (bindings/py.h).
#pragma once

#include <cstdint>
#include <string>

namespace norvo {

enum class ErrorKind : uint8_t {
  ProjectNotFound,  // the project root given to open does not exist (raised as FileNotFoundError)
  WalkFailed,
  ParseFailed,
  SyntaxError,
  Database,
  MigrationFailed,
  Io,
  AtlasUnavailable,
  AnalysisConfig,
  PatternSyntax,  // a glob pattern that does not compile
  FileRead,    // a file named by the caller could not be read (raised as OSError)
  SourceRead,  // a source file the firewall was asked to analyse could not be read
  Policy,      // a firewall policy that cannot be used
  YamlParse,   // a settings document that is no valid YAML for its schema
  Json,        // a result that cannot be written as JSON (text that is not UTF-8)
};

// What an Io error came from: the operating system (errno in `os_error`), a
// path that is no regular file (never opened), or a file beyond the read's
// bound. Other Io errors carry only their text.
enum class IoCause : uint8_t { Other, Os, NotRegular, TooLarge };

// One failure of an index operation. Only the fields of `kind` are meaningful;
// paths are held as display text (invalid UTF-8 already replaced by U+FFFD).
struct AtlasError {
  ErrorKind kind = ErrorKind::Io;
  std::string path;
  std::string message;    // also the I/O error text of Io, and of the cause of FileRead
  std::string operation;  // Database
  IoCause cause = IoCause::Other;  // Io, FileRead
  int os_error = 0;                // Io, FileRead of cause Os: the errno
  uint64_t line = 0;      // SyntaxError; PatternSyntax: the 0-based character position
  uint32_t from_version = 0, to_version = 0;  // MigrationFailed
  bool recoverable = false;                   // AtlasUnavailable

  static AtlasError project_not_found(std::string path);
  static AtlasError walk_failed(std::string path, std::string message);
  static AtlasError parse_failed(std::string path, std::string message);
  static AtlasError syntax_error(std::string path, uint64_t line, std::string message);
  static AtlasError database(std::string operation, std::string message);
  static AtlasError migration_failed(uint32_t from, uint32_t to, std::string message);
  static AtlasError io(std::string io_error_text);
  static AtlasError io_errno(int err);  // text from errno, e.g. "... (os error 2)"
  static AtlasError not_regular();       // Io "not a regular file"
  static AtlasError too_large(uint64_t max_bytes);  // Io "file is larger than N bytes"
  // FileRead of `path`, keeping the Io error's text and cause.
  static AtlasError file_read(std::string path, const AtlasError& io_error);
  static AtlasError unavailable(std::string message, bool recoverable);
  static AtlasError analysis_config(std::string path, std::string message);
  static AtlasError pattern_syntax(uint64_t position, std::string message);
  static AtlasError source_read(std::string message);
  static AtlasError policy(std::string config_path, std::string reason);  // path, message
  static AtlasError yaml_parse(std::string message);
  static AtlasError json(std::string message);

  // The fixed text form, e.g. "Database error in set_metadata: disk I/O error",
  // "Project not found: {path}",
  // "Failed to read {path}: {message}" for FileRead, "Failed to parse file:
  // Cannot read file: {message}" for SourceRead, "Policy error in '{path}':
  // {message}", "YAML parse error: {message}", "JSON serialization error:
  // {message}".
  std::string to_string() const;
};

// The operating system's text for an errno value, in the form used by every
// I/O message: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace norvo
