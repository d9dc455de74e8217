// Helpers shared by the native test cases: a scratch directory, a capture of
// standard error, where the log records go, and changes to the embedded
// interpreter (main.cc starts it; the main thread holds its lock).
#pragma once

#include <filesystem>
#include <string>

namespace norvo::testing {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sends standard error (file descriptor 2) to a scratch file while it lives;
// text() stops the capture and returns what was written, colour codes
// removed. Keep captures short: a sanitizer report written meanwhile would
// land in the file.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text();

 private:
  void restore();
  TempDir dir_;
  int saved_ = -1;
};

// The lines of `text` with the leading timestamp of each log record removed
// ("LEVEL rest").
std::string without_timestamps(const std::string& text);

// Runs Python source in the embedded interpreter's __main__; false (the
// traceback printed) when it raised.
bool run_python(const std::string& code);

// Releases the interpreter lock the main thread holds while it lives.
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  void* saved_;  // the PyThreadState
};

// Python state one case changes: `setup` runs now, `undo` when the patch goes
// away, so that the next case finds the interpreter as it was.
class PythonPatch {
 public:
  PythonPatch(const std::string& setup, std::string undo);
  ~PythonPatch();
  PythonPatch(const PythonPatch&) = delete;
  PythonPatch& operator=(const PythonPatch&) = delete;

 private:
  std::string undo_;
};

}  // namespace norvo::testing
