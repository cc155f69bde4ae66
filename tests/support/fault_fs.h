// FaultFileSystem: a FileSystem for tests that passes every call through to
// another one, except the calls it has been told to fail.
//
// Faults are planned per operation and counted from the moment they are
// planned: FailNth(Op::Sync, 2) makes the second Sync from now fail, on any
// file this file system opened. A failed call does nothing to the base file
// system and returns an error that reads like the real one, e.g.
// "sync /tmp/x/00000000000000000001: input/output error", with Errno() set.
// The one exception is Close: a failed close still releases the file, as a
// real close(2) does, so no descriptor leaks and a second Close succeeds.
//
//   fs::FaultFileSystem faulty;
//   faulty.ShortWrite(1, 3);            // next write: 3 bytes land, then EIO
//   faulty.FailFrom(fs::Op::Sync, 1);   // every sync from now on: EIO
//   RunCodeUnderTest(faulty);          // anything that takes a FileSystem&
//
// Calls of every operation are counted whether they succeed or fail; Count()
// reports the total since construction, and Reset() forgets the planned
// faults without touching the counts.
//
// Ownership: the base file system must outlive this one (a confined one,
// from Confine, owns its base). Files opened
// through it wrap the base's files and share the fault plan; they may
// outlive the FaultFileSystem itself.
//
// Power-cut mode: after RecordUnsynced(), the layer also keeps what a power
// cut would leave of the files and names it changed: each file's data up to
// its last Sync or DataSync, and each name created, removed or renamed only
// once its directory was synced with SyncDir (both directories, for a
// rename; a new directory's name with its parent's). PowerCut() then makes
// the base hold only that: unsynced tails are dropped, bytes cut away by an
// unsynced Truncate or Create come back, unsynced new names disappear,
// unsynced removals and renames are undone. Call it with every file closed
// (the code under test stopped); it forgets the recorded state, so recording
// goes on from the state it leaves. Paths must name the same file the same
// way each time (absolute paths, as the broker and the log use); so that
// they do, a recording layer does not confine itself (Confine gives
// nullptr). Files the layer did not open, and files open before
// RecordUnsynced, are taken as durable as they are.
//
//   fs::FaultFileSystem faulty;
//   faulty.RecordUnsynced();
//   { auto log = Open(dir, {.fs = &faulty}); ... }  // closed before the cut
//   ASSERT_TRUE(faulty.PowerCut().ok());
//   // reopen on fs::Default(): what was acknowledged must be there
//
// Thread-safety: every method, and the methods of the files it opens, may
// be called from several threads; planning and counting are serialised by
// an internal mutex, the base's calls run outside it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/fs_wrapper.h"

namespace vantor::platform::fs {

// The operations a fault can be planned for. Write to Close, ReadAt and
// Info are File methods; the rest are FileSystem methods.
enum class Op {
  Write,
  Sync,
  DataSync,
  Truncate,
  SeekEnd,
  Close,
  Create,
  OpenWriteOnly,
  ReadFile,
  ReadDir,
  Lstat,
  Stat,
  MkdirAll,
  Rename,
  Remove,
  SyncDir,
  Getwd,
  Readlink,
  ReadAt,  // File
  Info,    // File
  OpenRegular,
};

class FaultFileSystem : public FileSystemWrapper {
 public:
  explicit FaultFileSystem(FileSystem& base = Default());
  ~FaultFileSystem() override;
  FaultFileSystem(const FaultFileSystem&) = delete;
  FaultFileSystem& operator=(const FaultFileSystem&) = delete;

  // The n-th call (1-based, counted from now) of `op` fails with errnum,
  // doing nothing. REQUIRES: n >= 1.
  void FailNth(Op op, int n, int errnum = EIO);
  // Every call of `op` from the n-th on (counted from now) fails, until
  // Reset. REQUIRES: n >= 1.
  void FailFrom(Op op, int n, int errnum = EIO);
  // The n-th File::Write from now writes only the first `keep` bytes of its
  // data to the file, then fails with errnum. A fault planned with FailNth
  // or FailFrom for the same call wins: then nothing is written.
  void ShortWrite(int n, size_t keep, int errnum = EIO);
  // Forgets all planned faults; the counters keep counting.
  void Reset();
  // How many calls of `op` were made in total (successful or not).
  int Count(Op op) const;

  // Starts recording what was not made durable (see above).
  void RecordUnsynced();
  // Leaves the base holding only what was durable, and forgets the record.
  // The first error of the base stops it and is returned.
  Error PowerCut();

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  Result<DirEntry> Lstat(const std::string& path) override;
  Result<DirEntry> Stat(const std::string& path) override;
  Error MkdirAll(const std::string& path, mode_t mode) override;
  Result<std::unique_ptr<File>> OpenWriteOnly(const std::string& path) override;
  Result<std::unique_ptr<File>> Create(const std::string& path, mode_t mode) override;
  Result<std::unique_ptr<File>> OpenRegular(const std::string& path, bool writable) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
  Error SyncDir(const std::string& path) override;
  Result<std::string> Getwd() override;
  Result<std::string> Readlink(const std::string& path) override;
  // The base's confined file system (nullptr when the base gives none)
  // behind a FaultFileSystem that shares this one's plan and counters, so
  // faults planned here reach calls made through it.
  Result<std::unique_ptr<FileSystem>> Confine(int dirfd, const std::string& root,
                                              const std::string& wd) override;

  // The plan and the counters, shared with the files this opened.
  struct State;

 private:
  FaultFileSystem(std::unique_ptr<FileSystem> owned, std::shared_ptr<State> state);
  // A file the base opened, wrapped to share the plan (and, when recording
  // and `writable`, tracked for the power cut).
  Result<std::unique_ptr<File>> Opened(Result<std::unique_ptr<File>> f, const std::string& path,
                                       bool writable);

  std::shared_ptr<State> state_;
};

}  // namespace vantor::platform::fs
