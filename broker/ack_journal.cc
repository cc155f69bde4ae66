#include "broker/ack_journal.h"

#include <chrono>
#include <utility>

#include "broker/feed.h"
#include "broker/position.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;
namespace fs = platform::fs;

namespace {
constexpr mode_t kStatePerms = 0640;
// How long a write waits at most for the callers of the last one.
constexpr std::chrono::microseconds kGatherWait(200);
}  // namespace

AckJournal::AckJournal(Guard guard, fs::FileSystem& fs, std::string path)
    : guard_(std::move(guard)), fs_(fs), path_(std::move(path)) {}

AckJournal::~AckJournal() { Close(Error::New("the consumer is closed")); }

Error AckJournal::Replace(fs::FileSystem& fsys, const std::string& path, const std::string& contents) {
  std::string tmp = path + std::string(kPositionTempSuffix);
  auto fail = [&](const Error& err) {
    return Error::Wrap(Sprintf("error writing consumer state %s", path.c_str()), err);
  };
  Result<std::unique_ptr<fs::File>> f = fsys.Create(tmp, kStatePerms);
  if (!f) return fail(f.error());
  Error err = (*f)->Write(contents);
  if (err.ok()) err = (*f)->Sync();
  Error closed = (*f)->Close();
  if (err.ok()) err = closed;
  if (err.ok()) err = fsys.Rename(tmp, path);
  if (err.ok()) err = fsys.SyncDir(fs::Dir(path));
  if (!err.ok()) return fail(err);
  return Error();
}

uint64_t AckJournal::Queue(const std::string& bytes) {
  platform::PlainLock lock(mu_);
  queued_.append(bytes);
  if (++queued_ops_ >= last_ops_ && gathering_) cv_.NotifyAll();
  return ++queued_seq_;
}

uint64_t AckJournal::QueueSnapshot(std::string contents) {
  platform::PlainLock lock(mu_);
  // The snapshot already holds the effect of everything queued before it.
  snapshot_ = std::move(contents);
  queued_.clear();
  ++queued_ops_;
  return ++queued_seq_;
}

Error AckJournal::Wait(uint64_t seq) {
  mu_.Lock();
  for (;;) {
    if (synced_seq_ >= seq) {
      mu_.Unlock();
      return Error();
    }
    if (!broken_.ok()) {
      Error err = broken_;
      mu_.Unlock();
      return err;
    }
    if (writing_) {
      cv_.Wait(mu_);
      continue;
    }
    // This waiter writes everything queued so far. The callers the last
    // write answered are likely queueing again right now (they just woke),
    // so a write that would carry fewer than they were waits a moment for
    // them: one write and one sync then answer all of them again.
    writing_ = true;
    gathering_ = true;
    for (auto until = std::chrono::steady_clock::now() + kGatherWait;
         queued_ops_ < last_ops_ && synced_seq_ < seq && broken_.ok();) {
      if (!cv_.WaitUntil(mu_, until)) break;
    }
    gathering_ = false;
    uint64_t upto = queued_seq_;
    last_ops_ = queued_ops_;
    queued_ops_ = 0;
    std::string bytes = std::move(queued_);
    queued_.clear();
    std::optional<std::string> snapshot = std::move(snapshot_);
    snapshot_.reset();
    mu_.Unlock();

    Error err = guard_([&]() -> Error {
      if (snapshot) {
        snapshot->append(bytes);
        return Replace(fs_, path_, *snapshot);
      }
      // By its name, as a regular file: one removed meanwhile (the consumer
      // or its topic deleted) is not made again.
      Result<std::unique_ptr<fs::File>> f = fs_.OpenRegular(path_, true);
      Error e = f ? Error() : f.error();
      if (e.ok()) {
        Result<int64_t> end = (*f)->SeekEnd();
        if (!end) e = end.error();
      }
      if (e.ok()) e = (*f)->Write(bytes);
      if (e.ok()) e = (*f)->DataSync();
      if (f) {
        Error closed = (*f)->Close();
        if (e.ok()) e = closed;
      }
      if (!e.ok()) return Error::Wrap(Sprintf("error writing consumer state %s", path_.c_str()), e);
      return Error();
    });

    mu_.Lock();
    writing_ = false;
    if (err.ok()) {
      synced_seq_ = upto;
    } else if (broken_.ok()) {
      broken_ = err;
    }
    cv_.NotifyAll();
  }
}

void AckJournal::Close(Error err) {
  platform::PlainLock lock(mu_);
  while (writing_) cv_.Wait(mu_);
  if (broken_.ok()) broken_ = std::move(err);
  cv_.NotifyAll();
}

}  // namespace vantor
