// The file-access policy of the scan: which paths under a project root may be
// read, under the default [security] settings and configured ones.
#include <doctest/doctest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "atlas/scanner/security.h"
#include "support.h"

namespace {

using norvo::SecurityConfig;
using Answers = std::map<std::string, bool>;  // path -> allowed

// Asks one policy, built from root and config, about every path key of `expected` and returns the
// answers in a map of the same shape. The expected verdicts are ignored here, so the caller can
// compare whole tables with one == and a failure prints both maps.
Answers check_all(const std::string& root, const SecurityConfig& config, const Answers& expected) {
  norvo::atlas::scanner::SecurityPolicy policy(root, config);
  Answers got;
  for (const auto& [path, _] : expected) got[path] = policy.is_path_allowed(path);
  return got;
}

// Names for the verdicts, so each table row reads as a path and its outcome.
constexpr bool allow = true, deny = false;

}  // namespace

TEST_CASE("default rules") {
  // Each path is asked under root /project with the default settings. Rows come in pairs that mark
  // the edge of a rule: .env is denied but .envrc allowed, private/ is denied but privateer/
  // allowed, and Secrets/ is allowed because directory names compare case-sensitively.
  const Answers expected{
      {"app/main.py", allow},
      {"README.md", allow},
      {"Makefile", allow},
      {"app/static/logo.png", allow},
      {"app/settings/.env", deny},
      {".env", deny},
      {"config/.env.production", deny},
      {"config/.envrc", allow},
      {"keys/server.pem", deny},
      {"keys/server.PEM", allow},  // extensions are case-sensitive
      {"keys/.pem", allow},        // a leading dot is no extension
      {"keys/archive.tar.key", deny},
      {"trust/ca.crt", deny},
      {"deploy/id_rsa.pub", deny},
      {"deploy/id_ed25519", deny},
      {"src/password_utils.py", deny},  // allowed extension, denied pattern
      {"app/credentials.json", deny},
      {"app/token.secret", deny},
      {"app/all.secrets", deny},
      {"app/secrets.txt", allow},
      {"secrets/app.py", deny},
      {"a/b/secrets/c.txt", deny},
      {"a/secrets", deny},  // the file name is compared with the directory names too
      {".ssh/config", deny},
      {"private/notes.md", deny},
      {"privateer/notes.md", allow},
      {"app/Secrets/x.py", allow},
      {"app/./main.py", allow},
      {"app//main.py", allow},
      {"../private/x.py", deny},
      {"app/..", allow},
      {"/project/app/main.py", allow},
      {"/project/secrets/a.py", deny},
      {"/home/u/private/notes.md", deny},  // outside the root: the whole path counts
      {"/home/u/notes.md", allow},
  };
  CHECK(check_all("/project", SecurityConfig{}, expected) == expected);
}

TEST_CASE("configured rules") {
  struct Case {
    const char* name;
    std::string root;
    SecurityConfig config;
    Answers expected;
  };
  // Builds a default SecurityConfig and applies the given change to it, so each case states only
  // the fields it departs from.
  auto with = [](auto change) {
    SecurityConfig c;
    change(c);
    return c;
  };
  // As these cases expect, strict mode limits files to the allowed extensions only while that list
  // is non-empty, and the allowed list has no effect without strict mode. An empty entry in
  // denied_extensions denies files with no extension or with a trailing dot.
  const std::vector<Case> cases{
      // A root inside a denied directory: only what lies below the root counts.
      {"root inside a denied directory", "/srv/private/proj", {},
       {{"app/main.py", allow}, {"/srv/private/proj/app/main.py", allow}, {"/srv/private/other/x.py", deny}}},
      {"strict mode", "/project", with([](SecurityConfig& c) { c.strict_mode = true; }),
       {{"Makefile", deny}, {"app/static/logo.png", deny}, {"app/main.py", allow}, {"README.md", allow},
        {"x.PY", deny}, {"archive.", deny}, {"app/..", deny}, {"types.pyi", allow}}},
      {"strict mode, no allowed extensions", "/project", with([](SecurityConfig& c) {
         c.strict_mode = true;
         c.allowed_extensions = {};
       }),
       {{"Makefile", allow}, {"logo.png", allow}}},
      {"allowed extensions without strict mode", "/project",
       with([](SecurityConfig& c) { c.allowed_extensions = {"py"}; }), {{"Makefile", allow}, {"logo.png", allow}}},
      {"denied extensions, one empty", "/project", with([](SecurityConfig& c) { c.denied_extensions = {"py", ""}; }),
       {{"app/main.py", deny}, {"archive.", deny}, {"Makefile", deny}, {"a.txt", allow}}},
      {"no denied directories", "/project", with([](SecurityConfig& c) { c.denied_directories = {}; }),
       {{"secrets/app.py", allow}, {".ssh/config", allow}}},
      {"relative patterns", "/project", with([](SecurityConfig& c) { c.denied_file_patterns = {"app/*", "*.[ch]"}; }),
       {{"app/x/y.py", deny}, {"lib/app/x.py", allow}, {"src/m.c", deny}, {"src/m.cc", allow},
        {"/elsewhere/app/z.py", allow}}},
      {"absolute pattern", "/project", with([](SecurityConfig& c) { c.denied_file_patterns = {"/elsewhere/*"}; }),
       {{"/elsewhere/z.py", deny}, {"elsewhere/z.py", allow}}},
  };
  for (const auto& c : cases) {
    // Names the case in the report of any failing check below.
    CAPTURE(c.name);
    CHECK(check_all(c.root, c.config, c.expected) == c.expected);
  }
}

TEST_CASE("an invalid pattern refuses every path and warns where it is reached") {
  SecurityConfig config;
  // The malformed "[" sits between two valid patterns, so the paths show where checking stops:
  // a.bak is denied by the first pattern before "[" is reached, and every path that reaches "[" is
  // refused.
  config.denied_file_patterns = {"*.bak", "[", "*.log"};
  const Answers expected{
      {"a.bak", deny}, {"a.py", deny}, {"b.log", deny}, {"secrets/x.py", deny}, {"keys/k.pem", deny}};
  norvo::testing::StderrCapture err;
  Answers got = check_all("/project", config, expected);
  // Output is read after all checks, with timestamps stripped, so the records compare as exact
  // text.
  std::string records = norvo::testing::without_timestamps(err.text());
  CHECK(got == expected);
  // Only the checks that reach the patterns past "*.bak" warn: a.py and b.log.
  const std::string warn =
      " WARN norvo_atlas: Invalid denied_file_pattern; failing closed pattern=[ "
      "error=Pattern syntax error near position 0: invalid range pattern\n";
  CHECK(records == warn + warn);
}
