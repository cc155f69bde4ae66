/*
 * Wraps another file system and makes chosen calls fail, so that error handling can be exercised.
 * A counted call first asks State::Next for a verdict, then either returns the planned error or
 * goes on to the base. Files opened through the wrapper come back as FaultFile, and confined views
 * as another FaultFileSystem; they share one State, so call numbers and plans run across all of
 * them. Plans are made relative to the calls counted so far and are used up or cleared under the
 * State's mutex.
 */
#include "platform/fault_fs.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

namespace vantor::platform::fs {

namespace {
// Holds only while OpenRegular has the largest value in Op: an operation added after it would
// index past the end of counts.
constexpr size_t kOps = static_cast<size_t>(Op::OpenRegular) + 1;
}  // namespace

// Held by shared_ptr, because an open FaultFile may outlive the file system that made it and still
// needs the counters.
struct FaultFileSystem::State {
  // A planned failure of the calls of `op` numbered `at` (Nth) or `at` and
  // above (From), numbers being the op's total call count.
  struct Fault {
    Op op;
    int64_t at;
    bool from;
    int errnum;
  };
  // The Write call numbered `at` passes on at most `keep` bytes and then fails with errnum.
  struct Short {
    int64_t at;
    size_t keep;
    int errnum;
  };
  // What to do with one call.
  struct Verdict {
    int errnum = 0;  // nonzero: fail with this
    std::optional<Short> short_write;
  };

  // Counts the call, then picks its fate; failed calls count too. With 4 writes done,
  // FailNth(Op::Write, 2, e) plans number 6: the fifth write finds no match and passes, the sixth
  // fails, and the plan is gone before the seventh.
  Verdict Next(Op op) {
    std::lock_guard lock(mu);
    int64_t n = ++counts[static_cast<size_t>(op)];
    Verdict v;
    // The plan made first wins when several fit the same call.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->op != op) continue;
      if (it->from ? n >= it->at : n == it->at) {
        v.errnum = it->errnum;
        // Erasing invalidates the iterator, so the loop must end right after it. A From plan stays
        // and keeps failing calls until Reset.
        if (!it->from) faults.erase(it);
        break;
      }
    }
    if (op == Op::Write) {
      auto it = std::find_if(shorts.begin(), shorts.end(), [&](const Short& s) { return s.at == n; });
      if (it != shorts.end()) {
        // A hard failure of the same call wins, but the short write is used
        // up either way: it was planned for this call.
        if (v.errnum == 0) v.short_write = *it;
        shorts.erase(it);
      }
    }
    return v;
  }

  // The call number that lies n calls of `op` from now. Caller holds mu.
  int64_t Planned(Op op, int n) { return counts[static_cast<size_t>(op)] + n; }

  // A plain mutex (not the watchdog lock): it is a leaf, held only for a
  // few instructions and never while calling the base file system. It
  // guards everything below.
  std::mutex mu;
  // Calls so far, indexed by the value of the Op. Plans hold absolute numbers on this scale, so
  // the counts must never go back while plans are pending.
  std::array<int64_t, kOps> counts{};
  std::vector<Fault> faults;
  std::vector<Short> shorts;
};

namespace {

using State = FaultFileSystem::State;

class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> base, std::shared_ptr<State> state)
      : base_(std::move(base)), state_(std::move(state)) {}

  // A short write leaves a real partial result behind: with keep 4, writing "abcdef" puts "abcd"
  // into the base file and then reports the planned error, as when a disk fills up halfway. A keep
  // beyond the data writes it all and still fails.
  Error Write(std::string_view data) override {
    State::Verdict v = state_->Next(Op::Write);
    if (v.errnum != 0) return Error::Sys("write", Path(), v.errnum);
    if (v.short_write) {
      size_t keep = std::min(v.short_write->keep, data.size());
      if (keep > 0) {
        // A real failure of the base is reported in place of the planned one.
        if (Error err = base_->Write(data.substr(0, keep)); !err.ok()) return err;
      }
      return Error::Sys("write", Path(), v.short_write->errnum);
    }
    return base_->Write(data);
  }
  Error Sync() override {
    if (int e = state_->Next(Op::Sync).errnum) return Error::Sys("sync", Path(), e);
    return base_->Sync();
  }
  // Counted apart from Sync, though the error text says "sync" for both, as it does for a real
  // file.
  Error DataSync() override {
    if (int e = state_->Next(Op::DataSync).errnum) return Error::Sys("sync", Path(), e);
    return base_->DataSync();
  }
  Error Truncate(int64_t size) override {
    if (int e = state_->Next(Op::Truncate).errnum) return Error::Sys("truncate", Path(), e);
    return base_->Truncate(size);
  }
  Result<int64_t> SeekEnd() override {
    if (int e = state_->Next(Op::SeekEnd).errnum) return Error::Sys("seek", Path(), e);
    return base_->SeekEnd();
  }
  // A planned failure still closes the base file, so no descriptor leaks; an error from that close
  // is dropped in favour of the planned one.
  Error Close() override {
    if (int e = state_->Next(Op::Close).errnum) {
      // close(2) releases the descriptor even when it reports an error.
      (void)base_->Close();
      return Error::Sys("close", Path(), e);
    }
    return base_->Close();
  }
  const std::string& Path() const override { return base_->Path(); }
  Result<size_t> ReadAt(int64_t off, char* dst, size_t n) override {
    if (int e = state_->Next(Op::ReadAt).errnum) return Error::Sys("read", Path(), e);
    return base_->ReadAt(off, dst, n);
  }
  Result<FileInfo> Info() override {
    if (int e = state_->Next(Op::Info).errnum) return Error::Sys("stat", Path(), e);
    return base_->Info();
  }

 private:
  std::unique_ptr<File> base_;
  std::shared_ptr<State> state_;
};

}  // namespace

