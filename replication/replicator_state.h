// The replicator's state of one forwarded topic and of one followed topic,
// shared by its files: replicator.cc (the thread, the hand-over from the
// broker, the waits and states), forwarder.cc and follower.cc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "replication/replicator.h"

namespace vantor::jetstream {

// One forwarded topic. The fields under "guarded" are shared with the
// acknowledgement callback and the publishers; the rest belong to the
// replicator thread.
struct Replicator::Topic {
  std::string name, token, subject, stream;
  // guarded by mu_
  int64_t local_last = 0;
  int64_t acked = 0;   // the forwarded position
  bool broken = true;  // must reconcile before publishing again
  std::string error;
  // Messages Appended handed over and not yet sent: consecutive IDs, the
  // latest ones within the window and the replicator's byte budget (older
  // ones are read from the log when their turn comes).
  std::deque<LocalMessage> fresh;
  // Publishers in AwaitReplicated, by the ID each waits for.
  std::multimap<int64_t, std::condition_variable*> waiters;
  // The window is full: the next acknowledgement wakes the replicator.
  bool window_full = false;
  // The topic was deleted: nothing is done for it until a publish to its
  // name (a new topic) hands messages over again.
  bool gone = false;
  // replicator thread only
  bool position_loaded = false;
  bool stream_ok = false;
  bool legacy_checked = false;  // whether a stream of the earlier naming was looked for
  int64_t sent = 0;             // highest ID handed to the client since the last reconcile
  uint64_t base_seq = 0;        // stream sequence holding base_id (0: none)
  int64_t base_id = 0;
  int failures = 0;
  std::chrono::steady_clock::time_point retry_at{};
  int64_t stored = -1;
  std::chrono::steady_clock::time_point stored_at{};
  std::deque<std::pair<int64_t, platform::Time>> created;  // IDs in flight and when they were made
  int64_t probe_id = 0;                                    // a message read for the lag gauge
  platform::Time probe_created;
};

struct Replicator::Follow {
  FollowRule rule;
  std::string stream, subject, durable;
  // replicator thread only
  std::unique_ptr<PullConsumer> consumer;
  int64_t requested = 0;  // messages the open pull request may still bring
  std::chrono::steady_clock::time_point pull_deadline{};
  int failures = 0;
  std::chrono::steady_clock::time_point retry_at{};
  int64_t local_last = -1;  // the local topic's last ID; -1: read it from the log
  // When the stream last answered (a delivery, a heartbeat, or a pull that
  // found nothing more), and what it said was left to deliver then.
  std::chrono::steady_clock::time_point in_touch{};
  uint64_t pending = 0;
  bool out_of_touch = false;  // warned about, until the stream answers again
  bool legacy_checked = false;
  // guarded by mu_
  std::deque<Delivery> inbox;
  int64_t applied = 0;
  bool refused = false;
  std::string error;
};

// Payload bytes of handed-over messages kept, over all topics.
inline constexpr size_t kFreshBudget = 32 << 20;

// What a handed-over message counts against kFreshBudget.
inline size_t freshSize(const LocalMessage& m) { return 64 + (m.payload ? m.payload->size() : 0); }

}  // namespace vantor::jetstream
