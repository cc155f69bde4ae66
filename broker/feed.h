// TopicFeed: what the readers of one topic read through (Read, Scan,
// durable consumers, lossless subscriptions, the waiting Get), and the
// signal by which a put wakes the ones that wait. Internal to the broker.
//
// The broker makes one feed per topic and hands it the topic's open log
// (SetLog), again whenever it reopens the log. The broker may also take the
// log away again (ReleaseLog) to keep its number of open logs within its
// bound; the next read then opens it again through the reopen function
// (SetReopen). After each message is in the log and queued, the put calls
// Notify. Close detaches the log and wakes
// every waiter; afterwards reads fail with the error given to Close and
// waits return at once. Readers hold the feed through a shared pointer,
// so a consumer may outlive the broker; its calls then fail or find nothing.
//
// Thread-safety: every method may be called from any thread. Reads run side
// by side under the feed's shared lock (the log's own locks inside it), each
// on its own reference to the log; Close takes that lock exclusively, so it
// waits for reads in flight. The log pointer itself has a leaf lock of its
// own, so that setting, replacing or releasing it never waits for a read.
// The reopen function is called under the shared lock, with no other lock
// of the feed held. The signal has a mutex of its own, under which nothing
// else is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "broker/time_index.h"
#include "platform/error.h"
#include "platform/function_ref.h"
#include "platform/metrics/metrics.h"
#include "platform/plain_mutex.h"
#include "platform/result.h"
#include "seglog/log.h"
#include "vantor/record.h"

namespace vantor {

class PayloadBlock;

// `err`, an error found in entry `index` of `topic`'s log, wrapped with where
// the entry is: "topic T, segment file F, offset N, entry I: <err>" (without
// the file and offset when they cannot be found).
platform::Error WithEntryPlace(seglog::Log& log, const std::string& topic, uint64_t index,
                               const platform::Error& err);

class TopicFeed : public std::enable_shared_from_this<TopicFeed> {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens the log again for a feed whose log was released, and hands it to
  // the feed (SetLogIfNone) before returning it.
  using Reopen =
      std::function<platform::Result<std::shared_ptr<seglog::Log>>(const std::shared_ptr<TopicFeed>&)>;

  // `skipped` (may be null) counts messages readers skipped because
  // retention had removed them, and must stay valid until Close.
  TopicFeed(TopicPtr topic, platform::metrics::Counter* skipped);
  TopicFeed(const TopicFeed&) = delete;
  TopicFeed& operator=(const TopicFeed&) = delete;

  const TopicPtr& topic() const { return topic_; }

  // The log to read from; ignored once closed. SetLogIfNone keeps a log
  // already set (which may be a newer one); ReplaceLog replaces one only
  // when one is set, so that a feed nobody reads keeps no log open.
  void SetLog(std::shared_ptr<seglog::Log> log) EXCLUDES(log_mu_);
  void SetLogIfNone(std::shared_ptr<seglog::Log> log) EXCLUDES(log_mu_);
  void ReplaceLog(std::shared_ptr<seglog::Log> log) EXCLUDES(log_mu_);
  // Set once, before readers use the feed. Without one, a released log
  // stays released and reads fail as if none had been set.
  void SetReopen(Reopen reopen) EXCLUDES(log_mu_);
  // Lets the log go: the feed no longer keeps its files open. Reads in
  // flight finish on the log they hold; the next read reopens it.
  void ReleaseLog() EXCLUDES(log_mu_);
  // The log, or null when none is set (or it was released) or the feed is
  // closed.
  std::shared_ptr<seglog::Log> Log() EXCLUDES(log_mu_);
  // The log, opened again if it was released; the closed error once closed.
  platform::Result<std::shared_ptr<seglog::Log>> Pin() EXCLUDES(mu_);
  // The log directory, where consumers keep their position files; empty
  // when no log was ever set.
  std::string Dir() EXCLUDES(log_mu_);

  // The first kept ID (the one after `last` when the log holds none) and the
  // last stored ID.
  struct Bounds {
    int64_t first = 1;
    int64_t last = 0;
  };
  platform::Result<Bounds> GetBounds() EXCLUDES(mu_);

  // Up to `max` stored messages from ID `from` on, in ID order, decoded,
  // each carrying this feed's topic record. An ID below the first kept one
  // reads from the first kept one; past the last one gives nothing. The IDs
  // returned are consecutive: if retention removes messages while they are
  // being read, the read ends before the gap, or, when it has nothing yet,
  // goes on from the new first kept ID. An entry holding another message's
  // ID fails the read as damage, as one that does not decode does.
  platform::Result<std::vector<Message>> Read(int64_t from, size_t max) EXCLUDES(mu_);
  // Read's messages as views into the log's buffers, each handed to
  // `visit` (vantor.h, Vantor::Visit), until it returns false; the number
  // visited.
  platform::Result<size_t> Visit(int64_t from, size_t max, const MessageVisitor& visit) EXCLUDES(mu_);

  // The topic's messages by stored time (broker/time_index.h).
  TimeIndex& Times() { return times_; }

  // Runs `fn` while the feed is open, so that Close waits for it and the
  // file layer it uses stays valid meanwhile; the closed error otherwise.
  platform::Error WhileOpen(const std::function<platform::Error()>& fn) EXCLUDES(mu_);

