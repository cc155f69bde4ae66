// PowerCutFs: a FUSE file system for tests that passes every call to a
// backing directory and keeps what a power cut would leave of it. Cut()
// unmounts it and rewrites the backing directory to hold only that:
//   - a file's data and size are durable up to its last fsync or fdatasync
//     (or each write of a file opened O_SYNC or O_DSYNC);
//   - a name created, removed or renamed is durable only once its directory
//     has been fsynced (both directories, for a rename across two); a new
//     directory's name, like any other, only with its parent's fsync.
// What was not durable goes: new names disappear (with all they hold),
// removed and renamed names come back as they were, and each file's
// unsynced bytes are, chosen per file by the seed, either dropped or kept
// up to a random 512-byte boundary past the synced length; bytes that an
// unsynced write or truncate changed below that length come back as they
// were, each 512-byte sector either old or new by the seed. The same seed
// after the same calls leaves the same bytes.
//
// Freeze() (or FreezeAfter) stops every later call where it stands, before
// it reaches the backing directory; the callers wait until the cut, which
// fails their calls with EIO. A cut at a random moment is: freeze, kill the
// process under test, Cut(seed), then wait for the process (Cut answers its
// last calls so that it can end; it ends the mount only once the process is
// gone).
//
//   if (std::string why = PowerCutFs::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   auto fs = PowerCutFs::Mount(backing, mountpoint);
//   ... run a child process on the mount ...
//   (*fs)->Freeze(); kill(child, SIGKILL); waitpid(child, ...);
//   (*fs)->Cut(seed);  // backing now holds only what was durable
//
// Syncs are recorded and not passed on to the backing directory's disk
// (its durability is not what is tested), so they cost next to nothing.
// Calls are answered one at a time (one FUSE thread), with no kernel
// caching of data, attributes or names, so every call made is seen. The
// process that mounts must not itself touch the mount once it is frozen.
// Hard links are not supported. Other metadata (modes, times) is passed
// through and not modelled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/result.h"

namespace vantor::testing {

class PowerCutFs {
 public:
  // Why FUSE cannot be used here, or "" when it can.
  static std::string Unavailable();
  // Mounts a file system at `mountpoint` (an empty directory) passing calls
  // to `backing` (a directory on a local file system, whose parent is
  // writable: the cut keeps its work beside it).
  static platform::Result<std::unique_ptr<PowerCutFs>> Mount(const std::string& backing,
                                                             const std::string& mountpoint);
  // Unmounts; without a cut the backing directory keeps everything.
  ~PowerCutFs();
  PowerCutFs(const PowerCutFs&) = delete;
  PowerCutFs& operator=(const PowerCutFs&) = delete;

  // Stops every call from now on.
  void Freeze();
  // Stops every call after the next `n` (n >= 0).
  void FreezeAfter(int64_t n);
  // Waits up to `millis` for the file system to be frozen; whether it is.
  bool WaitFrozen(int millis);
  // The power cut: unmounts, then leaves the backing directory holding only
  // what was durable. Once only.
  platform::Error Cut(uint64_t seed);
  // In a child forked from the mounting process, first thing: closes the
  // child's copy of the FUSE device, which would otherwise keep the
  // connection alive after the parent's end and leave the child stuck for
  // good in a call no one answers.
  void ForgetInChild();
  // Calls answered so far.
  int64_t Calls() const;

  struct Impl;

 private:
  explicit PowerCutFs(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor::testing
