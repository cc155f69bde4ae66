#include "tests/support/fault_fs.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace vantor::platform::fs {

namespace {
constexpr size_t kOps = static_cast<size_t>(Op::OpenRegular) + 1;
}  // namespace

struct FaultFileSystem::State {
  // A planned failure of the calls of `op` numbered `at` (Nth) or `at` and
  // above (From), numbers being the op's total call count.
  struct Fault {
    Op op;
    int64_t at;
    bool from;
    int errnum;
  };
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

  Verdict Next(Op op) {
    std::lock_guard lock(mu);
    int64_t n = ++counts[static_cast<size_t>(op)];
    Verdict v;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->op != op) continue;
      if (it->from ? n >= it->at : n == it->at) {
        v.errnum = it->errnum;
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

  // What a power cut keeps of a file this layer opened while recording.
  struct FileRec {
    std::string path;    // its name now (renames move it)
    int64_t synced = 0;  // bytes durable since its last sync
    // Set when an unsynced change cut into the durable bytes: the whole
    // durable contents, as they were at the last sync.
    std::optional<std::string> durable;
  };
  // An unsynced change of names and how to undo it; durable once each
  // directory it names has been synced after it.
  struct Undo {
    enum Kind { Created, Removed, Renamed } kind;
    std::string a, b;  // the name (Created, Removed) or from, to (Renamed)
    std::string dir_a, dir_b;
    bool synced_a = false, synced_b = false;
    bool is_dir = false;                 // Removed: a directory
    std::optional<std::string> content;  // Removed: the file's durable bytes; Renamed: the replaced target's
  };

  // A plain mutex (not the watchdog lock): it is a leaf, held only for a
  // few instructions and never while calling the base file system. It
  // guards everything below.
  std::mutex mu;
  std::array<int64_t, kOps> counts{};
  std::vector<Fault> faults;
  std::vector<Short> shorts;
  bool recording = false;
  std::map<std::string, std::shared_ptr<FileRec>> files;  // by current path
  std::vector<Undo> undos;                                // oldest first
};

namespace {

using State = FaultFileSystem::State;
using FileRec = State::FileRec;
using Undo = State::Undo;

bool Exists(FileSystem& fsys, const std::string& path) { return fsys.Lstat(path).has_value(); }

// `path` lies in (or is) the directory `dir`.
bool Under(const std::string& path, const std::string& dir) {
  return path == dir ||
         (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// The bytes of `path` that would survive a cut now. Caller holds mu.
Result<std::string> DurableBytes(State& st, FileSystem& fsys, const std::string& path) {
  auto it = st.files.find(path);
  if (it != st.files.end() && it->second->durable) return *it->second->durable;
  Result<std::string> data = fsys.ReadFile(path);
  if (!data) return data;
  if (it != st.files.end() && static_cast<int64_t>(data->size()) > it->second->synced) {
    data->resize(static_cast<size_t>(it->second->synced));
  }
  return data;
}

// Keeps the durable bytes of a file before an unsynced change cuts into
// them. Caller holds mu.
void KeepDurable(FileRec& rec, FileSystem& fsys) {
  if (rec.durable) return;
  Result<std::string> data = fsys.ReadFile(rec.path);
  if (!data) return;  // nothing to keep: the cut leaves the file as it is
  if (static_cast<int64_t>(data->size()) > rec.synced) data->resize(static_cast<size_t>(rec.synced));
  rec.durable = std::move(*data);
}

Error WriteWhole(FileSystem& fsys, const std::string& path, const std::string& data) {
  Result<std::unique_ptr<File>> f = fsys.Create(path, 0644);
  if (!f) return f.error();
  Error err = (*f)->Write(data);
  if (err.ok()) err = (*f)->Sync();
  Error closed = (*f)->Close();
  return err.ok() ? closed : err;
}

Error RemoveAll(FileSystem& fsys, const std::string& path) {
  Result<DirEntry> e = fsys.Lstat(path);
  if (!e) return Error();
  if (e->IsDir()) {
    Result<std::vector<DirEntry>> entries = fsys.ReadDir(path);
    if (!entries) return entries.error();
    for (const DirEntry& c : *entries) {
      if (Error err = RemoveAll(fsys, Join(path, c.name)); !err.ok()) return err;
    }
  }
  return fsys.Remove(path);
}

class FaultFile final : public FileWrapper {
 public:
  // `rec` is set while the layer records unsynced state; `pos` is where
  // the file's next write lands.
  FaultFile(std::unique_ptr<File> base, std::shared_ptr<State> state, FileSystem& fsys,
            std::shared_ptr<FileRec> rec, int64_t pos)
      : FileWrapper(std::move(base)),
        state_(std::move(state)),
        fsys_(fsys),
        rec_(std::move(rec)),
        pos_(pos) {}

  Error Write(std::string_view data) override {
    State::Verdict v = state_->Next(Op::Write);
    if (v.errnum != 0) return Error::Sys("write", Path(), v.errnum);
    BeforeChange(pos_);
    if (v.short_write) {
      size_t keep = std::min(v.short_write->keep, data.size());
      if (keep > 0) {
        if (Error err = target().Write(data.substr(0, keep)); !err.ok()) return err;
        pos_ += static_cast<int64_t>(keep);
      }
      return Error::Sys("write", Path(), v.short_write->errnum);
    }
    Error err = target().Write(data);
    if (err.ok()) pos_ += static_cast<int64_t>(data.size());
    return err;
  }
  // A positional write counts as a Write: the faults planned for Write
  // (ShortWrite included) apply to it too.
  Error WriteAt(int64_t off, std::string_view data) override {
    State::Verdict v = state_->Next(Op::Write);
    if (v.errnum != 0) return Error::Sys("write", Path(), v.errnum);
    BeforeChange(off);
    if (v.short_write) {
      size_t keep = std::min(v.short_write->keep, data.size());
      if (keep > 0) {
        if (Error err = target().WriteAt(off, data.substr(0, keep)); !err.ok()) return err;
      }
      return Error::Sys("write", Path(), v.short_write->errnum);
    }
    return target().WriteAt(off, data);
  }
  Error Sync() override {
    if (int e = state_->Next(Op::Sync).errnum) return Error::Sys("sync", Path(), e);
    return Synced(target().Sync());
  }
  Error DataSync() override {
    if (int e = state_->Next(Op::DataSync).errnum) return Error::Sys("sync", Path(), e);
    return Synced(target().DataSync());
  }
  Error Truncate(int64_t size) override {
    if (int e = state_->Next(Op::Truncate).errnum) return Error::Sys("truncate", Path(), e);
    BeforeChange(size);
    Error err = target().Truncate(size);
    if (err.ok()) pos_ = size;
    return err;
  }
  Result<int64_t> SeekEnd() override {
    if (int e = state_->Next(Op::SeekEnd).errnum) return Error::Sys("seek", Path(), e);
    Result<int64_t> end = target().SeekEnd();
    if (end) pos_ = *end;
    return end;
  }
  Error Close() override {
    if (int e = state_->Next(Op::Close).errnum) {
      // close(2) releases the descriptor even when it reports an error.
      (void)target().Close();
      return Error::Sys("close", Path(), e);
    }
    return target().Close();
  }
  Result<size_t> ReadAt(int64_t off, char* dst, size_t n) override {
    if (int e = state_->Next(Op::ReadAt).errnum) return Error::Sys("read", Path(), e);
    return target().ReadAt(off, dst, n);
  }
  Result<FileInfo> Info() override {
    if (int e = state_->Next(Op::Info).errnum) return Error::Sys("stat", Path(), e);
    return target().Info();
  }

 private:
  // A change from offset `off` on is about to be made: durable bytes at or
  // after it are kept first.
  void BeforeChange(int64_t off) {
    if (!rec_) return;
    std::lock_guard lock(state_->mu);
    if (off < rec_->synced) KeepDurable(*rec_, fsys_);
  }
  Error Synced(Error err) {
    if (!err.ok() || !rec_) return err;
    Result<FileInfo> info = target().Info();
    std::lock_guard lock(state_->mu);
    if (info) {
      rec_->synced = info->size;
      rec_->durable.reset();
    }
    return err;
  }

  std::shared_ptr<State> state_;
  FileSystem& fsys_;
  std::shared_ptr<FileRec> rec_;
  int64_t pos_;
};

}  // namespace

FaultFileSystem::FaultFileSystem(FileSystem& base)
    : FileSystemWrapper(base), state_(std::make_shared<State>()) {}
FaultFileSystem::FaultFileSystem(std::unique_ptr<FileSystem> owned, std::shared_ptr<State> state)
    : FileSystemWrapper(std::move(owned)), state_(std::move(state)) {}
FaultFileSystem::~FaultFileSystem() = default;

void FaultFileSystem::FailNth(Op op, int n, int errnum) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back({op, state_->Planned(op, n), false, errnum});
}

void FaultFileSystem::FailFrom(Op op, int n, int errnum) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back({op, state_->Planned(op, n), true, errnum});
}

void FaultFileSystem::ShortWrite(int n, size_t keep, int errnum) {
  std::lock_guard lock(state_->mu);
  state_->shorts.push_back({state_->Planned(Op::Write, n), keep, errnum});
}

void FaultFileSystem::Reset() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
  state_->shorts.clear();
}

