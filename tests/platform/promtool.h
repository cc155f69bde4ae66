// Runs `promtool check metrics` (Debian's prometheus package, installed by
// the project's install script) on a rendered page, for tests that check the
// exposition with a real consumer.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "tests/platform/scratch_dir.h"

namespace vantor::platform::testing {

struct PromtoolResult {
  int status;  // exit status; -1 when it did not exit normally
  std::string output;
};

// promtool must be installed: when it is missing the shell's status 127
// fails the caller's check.
inline PromtoolResult CheckWithPromtool(const std::string& text) {
  ScratchDir dir;
  std::string path = dir / "metrics.prom";
  std::ofstream(path, std::ios::binary) << text;
  std::string cmd = "promtool check metrics < '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace vantor::platform::testing
