// Parser driver: read, hash, cache check, ast.parse, the three walks.
#include "atlas/parser/python_ast.h"

#include <openssl/evp.h>

#include <limits>
#include <optional>

#include "atlas/parser/ast_access.h"
#include "atlas/parser/source_encoding.h"
#include "atlas/parser/walkers.h"
#include "core/file_read.h"
#include "core/interrupt.h"
#include "core/logging.h"
#include "util/hashing.h"
#include "util/text.h"

namespace norvo::atlas::parser {

namespace {

constexpr const char* kTarget = "norvo_atlas::parser::python_ast";

// Bound of the walks over one tree (see start_walks): far above what any
// tree ast.parse builds from that much source needs.
constexpr uint64_t kWalkStepsPerByte = 256;
constexpr uint64_t kWalkStepsBase = 1000000;
constexpr const char* kTooManyNodes =
    "Failed to walk AST: the tree has more nodes than its source can hold (a cyclic or replaced tree)";

// Disables the cycle collector for its lifetime, restoring the caller's setting.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

// Holds the interpreter lock for its lifetime when the thread did not hold it
// already; a thread that holds it is left alone.
class GilGuard {
 public:
  GilGuard() {
    if (!PyGILState_Check()) {
      state_ = PyGILState_Ensure();
      acquired_ = true;
    }
  }
  ~GilGuard() {
    if (acquired_) PyGILState_Release(state_);
  }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_{};
  bool acquired_ = false;
};

// A PEP 263 cookie on line 1, or on line 2 below a comment or blank first
// line. Python itself decides what the cookie means; this only says that
// there is one to honour.
bool has_coding_cookie(std::string_view text) { return coding_cookie(text).has_value(); }

}  // namespace

// ---- helpers ------------------------------------------------------------------------

uint64_t count_lines(std::string_view text) {
  uint64_t n = 0;
  for (char c : text)
    if (c == '\n') ++n;
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

uint64_t syntax_error_line(std::string_view message) {
  // The host's text ends with "(<unknown>, line N)"; an earlier "line " not
  // followed by digits ("line continuation character") must not hide it.
  size_t pos = 0;
  while ((pos = message.find("line ", pos)) != std::string_view::npos) {
    size_t i = pos + 5;
    if (i < message.size() && message[i] >= '0' && message[i] <= '9') {
      uint64_t v = 0;
      for (; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
        uint64_t d = static_cast<uint64_t>(message[i] - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return 0;
        v = v * 10 + d;
      }
      return v;
    }
    pos += 5;
  }
  return 0;
}

std::string sha256_hex(std::string_view bytes) {
  // Fetched once: naming the digest on each call makes the library look it
  // up again for every file.
  static const EVP_MD* const kSha256 = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
  }();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, kSha256, nullptr);
  return util::to_hex(md, len);
}

// ---- parser ---------------------------------------------------------------------------

void PythonAstParser::ContextDeleter::operator()(AstContext* cx) const {
  if (!cx) return;
  // After finalisation the references cannot be dropped safely; leak them.
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  GilGuard gil;
  delete cx;
}

PythonAstParser::PythonAstParser(PythonAstParser&&) noexcept = default;
PythonAstParser& PythonAstParser::operator=(PythonAstParser&&) noexcept = default;
PythonAstParser::~PythonAstParser() = default;

Result<PythonAstParser> PythonAstParser::create() {
  static constexpr const char* kPrefix = "Failed to import Python ast module: ";
  if (!Py_IsInitialized())
    return fail(AtlasError::parse_failed("", std::string(kPrefix) + "the interpreter is not initialized"));
  GilGuard gil;
  PyRef ast = PyRef::steal(PyImport_ImportModule("ast"));
  if (!ast) return fail(AtlasError::parse_failed("", kPrefix + exception_text()));
  AstContext* cx = AstContext::create(ast.get());
  if (!cx) return fail(AtlasError::parse_failed("", kPrefix + exception_text()));
  PythonAstParser parser;
  parser.cx_.reset(cx);
  return parser;
}

AtlasError interruption_error() { return interrupted_error(); }

bool is_interruption(const AtlasError& e) { return is_interrupted(e); }

Status check_interrupts() {
  if (interrupt_requested()) return fail(interrupted_error());
  return {};
}

Result<std::string> read_source_file(const std::filesystem::path& path) {
  // A path that became a FIFO or device after discovery is refused unopened.
  auto text = read_file_bounded(path, std::numeric_limits<uint64_t>::max(), /*regular_only=*/true);
  if (!text)
    return fail(AtlasError::parse_failed(util::path_text(path), "Failed to read file: " + text.error().message));
  return std::move(*text);
}

Result<ParseResult> PythonAstParser::parse_file(const std::filesystem::path& path) {
  if (interrupt_requested()) return fail(interrupted_error());
  return parse_source(path, NORVO_TRY(read_source_file(path)));
}

namespace {
// Bytes that are not UTF-8 are handed to the host as bytes when a coding
// cookie names their encoding, so they decode exactly as Python would.
Result<bool> decode_as_bytes(const std::filesystem::path& path, std::string_view text) {
  const bool utf8 = util::is_utf8(text);
  const bool as_bytes = !utf8 && has_coding_cookie(text);
  if (!utf8 && !as_bytes) {
    return fail(
        AtlasError::parse_failed(util::path_text(path), "Failed to read file: stream did not contain valid UTF-8"));
  }
  return as_bytes;
}
}  // namespace

Result<ParseResult> PythonAstParser::parse_source(const std::filesystem::path& path, std::string source_bytes,
                                                  std::string content_hash) {
  std::optional<std::string> text = std::move(source_bytes);
  const bool as_bytes = NORVO_TRY(decode_as_bytes(path, *text));

  ParseResult result;
  result.content_hash = content_hash.empty() ? sha256_hex(*text) : std::move(content_hash);
  result.line_count = count_lines(*text);

  if (auto it = cache_.find(path); it != cache_.end() && it->second == result.content_hash) {
    NLOG_TRACE(kTarget, "Using cached parse result", {"path", util::path_text(path)});
    result.from_cache = true;
    return result;
  }
  NORVO_TRY(build(path, *text, as_bytes, result, &text));
  cache_.insert_or_assign(path, result.content_hash);
  return result;
}

Result<ParseResult> PythonAstParser::parse_text(const std::filesystem::path& path, std::string_view source) {
  const bool as_bytes = NORVO_TRY(decode_as_bytes(path, source));
  ParseResult result;
  NORVO_TRY(build(path, source, as_bytes, result, nullptr));
  return result;
}

Status PythonAstParser::build(const std::filesystem::path& path, std::string_view source, bool as_bytes,
                              ParseResult& result, std::optional<std::string>* owned) {
  if (!cx_) return fail(AtlasError::parse_failed(util::path_text(path), "Failed to import ast: parser was moved from"));
  AstContext& cx = *cx_;

  {
    // Declared first so that it is released after every reference below.
    GilGuard gil;
    PyRef ast = PyRef::steal(PyImport_ImportModule("ast"));
    if (!ast) return fail(AtlasError::parse_failed(util::path_text(path), "Failed to import ast: " + exception_text()));
    PyRef parse = PyRef::steal(PyObject_GetAttr(ast.get(), cx.n.parse));
    if (!parse)
      return fail(AtlasError::parse_failed(util::path_text(path), "Failed to import ast: " + exception_text()));
    // A UTF-8 byte order mark is valid at the start of a Python source file,
    // but ast.parse of a str rejects U+FEFF, so it is not handed over.
    std::string_view code = source;
    if (!as_bytes && code.starts_with("\xEF\xBB\xBF")) code.remove_prefix(3);
    PyRef source = PyRef::steal(
        as_bytes ? PyBytes_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size()))
                 : PyUnicode_DecodeUTF8(code.data(), static_cast<Py_ssize_t>(code.size()), nullptr));
    // Syntax trees hold no reference cycles and are freed by reference counts
    // alone, so the cycle collector is paused while one is built and walked:
    // its passes over the young nodes were a tenth of a scan's time.
    GcPause gc_pause;
    PyRef module;
    if (source) module = PyRef::steal(PyObject_CallOneArg(parse.get(), source.get()));
    if (!module) {
      // KeyboardInterrupt, SystemExit: not this file's fault. They stay set
      // and stop the whole call (the boundary raises them) instead of being
      // listed as this file's parse error.
      if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) {
        note_interrupt();
        return fail(interrupted_error());
      }
      std::string message = exception_text();
      uint64_t line = syntax_error_line(message);
      return fail(AtlasError::syntax_error(util::path_text(path), line, std::move(message)));
    }
    // The source text is no longer needed; drop it before the walks.
    source = PyRef();
    start_walks(kWalkStepsPerByte * code.size() + kWalkStepsBase);
    if (owned) owned->reset();

    SharedWalk shared;
    result.definitions = NORVO_TRY(extract_definitions(cx, module.get(), shared));
    shared.definitions = &result.definitions;
    {
      PyRef body = NORVO_TRY(req_attr(module.get(), cx.n.body, "Failed to get AST body: "));
      extract_imports(cx, ListView(std::move(body)), result.imports);
    }
    {
      PyRef body = NORVO_TRY(req_attr(module.get(), cx.n.body, "Failed to get AST body: "));
      NORVO_TRY(extract_calls(cx, ListView(std::move(body)), result.calls));
    }
    {
      PyRef body = NORVO_TRY(req_attr(module.get(), cx.n.body, "Failed to get AST body: "));
      NORVO_TRY(extract_fastapi_facts(cx, ListView(std::move(body)), shared, result.fastapi));
    }
    drop_mock_routes(result.fastapi, result.definitions);
    if (walk_exhausted()) return fail(walk_error(kTooManyNodes));
  }

  NLOG_DEBUG(kTarget, "Parsed file", {"path", util::path_text(path)}, {"definitions", result.definitions.size()},
             {"imports", result.imports.size()}, {"calls", result.calls.size()});
  return {};
}

}  // namespace norvo::atlas::parser
