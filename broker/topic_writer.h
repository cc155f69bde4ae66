// TopicWriter: the single writer of one topic log directory, with group
// commit.
//
// Every append to the log goes through its writer. Callers that arrive
// while a group is being written line up; when that group is done, one of
// them becomes the leader, takes the waiting requests as the next group
// (up to GroupLimits), writes them with one write and one flush (two or more
// only where the group crosses the log's segment size), hands the stored
// messages to the commit function in ID order, and then wakes every member
// with its own result. So the log order, the commit order and the ID order
// of a topic are one, and no result is given before the flush that covers
// it.
//
//   TopicWriter w("logs/orders", seglog::Config{}, config, [&](std::span<const Message> ms, size_t) {
//     for (const Message& m : ms) queue.Push(m);
//   });
//   platform::Error err = w.Put(message, *message.Bytes());   // a NewMessage'd message
//   BatchResult r = w.Publish(topic, {"a", "b"});              // IDs taken at commit
//
// Two kinds of request:
//   - Put: one message whose ID was chosen by the caller. It is written when
//     its ID is the log's next index. One whose ID is ahead waits, up to
//     WriterConfig::order_wait from the call, for the IDs before it (the
//     leader orders the waiting puts by ID); one at or below the last index,
//     or still ahead when the wait ends, is refused with an error wrapping
//     seglog::ErrOutOfOrder. A failed put leaves its ID unused: putting the
//     same message again is the way on.
//   - Publish: payloads that take the log's next indexes as their IDs when
//     their group is formed, so concurrent publishers never collide and a
//     failed publish uses up no ID.
// Puts and publishes may share a group (puts first, by ID); a put whose ID a
// publish took first is then refused as out of order, and the log stays
// whole.
//
// Failures: a failed write or flush takes the log back to where the failing
// part of the group began (file and memory) and fails every member of that
// part; nothing of it reaches the commit function. Parts flushed before it
// (a group crossing the segment size) count as stored. A log that cannot be
// taken back refuses writes (as does one whose directory was removed); the
// writer then closes it and the next group opens the directory anew, at the
// index the log had reached when the directory has to be made again. The log is opened by the first group,
// and after every such close; an open failure fails the requests waiting then.
//
// Error texts: "error writing message <id> to logfile: <cause>" (the first
// ID of the request not stored), "error opening logfile <path>: <cause>",
// "error serializing message <id>: <cause>" (a publish whose record cannot
// be made; it takes no ID), and Close's error.
//
// Test hooks (named TEST_*, used by no part of the library):
// TEST_CommitCount() counts committed groups, and TEST_WaitForCommit(seen,
// deadline) blocks until the count passes `seen`. Read the count, check for
// what you want (e.g. pop the queue the commit function fills), and only
// then wait with that count: a commit between the check and the wait then
// ends the wait at once, so none is missed. TEST_Waiting() counts the
// requests lined up for a group.
//
// Ownership: the writer owns its log (opened lazily, closed by Close or the
// destructor) and a copy of the commit function.
//
// Thread-safety: every method may be called from any thread. The writer's
// lock guards only its bookkeeping and is never held while the log is
// written, the commit function runs or a caller waits for a result, and no
// other lock is taken under it; so it is last in any lock order. The commit
// function is called with no lock of the writer held, by one thread at a
// time, in commit order; it may take the caller's locks, but must not call
// Put, Publish or Close on the same writer. A caller must not hold a lock
// across Put or Publish that its commit function takes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/duplicate_window.h"
#include "broker/message_record.h"
#include "platform/error.h"
#include "platform/plain_mutex.h"
#include "platform/thread_annotations.h"
#include "seglog/log.h"
#include "vantor/record.h"

