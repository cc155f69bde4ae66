// ListingGateFs: a file layer for tests that confines itself like the POSIX
// one (the broker then owns the confined layer and releases it at Close) and
// can stop directory listings under a path prefix until released. A log
// opens by listing its directory, so a test can hold a log's open in flight
// and see what the broker does meanwhile. The confined layer records
// whether it was destroyed while a call was still inside it, which is what
// a broker that releases its file layer too early does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace vantor::testing {

class ListingGateFs : public platform::fs::FileSystem {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string prefix;  // listings of paths beginning with it stop; empty: none
    int stopped = 0;
    int inside = 0;  // calls running in a confined layer
    bool freed_in_use = false;
  };

  ListingGateFs() : state_(std::make_shared<State>()) {}

  void Close(std::string prefix) {
    std::lock_guard lock(state_->mu);
    state_->prefix = std::move(prefix);
  }
  void Open() {
    std::lock_guard lock(state_->mu);
    state_->prefix.clear();
    state_->cv.notify_all();
  }
  // Waits (for up to a minute) until a listing stands at the gate.
  bool WaitStopped() {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, std::chrono::minutes(1), [&] { return state_->stopped > 0; });
  }
  bool FreedInUse() {
    std::lock_guard lock(state_->mu);
    return state_->freed_in_use;
  }

  platform::Result<std::unique_ptr<platform::fs::FileSystem>> Confine(int dirfd, const std::string& root,
                                                                      const std::string& wd) override {
    auto inner = platform::fs::Default().Confine(dirfd, root, wd);
    if (!inner || *inner == nullptr) return inner;
    return std::unique_ptr<platform::fs::FileSystem>(new Confined(std::move(*inner), state_));
  }

  platform::Result<std::vector<platform::fs::DirEntry>> ReadDir(const std::string& p) override {
    return base().ReadDir(p);
  }
  platform::Result<platform::fs::DirEntry> Lstat(const std::string& p) override { return base().Lstat(p); }
  platform::Result<platform::fs::DirEntry> Stat(const std::string& p) override { return base().Stat(p); }
  platform::Error MkdirAll(const std::string& p, mode_t m) override { return base().MkdirAll(p, m); }
  platform::Result<std::unique_ptr<platform::fs::File>> OpenWriteOnly(const std::string& p) override {
    return base().OpenWriteOnly(p);
  }
  platform::Result<std::unique_ptr<platform::fs::File>> Create(const std::string& p, mode_t m) override {
    return base().Create(p, m);
  }
  platform::Result<std::unique_ptr<platform::fs::File>> OpenRegular(const std::string& p, bool w) override {
    return base().OpenRegular(p, w);
  }
  platform::Result<std::string> ReadFile(const std::string& p) override { return base().ReadFile(p); }
  platform::Error Rename(const std::string& a, const std::string& b) override { return base().Rename(a, b); }
  platform::Error Remove(const std::string& p) override { return base().Remove(p); }
  platform::Error SyncDir(const std::string& p) override { return base().SyncDir(p); }
  platform::Result<std::string> Getwd() override { return base().Getwd(); }
  platform::Result<std::string> Readlink(const std::string& p) override { return base().Readlink(p); }

 private:
  static platform::fs::FileSystem& base() { return platform::fs::Default(); }

  // Forwards to the confined POSIX layer it owns, stopping listings at the
  // gate.
  class Confined : public platform::fs::FileSystem {
   public:
    Confined(std::unique_ptr<platform::fs::FileSystem> inner, std::shared_ptr<State> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}
    ~Confined() override {
      std::lock_guard lock(state_->mu);
      if (state_->inside > 0) state_->freed_in_use = true;
    }

    platform::Result<std::vector<platform::fs::DirEntry>> ReadDir(const std::string& p) override {
      std::shared_ptr<State> st = state_;
      {
        std::unique_lock lock(st->mu);
        ++st->inside;
        if (!st->prefix.empty() && p.compare(0, st->prefix.size(), st->prefix) == 0) {
          ++st->stopped;
          st->cv.notify_all();
          st->cv.wait(lock, [&] { return st->prefix.empty(); });
          --st->stopped;
        }
        --st->inside;
        // Freed meanwhile: `this` must not be touched any more.
        if (st->freed_in_use) return platform::Error::New("file layer released during the call");
      }
      return inner_->ReadDir(p);
    }
    platform::Result<platform::fs::DirEntry> Lstat(const std::string& p) override { return inner_->Lstat(p); }
    platform::Result<platform::fs::DirEntry> Stat(const std::string& p) override { return inner_->Stat(p); }
    platform::Error MkdirAll(const std::string& p, mode_t m) override { return inner_->MkdirAll(p, m); }
    platform::Result<std::unique_ptr<platform::fs::File>> OpenWriteOnly(const std::string& p) override {
      return inner_->OpenWriteOnly(p);
    }
    platform::Result<std::unique_ptr<platform::fs::File>> Create(const std::string& p, mode_t m) override {
      return inner_->Create(p, m);
    }
    platform::Result<std::unique_ptr<platform::fs::File>> OpenRegular(const std::string& p, bool w) override {
      return inner_->OpenRegular(p, w);
    }
    platform::Result<std::string> ReadFile(const std::string& p) override { return inner_->ReadFile(p); }
    platform::Error Rename(const std::string& a, const std::string& b) override {
      return inner_->Rename(a, b);
    }
    platform::Error Remove(const std::string& p) override { return inner_->Remove(p); }
    platform::Error SyncDir(const std::string& p) override { return inner_->SyncDir(p); }
    platform::Result<std::string> Getwd() override { return inner_->Getwd(); }
    platform::Result<std::string> Readlink(const std::string& p) override { return inner_->Readlink(p); }

   private:
    std::unique_ptr<platform::fs::FileSystem> inner_;
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace vantor::testing