FaultFileSystem::FaultFileSystem(FileSystem& base) : base_(base), state_(std::make_shared<State>()) {}
// base_ refers to the object owned_ holds, so owned_ has to be declared, and thereby initialised,
// before base_.
FaultFileSystem::FaultFileSystem(std::unique_ptr<FileSystem> owned, std::shared_ptr<State> state)
    : owned_(std::move(owned)), base_(*owned_), state_(std::move(state)) {}
FaultFileSystem::~FaultFileSystem() = default;

// n counts from now: 1 is the next call of op. The number is worked out and stored under one lock,
// so no call on another thread can slip in between.
void FaultFileSystem::FailNth(Op op, int n, int errnum) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back({op, state_->Planned(op, n), false, errnum});
}

void FaultFileSystem::FailFrom(Op op, int n, int errnum) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back({op, state_->Planned(op, n), true, errnum});
}

// n counts Write calls on all files that share this State, not those of a single file.
void FaultFileSystem::ShortWrite(int n, size_t keep, int errnum) {
  std::lock_guard lock(state_->mu);
  state_->shorts.push_back({state_->Planned(Op::Write, n), keep, errnum});
}

// Drops the plans but keeps the counts, so Count goes on from where it was.
void FaultFileSystem::Reset() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
  state_->shorts.clear();
}

int FaultFileSystem::Count(Op op) const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->counts[static_cast<size_t>(op)]);
}

Result<std::vector<DirEntry>> FaultFileSystem::ReadDir(const std::string& path) {
  if (int e = state_->Next(Op::ReadDir).errnum) return Error::Sys("open", path, e);
  return base_.ReadDir(path);
}

Result<DirEntry> FaultFileSystem::Lstat(const std::string& path) {
  if (int e = state_->Next(Op::Lstat).errnum) return Error::Sys("lstat", path, e);
  return base_.Lstat(path);
}

Result<DirEntry> FaultFileSystem::Stat(const std::string& path) {
  if (int e = state_->Next(Op::Stat).errnum) return Error::Sys("stat", path, e);
  return base_.Stat(path);
}

Error FaultFileSystem::MkdirAll(const std::string& path, mode_t mode) {
  if (int e = state_->Next(Op::MkdirAll).errnum) return Error::Sys("mkdir", path, e);
  return base_.MkdirAll(path, mode);
}

// A planned failure returns before the base is touched. A real failure passes through unchanged,
// and only a file that did open is wrapped.
Result<std::unique_ptr<File>> FaultFileSystem::OpenWriteOnly(const std::string& path) {
  if (int e = state_->Next(Op::OpenWriteOnly).errnum) return Error::Sys("open", path, e);
  Result<std::unique_ptr<File>> f = base_.OpenWriteOnly(path);
  if (!f) return f;
  return std::unique_ptr<File>(new FaultFile(std::move(*f), state_));
}

// Failing ahead of the base means that an existing file is neither truncated nor replaced.
Result<std::unique_ptr<File>> FaultFileSystem::Create(const std::string& path, mode_t mode) {
  if (int e = state_->Next(Op::Create).errnum) return Error::Sys("open", path, e);
  Result<std::unique_ptr<File>> f = base_.Create(path, mode);
  if (!f) return f;
  return std::unique_ptr<File>(new FaultFile(std::move(*f), state_));
}

Result<std::unique_ptr<File>> FaultFileSystem::OpenRegular(const std::string& path, bool writable) {
  if (int e = state_->Next(Op::OpenRegular).errnum) return Error::Sys("open", path, e);
  Result<std::unique_ptr<File>> f = base_.OpenRegular(path, writable);
  if (!f) return f;
  return std::unique_ptr<File>(new FaultFile(std::move(*f), state_));
}

// Counts as one ReadFile call; the opening and reading inside the base are not counted here.
Result<std::string> FaultFileSystem::ReadFile(const std::string& path) {
  if (int e = state_->Next(Op::ReadFile).errnum) return Error::Sys("read", path, e);
  return base_.ReadFile(path);
}

Error FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  if (int e = state_->Next(Op::Rename).errnum) return Error::Sys("rename", from + " " + to, e);
  return base_.Rename(from, to);
}

Error FaultFileSystem::Remove(const std::string& path) {
  if (int e = state_->Next(Op::Remove).errnum) return Error::Sys("remove", path, e);
  return base_.Remove(path);
}

Error FaultFileSystem::SyncDir(const std::string& path) {
  if (int e = state_->Next(Op::SyncDir).errnum) return Error::Sys("sync", path, e);
  return base_.SyncDir(path);
}

Result<std::string> FaultFileSystem::Getwd() {
  if (int e = state_->Next(Op::Getwd).errnum) return Error::Sys("getwd", "", e);
  return base_.Getwd();
}

Result<std::string> FaultFileSystem::Readlink(const std::string& path) {
  if (int e = state_->Next(Op::Readlink).errnum) return Error::Sys("readlink", path, e);
  return base_.Readlink(path);
}

// Not counted itself. A null result, by which a base says it has no confined view, is passed on as
// it is; otherwise the new wrapper owns the view and shares this State, so plans made on either
// apply to both.
Result<std::unique_ptr<FileSystem>> FaultFileSystem::Confine(int dirfd, const std::string& root,
                                                             const std::string& wd) {
  Result<std::unique_ptr<FileSystem>> base = base_.Confine(dirfd, root, wd);
  if (!base || *base == nullptr) return base;
  return std::unique_ptr<FileSystem>(new FaultFileSystem(std::move(*base), state_));
}

}  // namespace vantor::platform::fs