int FaultFileSystem::Count(Op op) const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->counts[static_cast<size_t>(op)]);
}

void FaultFileSystem::RecordUnsynced() {
  std::lock_guard lock(state_->mu);
  state_->recording = true;
}

Error FaultFileSystem::PowerCut() {
  std::lock_guard lock(state_->mu);
  FileSystem& base = target();
  Error first;
  auto note = [&](Error err) {
    if (first.ok() && !err.ok()) first = std::move(err);
  };
  // Data first, at the files' present names; then the names, newest change
  // first, which brings back removed files with their durable bytes.
  for (auto& [path, rec] : state_->files) {
    Result<DirEntry> e = base.Lstat(path);
    if (!e || e->type != FileType::Regular) continue;
    if (rec->durable) {
      note(WriteWhole(base, path, *rec->durable));
    } else if (e->size > rec->synced) {
      Result<std::unique_ptr<File>> f = base.OpenWriteOnly(path);
      if (!f) {
        note(f.error());
        continue;
      }
      note((*f)->Truncate(rec->synced));
      note((*f)->Close());
    }
  }
  for (auto it = state_->undos.rbegin(); it != state_->undos.rend(); ++it) {
    // A change inside a directory whose own removal was made durable went
    // with it.
    if (!Exists(base, it->dir_a)) continue;
    switch (it->kind) {
      case Undo::Created:
        note(RemoveAll(base, it->a));
        break;
      case Undo::Removed:
        if (it->is_dir) {
          note(base.MkdirAll(it->a, 0755));
        } else if (it->content) {
          note(WriteWhole(base, it->a, *it->content));
        }
        break;
      case Undo::Renamed:
        if (Exists(base, it->b)) note(base.Rename(it->b, it->a));
        if (it->content) note(WriteWhole(base, it->b, *it->content));
        break;
    }
  }
  state_->files.clear();
  state_->undos.clear();
  return first;
}

