// The native test binary: every case of tests/native in one doctest runner,
// registered with CTest. Log records are on (levels chosen so that the cases
// that read them see them); NORVO_LOG is ignored so that the environment
// cannot change what the cases read. The interpreter the parser needs is
// started once, before the first case, and the main thread keeps its lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/logging.h"
#include "support.h"

namespace norvo::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "norvo-native-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  saved_ = ::dup(2);
  int fd = ::open((dir_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() { restore(); }

void StderrCapture::restore() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
}

std::string StderrCapture::text() {
  restore();
  std::ifstream in(dir_.path() / "stderr");
  std::stringstream all;
  all << in.rdbuf();
  // Colour codes: ESC [ digits and semicolons m.
  std::string raw = all.str(), out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      size_t j = i + 2;
      while (j < raw.size() && (std::isdigit(static_cast<unsigned char>(raw[j])) || raw[j] == ';')) ++j;
      if (j < raw.size() && raw[j] == 'm') {
        i = j;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

std::string without_timestamps(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    out += (space == std::string::npos ? line : line.substr(space + 1)) + "\n";
  }
  return out;
}

bool run_python(const std::string& code) { return PyRun_SimpleString(code.c_str()) == 0; }

PythonPatch::PythonPatch(const std::string& setup, std::string undo) : undo_(std::move(undo)) {
  REQUIRE_MESSAGE(run_python(setup), setup);
}

PythonPatch::~PythonPatch() {
  if (!run_python(undo_)) FAIL_CHECK("could not undo a Python patch: " << undo_);
}

GilRelease::GilRelease() : saved_(PyEval_SaveThread()) {}

GilRelease::~GilRelease() { PyEval_RestoreThread(static_cast<PyThreadState*>(saved_)); }

}  // namespace norvo::testing

int main(int argc, char** argv) {
  ::unsetenv("NORVO_LOG");
  norvo::log::init(
      "warn,norvo_atlas::storage::repository=debug,norvo_atlas::artifact=debug,"
      "norvo_atlas::parser::python_ast=trace");
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // Let the path calculation find the standard library of the interpreter
  // the module is built for.
  PyConfig_SetBytesString(&config, &config.program_name, NORVO_PYTHON_EXECUTABLE);
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  doctest::Context context(argc, argv);
  int rc = context.run();
  if (Py_FinalizeEx() < 0 && rc == 0) rc = 3;
  return rc;
}