namespace vantor {

struct WriterConfig {
  // How long a put whose ID is ahead of the log waits for the IDs before it.
  std::chrono::nanoseconds order_wait = std::chrono::seconds(5);
  // A group is closed once it holds this many entries or bytes of records;
  // a request larger than that on its own still makes a group of its own.
  size_t max_group_entries = 1000;
  size_t max_group_bytes = size_t{1} << 20;
  // Called after every successful open of the log, by the caller that
  // opened it, with no lock of the writer held (e.g. to report a repair the
  // open made, or to hand a log that replaces a refusing one to readers).
  std::function<void(const std::shared_ptr<seglog::Log>&)> on_open;
  // Called after every write of a group to the log, stored or not, on the
  // writing thread (e.g. to keep the log's size where a reader of figures
  // finds it without the log).
  std::function<void(const seglog::Log&)> on_written;
  // Whether the records the writer makes of published payloads carry a
  // checksum (EncodeRecord).
  bool checksums = false;
  // The duplicate window of idempotent publishes.
  std::chrono::nanoseconds duplicate_window = DefaultDuplicateWindow;
  int64_t duplicate_window_messages = DefaultDuplicateWindowMessages;
};

// What a publish carries besides its payloads (see PublishOptions), checked
// by the broker before it reaches the writer.
struct PublishExtras {
  std::shared_ptr<const MessageHeaders> headers;  // null: none
  std::string key;                                // empty: none; only with one payload
  std::optional<int64_t> expected_last;
};

class TopicWriter {
 public:
  // Called with each group's stored messages, in ID order, after their
  // flush and before their callers are woken. The last `created` of them
  // were made by publishes of the group (their IDs taken now); the others
  // are puts, made by their callers.
  using CommitFn = std::function<void(std::span<const Message> messages, size_t created)>;

  // `path` is the log directory, as opened and as named in errors;
  // `log_config` is handed to seglog::Open.
  TopicWriter(std::string path, seglog::Config log_config, WriterConfig config, CommitFn on_commit);
  // Closes the writer (see Close).
  ~TopicWriter();
  TopicWriter(const TopicWriter&) = delete;
  TopicWriter& operator=(const TopicWriter&) = delete;

  // Appends `message`, whose stored record is `record`, as entry
  // message.ID; see the class comment for the order rules.
  platform::Error Put(const Message& message, std::string record) EXCLUDES(mu_);
  // As above, the record laid out by the group straight into the log's
  // buffer from `plan` (PlanRecord of `message`).
  platform::Error Put(const Message& message, const RecordPlan& plan) EXCLUDES(mu_);
  // Appends the payloads as consecutive messages on `topic`, created now,
  // with one write and one flush unless they cross the segment size.
  // Success stores all; an error comes with the stored prefix. The topic's
  // Sequence is raised to the last stored ID.
  BatchResult Publish(const TopicPtr& topic, std::vector<std::string> payloads) EXCLUDES(mu_);
  // As above, with headers on every message, and idempotent or conditional
  // as `extras` asks: the key and the condition are judged when the group
  // takes the publish's IDs, so racing publishers see each other. A
  // duplicate stores nothing and returns the message stored first under its
  // key (BatchResult::duplicate); a failed condition stores nothing and
  // returns ErrLastIDMismatch. The first keyed publish rebuilds the
  // duplicate window from the log's newest entries.
  BatchResult Publish(const TopicPtr& topic, std::vector<std::string> payloads, PublishExtras extras)
      EXCLUDES(mu_);

  // Refuses every later request with `err`, lets the requests already made
  // finish (they are written as usual; a put still waiting for the IDs
  // before it fails with `err`), and closes the log. A later call changes
  // nothing, but returns only once the first one is done.
  void Close(const platform::Error& err) EXCLUDES(mu_);

  // Lets the log go, giving its file back (once no reader from Log() holds
  // it any more), when no group is being written and the log is open; the
  // next group, or Log(), opens it again. False when the writer is busy or
  // has no log open. Requests waiting meanwhile are not affected: whoever
  // writes next reopens the log first.
  bool ReleaseLog() EXCLUDES(mu_);

  // Gives the writer a log already open on its directory (as a restore
  // opens it), so that its first group appends without opening the log
  // again. Does nothing once the writer has a log or has been used.
  void Adopt(std::shared_ptr<seglog::Log> log) EXCLUDES(mu_);