Result<std::vector<DirEntry>> FaultFileSystem::ReadDir(const std::string& path) {
  if (int e = state_->Next(Op::ReadDir).errnum) return Error::Sys("open", path, e);
  return target().ReadDir(path);
}

Result<DirEntry> FaultFileSystem::Lstat(const std::string& path) {
  if (int e = state_->Next(Op::Lstat).errnum) return Error::Sys("lstat", path, e);
  return target().Lstat(path);
}

Result<DirEntry> FaultFileSystem::Stat(const std::string& path) {
  if (int e = state_->Next(Op::Stat).errnum) return Error::Sys("stat", path, e);
  return target().Stat(path);
}

Error FaultFileSystem::MkdirAll(const std::string& path, mode_t mode) {
  if (int e = state_->Next(Op::MkdirAll).errnum) return Error::Sys("mkdir", path, e);
  std::vector<std::string> missing;  // deepest first
  {
    std::lock_guard lock(state_->mu);
    if (state_->recording) {
      for (std::string p = Clean(path); p != "/" && p != "." && !Exists(target(), p); p = Dir(p)) {
        missing.push_back(p);
      }
    }
  }
  Error err = target().MkdirAll(path, mode);
  std::lock_guard lock(state_->mu);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Exists(target(), *it))
      state_->undos.push_back({Undo::Created, *it, "", Dir(*it), "", false, false, true, std::nullopt});
  }
  return err;
}

Result<std::unique_ptr<File>> FaultFileSystem::Opened(Result<std::unique_ptr<File>> f,
                                                      const std::string& path, bool writable) {
  if (!f) return f;
  std::shared_ptr<FileRec> rec;
  if (writable) {
    std::lock_guard lock(state_->mu);
    if (state_->recording) {
      std::string p = Clean(path);
      auto it = state_->files.find(p);
      if (it != state_->files.end()) {
        rec = it->second;
      } else {
        Result<FileInfo> info = (*f)->Info();
        rec = std::make_shared<FileRec>();
        rec->path = p;
        rec->synced = info ? info->size : 0;
        state_->files[p] = rec;
      }
    }
  }
  return std::unique_ptr<File>(new FaultFile(std::move(*f), state_, target(), std::move(rec), 0));
}

Result<std::unique_ptr<File>> FaultFileSystem::OpenWriteOnly(const std::string& path) {
  if (int e = state_->Next(Op::OpenWriteOnly).errnum) return Error::Sys("open", path, e);
  return Opened(target().OpenWriteOnly(path), path, true);
}