  // Writes the warning line "<who> of <topic> skipped messages <from> to
  // <to - 1>, removed by retention" and counts to - from skipped messages.
  void ReportSkip(std::string_view who, int64_t from, int64_t to) EXCLUDES(mu_);

  // Wakes every waiter: a message was stored (or the feed closed).
  void Notify();
  // How often Notify has been called; a waiter reads it before it looks for
  // messages and then waits for it to change.
  uint64_t Version();
  // Waits until the version differs from `seen`, the feed is closed or the
  // deadline passes. True when the version moved (and the feed is open).
  bool WaitChanged(uint64_t seen, Clock::time_point deadline);

  // Detaches the log, wakes every waiter and makes every later read fail
  // with `err`. Readers that find nothing once the broker is closed (a
  // consumer's Fetch, a subscription's Next) keep finding nothing.
  void Close(platform::Error err) EXCLUDES(mu_);
  // Close for a topic that is gone: those readers fail with `err` instead,
  // so that a loop over them learns it at once rather than spinning on
  // empty results.
  void End(platform::Error err) EXCLUDES(mu_);
  // Records the error End is about to give, so that readers woken by
  // something else of the topic's ending (their channel closed) fail with
  // it even before End runs. Takes only the signal's lock.
  void Ending(platform::Error err);
  bool Closed();
  // The error End gave; ok while open and after Close.
  platform::Error EndError();

 private:
  // The most entry bytes one run read from the log decodes under the log's
  // lock, which keeps writes waiting meanwhile.
  static constexpr size_t kReadRangeBytes = size_t{64} << 10;
  // The most payload strings a read makes in one block (PayloadBlock).
  static constexpr size_t kPayloadsPerBlock = 1024;

  // What a read does with each entry: an error fails the read; setting
  // `stop` ends it after this entry.
  using EntryTaker =
      platform::FunctionRef<platform::Error(uint64_t index, std::string_view entry, bool& stop)>;
  // The log for a read under the shared lock: the one set, or one opened
  // again through the reopen function; the closed error once closed.
  platform::Result<std::shared_ptr<seglog::Log>> pinned() REQUIRES_SHARED(mu_);
  // How many messages a read of up to `max` from `from` on finds now.
  size_t expectedCount(seglog::Log& log, int64_t from, size_t max) REQUIRES_SHARED(mu_);
  // Hands up to `max` entries from ID `from` on to `take`, in runs from the
  // log's buffers (Read's rules: the first kept ID for an older one, and
  // no gap inside what is taken).
  platform::Error walk(seglog::Log& log, int64_t from, size_t max, EntryTaker take) REQUIRES_SHARED(mu_);
  // walk's slow path after a run failed: one entry at a time from `i` on,
  // up to `max` more; `took` says whether the walk has taken any yet.
  platform::Error walkEach(seglog::Log& log, uint64_t i, size_t max, uint64_t last, bool took,
                           EntryTaker take) REQUIRES_SHARED(mu_);
  // The message that entry `index` of `log` (the feed's, held for
  // reading) holds, into `*out`, its payload made in `payloads`; an entry
  // that does not decode, or holds another ID, is damage (wrapping
  // seglog::ErrCorrupt for the latter).
  platform::Error load(seglog::Log& log, uint64_t index, std::string_view entry, PayloadBlock& payloads,
                       Message* out) const;
  // The damage error for entry `index` holding message `id`; ok when they agree.
  platform::Error idCheck(seglog::Log& log, uint64_t index, int64_t id) const;
  // `err`, a decoding error of entry `index`, wrapped with the message and
  // where the entry is stored.
  platform::Error decodeError(seglog::Log& log, uint64_t index, const platform::Error& err) const;

  const TopicPtr topic_;

  // Taken before the log's locks; held shared across reads (and the reopen
  // function), exclusively only by Close.
  platform::PlainRWMutex mu_ ACQUIRED_BEFORE(log_mu_);
  // What reads return without a log.
  platform::Error closed_error_ GUARDED_BY(mu_);
  platform::metrics::Counter* skipped_ GUARDED_BY(mu_);
  bool detached_ GUARDED_BY(mu_) = false;
  // A leaf lock over the log pointer, the directory and the reopen function.
  mutable platform::PlainMutex log_mu_;
  std::shared_ptr<seglog::Log> log_ GUARDED_BY(log_mu_);
  bool log_detached_ GUARDED_BY(log_mu_) = false;  // Close ran
  std::string dir_ GUARDED_BY(log_mu_);
  Reopen reopen_ GUARDED_BY(log_mu_);

  platform::PlainMutex signal_mu_;
  platform::PlainCondVar signal_cv_;
  uint64_t version_ GUARDED_BY(signal_mu_) = 0;
  bool closed_ GUARDED_BY(signal_mu_) = false;
  platform::Error end_error_ GUARDED_BY(signal_mu_);

  TimeIndex times_;
};

// A deadline `wait` from now that cannot overflow.
TopicFeed::Clock::time_point DeadlineAfter(std::chrono::nanoseconds wait);

}  // namespace vantor