  // Test hooks (see the class comment). The number of groups committed so
  // far (each reached the commit function).
  uint64_t TEST_CommitCount() const EXCLUDES(mu_);
  // Waits until TEST_CommitCount() > seen, the deadline passes or the
  // writer is closed; true in the first case.
  bool TEST_WaitForCommit(uint64_t seen, std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // The number of requests waiting to be taken into a group.
  size_t TEST_Waiting() const EXCLUDES(mu_);

  // The topic's log, for reading (seglog::Log::Read, FirstIndex, LastIndex
  // may run beside the writer's appends): opened now if no group has opened
  // it yet, or Close's error once closing. Entries up to LastIndex() are
  // committed, except during a group's write, when the log may already hold
  // entries whose commit function has not run yet: readers that must not see
  // those read up to the last index seen by the commit function. The handle
  // stays readable after the writer replaces a log that refused writes.
  platform::Result<std::shared_ptr<seglog::Log>> Log() EXCLUDES(mu_);

  // The log directory.
  const std::string& Path() const { return path_; }

 private:
  struct Request;
  struct Group;

  platform::Error submit(Request& r) EXCLUDES(mu_);
  // With the lock held and no group being written: settles the puts that
  // can no longer be written; true when some work is ready for a group.
  bool settle(std::chrono::steady_clock::time_point now) REQUIRES(mu_);
  Group takeGroup() REQUIRES(mu_);
  // Writes and commits a group; the results go into its members, which the
  // caller then marks done under the lock. Returns how many entries were
  // appended.
  size_t writeGroup(Group& g) EXCLUDES(mu_);
  // Marks a group done and lets the next one begin.
  void endGroup(Group& g, size_t appended) REQUIRES(mu_);
  void openLog() REQUIRES(mu_);
  // Fills the duplicate window from the newest entries of `log`, whose last
  // index is `last`; the leader's.
  platform::Error rebuildWindow(seglog::Log& log, uint64_t last, const TopicPtr& topic, Time now);
  // Whether publish `r`, whose first message would take ID `id` in group
  // `g`, stores nothing: its condition fails (`error`), or its key is a
  // duplicate of a stored message (`duplicate_of`) or of an earlier member
  // of the group (`pending_of`, the index of that message). Otherwise its
  // key joins `keys`, for the message at `next_message`. The leader's.
  bool refused(Request& r, Group& g, uint64_t id, std::unordered_map<std::string_view, size_t>& keys,
               size_t next_message, platform::Error& error, std::optional<int64_t>& duplicate_of,
               std::optional<size_t>& pending_of);
  // Message `id` as stored, for a duplicate's caller.
  static Message storedMessage(seglog::Log& log, int64_t id, const Request& r);
  void failWaiting(const platform::Error& err) REQUIRES(mu_);

  const std::string path_;
  const seglog::Config log_config_;
  const WriterConfig config_;
  const CommitFn on_commit_;

  mutable platform::PlainMutex mu_;
  platform::PlainCondVar changed_;    // a group ended or the writer closed
  platform::PlainCondVar committed_;  // a commit, or Close
  // True while one caller (the leader) writes a group or opens the log;
  // only it changes `log_` and `last_` then.
  bool writing_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;  // no new requests
  bool closed_ GUARDED_BY(mu_) = false;   // the log is closed
  platform::Error close_error_ GUARDED_BY(mu_);
  platform::Error last_error_ GUARDED_BY(mu_);  // of the last failed open
  uint64_t commits_ GUARDED_BY(mu_) = 0;
  // Waiting puts by ID (one ID may wait twice: the later one is refused
  // once the first is stored) and waiting publishes in arrival order.
  std::multimap<int64_t, Request*> puts_ GUARDED_BY(mu_);
  std::deque<Request*> publishes_ GUARDED_BY(mu_);
  // The open log; null until the first group, and after a log refused
  // writes. Set and cleared under the lock; a group's leader uses its own
  // copy of the pointer (Group::log) outside the lock.
  std::shared_ptr<seglog::Log> log_ GUARDED_BY(mu_);
  // The log's last index, while it is open.
  uint64_t last_ GUARDED_BY(mu_) = 0;
  // After a log refused writes: the index it had reached, which the log
  // opened next begins with should its directory have to be made anew (it
  // was removed).
  uint64_t resume_index_ GUARDED_BY(mu_) = 0;
  // The keys of the newest idempotent publishes. Used only by the group's
  // leader while it writes (one at a time, handed over under `mu_`); built
  // from the log by the first keyed publish.
  DuplicateWindow window_;
  bool window_built_ = false;
};

}  // namespace vantor