Result<std::unique_ptr<File>> FaultFileSystem::Create(const std::string& path, mode_t mode) {
  if (int e = state_->Next(Op::Create).errnum) return Error::Sys("open", path, e);
  std::string p = Clean(path);
  std::unique_lock lock(state_->mu);
  if (state_->recording) {
    if (Result<DirEntry> e = target().Lstat(p); e && e->type == FileType::Regular) {
      // The name stays; the bytes it held are durable until the next sync.
      Result<std::string> old = DurableBytes(*state_, target(), p);
      auto rec = std::make_shared<FileRec>();
      rec->path = p;
      if (old) rec->durable = std::move(*old);
      state_->files[p] = rec;
    } else if (!e) {
      Result<std::unique_ptr<File>> f = target().Create(path, mode);
      if (f) {
        state_->undos.push_back({Undo::Created, p, "", Dir(p), "", false, false, false, std::nullopt});
        auto rec = std::make_shared<FileRec>();
        rec->path = p;
        state_->files[p] = rec;
      }
      lock.unlock();
      return Opened(std::move(f), p, true);
    }
  }
  lock.unlock();
  return Opened(target().Create(path, mode), p, true);
}

Result<std::unique_ptr<File>> FaultFileSystem::OpenRegular(const std::string& path, bool writable) {
  if (int e = state_->Next(Op::OpenRegular).errnum) return Error::Sys("open", path, e);
  return Opened(target().OpenRegular(path, writable), path, writable);
}

Result<std::string> FaultFileSystem::ReadFile(const std::string& path) {
  if (int e = state_->Next(Op::ReadFile).errnum) return Error::Sys("read", path, e);
  return target().ReadFile(path);
}

Error FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  if (int e = state_->Next(Op::Rename).errnum) return Error::Sys("rename", from + " " + to, e);
  std::lock_guard lock(state_->mu);
  if (!state_->recording) return target().Rename(from, to);
  std::string a = Clean(from), b = Clean(to);
  Undo u{Undo::Renamed, a, b, Dir(a), Dir(b), false, false, false, std::nullopt};
  if (Result<DirEntry> e = target().Lstat(b); e && e->type == FileType::Regular) {
    if (Result<std::string> old = DurableBytes(*state_, target(), b)) u.content = std::move(*old);
  }
  Error err = target().Rename(from, to);
  if (!err.ok()) return err;
  state_->files.erase(b);
  // Records at or under the old name move with it.
  std::vector<std::shared_ptr<FileRec>> moved;
  for (auto it = state_->files.begin(); it != state_->files.end();) {
    if (Under(it->first, a)) {
      moved.push_back(it->second);
      it = state_->files.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& rec : moved) {
    rec->path = b + rec->path.substr(a.size());
    state_->files[rec->path] = rec;
  }
  state_->undos.push_back(std::move(u));
  return err;
}

Error FaultFileSystem::Remove(const std::string& path) {
  if (int e = state_->Next(Op::Remove).errnum) return Error::Sys("remove", path, e);
  std::lock_guard lock(state_->mu);
  if (!state_->recording) return target().Remove(path);
  std::string p = Clean(path);
  Undo u{Undo::Removed, p, "", Dir(p), "", false, false, false, std::nullopt};
  if (Result<DirEntry> e = target().Lstat(p)) {
    u.is_dir = e->IsDir();
    if (e->type == FileType::Regular) {
      if (Result<std::string> old = DurableBytes(*state_, target(), p)) u.content = std::move(*old);
    }
  }
  Error err = target().Remove(path);
  if (!err.ok()) return err;
  state_->files.erase(p);
  state_->undos.push_back(std::move(u));
  return err;
}

Error FaultFileSystem::SyncDir(const std::string& path) {
  if (int e = state_->Next(Op::SyncDir).errnum) return Error::Sys("sync", path, e);
  Error err = target().SyncDir(path);
  if (!err.ok()) return err;
  std::lock_guard lock(state_->mu);
  std::string d = Clean(path);
  for (Undo& u : state_->undos) {
    if (u.dir_a == d) u.synced_a = true;
    if (u.kind == Undo::Renamed && u.dir_b == d) u.synced_b = true;
  }
  std::erase_if(state_->undos,
                [](const Undo& u) { return u.synced_a && (u.kind != Undo::Renamed || u.synced_b); });
  return err;
}

Result<std::string> FaultFileSystem::Getwd() {
  if (int e = state_->Next(Op::Getwd).errnum) return Error::Sys("getwd", "", e);
  return target().Getwd();
}

Result<std::string> FaultFileSystem::Readlink(const std::string& path) {
  if (int e = state_->Next(Op::Readlink).errnum) return Error::Sys("readlink", path, e);
  return target().Readlink(path);
}

Result<std::unique_ptr<FileSystem>> FaultFileSystem::Confine(int dirfd, const std::string& root,
                                                             const std::string& wd) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->recording) return std::unique_ptr<FileSystem>();
  }
  Result<std::unique_ptr<FileSystem>> base = target().Confine(dirfd, root, wd);
  if (!base || *base == nullptr) return base;
  return std::unique_ptr<FileSystem>(new FaultFileSystem(std::move(*base), state_));
}

}  // namespace vantor::platform::fs
