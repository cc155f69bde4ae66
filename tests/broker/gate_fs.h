// GateFs: a file layer for tests that passes everything through to another
// one, except that while it is closed every file's DataSync stops at the
// gate until the gate opens. It shows what other threads can do while one
// sync hangs, and lets a test line callers up behind a sync it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs_wrapper.h"

namespace vantor::testing {

class GateFs : public platform::fs::FileSystemWrapper {
 public:
  explicit GateFs(platform::fs::FileSystem& base) : FileSystemWrapper(base) {}

  // Syncs that start from now on stop at the gate: of every file, or only
  // of the files whose path begins with `prefix`.
  void Close(std::string prefix = "") {
    std::lock_guard lock(mu_);
    closed_ = true;
    prefix_ = std::move(prefix);
  }
  // Lets every stopped sync and every later one through.
  void Open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  // Waits (for up to a minute) until `n` syncs stand at the gate.
  bool WaitStopped(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return stopped_ >= n; });
  }

 private:
  class File : public platform::fs::FileWrapper {
   public:
    File(GateFs& owner, std::unique_ptr<platform::fs::File> base)
        : FileWrapper(std::move(base)), owner_(owner) {}
    platform::Error DataSync() override {
      owner_.Pass(Path());
      return target().DataSync();
    }

   private:
    GateFs& owner_;
  };

  std::unique_ptr<platform::fs::File> WrapFile(std::unique_ptr<platform::fs::File> f) override {
    return std::make_unique<File>(*this, std::move(f));
  }

  void Pass(const std::string& path) {
    std::unique_lock lock(mu_);
    if (!closed_ || path.compare(0, prefix_.size(), prefix_) != 0) return;
    ++stopped_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closed_; });
    --stopped_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::string prefix_;
  int stopped_ = 0;
};

}  // namespace vantor::testing
