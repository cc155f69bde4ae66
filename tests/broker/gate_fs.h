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

#include "platform/fs.h"

namespace vantor::testing {

class GateFs : public platform::fs::FileSystem {
 public:
  explicit GateFs(platform::fs::FileSystem& base) : base_(base) {}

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

  platform::Result<std::vector<platform::fs::DirEntry>> ReadDir(const std::string& p) override {
    return base_.ReadDir(p);
  }
  platform::Result<platform::fs::DirEntry> Lstat(const std::string& p) override { return base_.Lstat(p); }
  platform::Result<platform::fs::DirEntry> Stat(const std::string& p) override { return base_.Stat(p); }
  platform::Error MkdirAll(const std::string& p, mode_t m) override { return base_.MkdirAll(p, m); }
  platform::Result<std::unique_ptr<platform::fs::File>> OpenWriteOnly(const std::string& p) override {
    return Wrapped(base_.OpenWriteOnly(p));
  }
  platform::Result<std::unique_ptr<platform::fs::File>> Create(const std::string& p, mode_t m) override {
    return Wrapped(base_.Create(p, m));
  }
  platform::Result<std::unique_ptr<platform::fs::File>> OpenRegular(const std::string& p, bool w) override {
    return Wrapped(base_.OpenRegular(p, w));
  }
  platform::Result<std::string> ReadFile(const std::string& p) override { return base_.ReadFile(p); }
  platform::Error Rename(const std::string& a, const std::string& b) override { return base_.Rename(a, b); }
  platform::Error Remove(const std::string& p) override { return base_.Remove(p); }
  platform::Error SyncDir(const std::string& p) override { return base_.SyncDir(p); }
  platform::Result<std::string> Getwd() override { return base_.Getwd(); }
  platform::Result<std::string> Readlink(const std::string& p) override { return base_.Readlink(p); }

 private:
  class File : public platform::fs::File {
   public:
    File(GateFs& owner, std::unique_ptr<platform::fs::File> base) : owner_(owner), base_(std::move(base)) {}
    platform::Error Write(std::string_view data) override { return base_->Write(data); }
    platform::Error Sync() override { return base_->Sync(); }
    platform::Error DataSync() override {
      owner_.Pass(base_->Path());
      return base_->DataSync();
    }
    platform::Error Truncate(int64_t size) override { return base_->Truncate(size); }
    platform::Result<int64_t> SeekEnd() override { return base_->SeekEnd(); }
    platform::Error Close() override { return base_->Close(); }
    const std::string& Path() const override { return base_->Path(); }
    platform::Result<size_t> ReadAt(int64_t off, char* dst, size_t n) override {
      return base_->ReadAt(off, dst, n);
    }
    platform::Result<platform::fs::FileInfo> Info() override { return base_->Info(); }

   private:
    GateFs& owner_;
    std::unique_ptr<platform::fs::File> base_;
  };

  void Pass(const std::string& path) {
    std::unique_lock lock(mu_);
    if (!closed_ || path.compare(0, prefix_.size(), prefix_) != 0) return;
    ++stopped_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closed_; });
    --stopped_;
  }

  platform::Result<std::unique_ptr<platform::fs::File>> Wrapped(
      platform::Result<std::unique_ptr<platform::fs::File>> f) {
    if (!f) return f;
    return std::unique_ptr<platform::fs::File>(new File(*this, std::move(*f)));
  }

  platform::fs::FileSystem& base_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::string prefix_;
  int stopped_ = 0;
};

}  // namespace vantor::testing
