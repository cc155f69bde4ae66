// AckJournal: appends an acknowledging consumer's records to its state file
// with group commit. Internal to the broker. Each write opens the state
// file by its name and closes it again, so that open consumers hold no
// descriptors between their writes.
//
// Callers queue bytes (in the order their changes were made, under the
// consumer's lock) and then wait, outside that lock, for their sequence
// number to be synced. The first waiter to find no write in flight writes
// everything queued so far with one write and one fdatasync; the others
// wait for it and find their bytes among it. A queued snapshot replaces the
// file instead: it and the bytes queued after it go to the temporary file,
// which is synced and renamed over the state file before the directory is
// synced. After a failed write every wait fails with that error.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/plain_mutex.h"
#include "platform/thread_annotations.h"

namespace vantor {

class TopicFeed;

class AckJournal {
 public:
  // Runs a write while the file layer it goes through stays valid (a
  // feed's WhileOpen, say); the closed error otherwise.
  using Guard = std::function<platform::Error(const std::function<platform::Error()>&)>;
  // Appends to the state file at `path`, which Replace wrote.
  AckJournal(Guard guard, platform::fs::FileSystem& fs, std::string path);
  ~AckJournal();
  AckJournal(const AckJournal&) = delete;
  AckJournal& operator=(const AckJournal&) = delete;

  // Writes `contents` as the whole state file at `path` durably (temporary
  // file, sync, rename, directory sync).
  static platform::Error Replace(platform::fs::FileSystem& fs, const std::string& path,
                                 const std::string& contents);

  // Queues bytes to append, or a whole new file; the sequence number to
  // wait for.
  uint64_t Queue(const std::string& bytes) EXCLUDES(mu_);
  uint64_t QueueSnapshot(std::string contents) EXCLUDES(mu_);
  // Waits until everything up to `seq` is synced.
  platform::Error Wait(uint64_t seq) EXCLUDES(mu_);
  // Ends the journal: every later wait fails with `err` (waits whose bytes
  // were already synced still succeed), after the write in flight.
  void Close(platform::Error err) EXCLUDES(mu_);

 private:
  const Guard guard_;
  platform::fs::FileSystem& fs_;
  const std::string path_;

  platform::PlainMutex mu_;
  platform::PlainCondVar cv_;
  std::string queued_ GUARDED_BY(mu_);
  std::optional<std::string> snapshot_ GUARDED_BY(mu_);
  uint64_t queued_seq_ GUARDED_BY(mu_) = 0;
  uint64_t synced_seq_ GUARDED_BY(mu_) = 0;
  // Calls queued since the last write was taken, and how many it took.
  uint64_t queued_ops_ GUARDED_BY(mu_) = 0;
  uint64_t last_ops_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
  bool gathering_ GUARDED_BY(mu_) = false;
  platform::Error broken_ GUARDED_BY(mu_);
};

}  // namespace vantor
