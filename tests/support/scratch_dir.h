// A fresh directory for one test or benchmark, removed with everything in it
// when the ScratchDir goes away: the one scratch directory of the tests,
// benchmarks and their helpers (built with the test-support library).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantor::platform::testing {

class ScratchDir {
 public:
  // Under $TMPDIR, or /tmp when that is unset or empty.
  ScratchDir() : ScratchDir(DefaultParent()) {}
  // Under `parent`, which must exist.
  explicit ScratchDir(const std::string& parent) {
    std::string pattern = parent + "/vantor-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      // Nothing a test does can work without its directory.
      std::perror(("mkdtemp " + pattern).c_str());
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // Directories a test made unreadable or unwritable, the root included,
    // must be opened up again before they can be emptied.
    namespace fs = std::filesystem;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static std::string DefaultParent() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }

  std::string path_;
};

}  // namespace vantor::platform::testing
