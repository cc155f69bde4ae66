// Redirects the process's standard error (descriptor 2) into a temporary
// file for one scope, so a test can read what was written there.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace vantor::platform::testing {

class CaptureStderr {
 public:
  CaptureStderr() : file_(tmpfile()), saved_(::dup(STDERR_FILENO)) {
    if (file_ == nullptr || saved_ < 0 || ::dup2(fileno(file_), STDERR_FILENO) < 0) {
      ADD_FAILURE() << "cannot redirect standard error";
    }
  }
  ~CaptureStderr() {
    Restore();
    if (file_ != nullptr) fclose(file_);
  }
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // Puts standard error back and returns everything written meanwhile.
  std::string Finish() {
    Restore();
    std::string out;
    if (file_ == nullptr) return out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fileno(file_), buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }

  FILE* file_;
  int saved_;
};

}  // namespace vantor::platform::testing
