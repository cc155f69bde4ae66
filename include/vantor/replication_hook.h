// The hook through which a broker hands its topics to a replication
// component (such as the NATS JetStream forwarder in replication/), without
// the broker library depending on it.
//
// A component is installed with Options::Replication. The broker calls it at
// four points: Start at the end of construction (after the restore),
// Appended with each group of messages the log synced, AwaitReplicated when
// a publish asks for a replicated acknowledgement, and Stop from Close. The
// component reads the broker through its public API; the broker never looks
// inside it.
//
// Thread-safety: AwaitReplicated is called from publishing threads,
// concurrently, and never under a broker lock. Appended is called by the
// thread that wrote the group, one group of a topic at a time in the log's
// order, under the broker's lock held shared (see Appended). Appended and
// AwaitReplicated may still come while or after Stop runs: the component
// ignores the one and fails the other then.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "vantor/error.h"
#include "vantor/export.h"
#include "vantor/record.h"

namespace vantor {

class Vantor;

class VANTOR_EXPORT ReplicationHook {
 public:
  virtual ~ReplicationHook() = default;
  // Starts the component for `broker`, which outlives the component's use
  // of it (until Stop returns). An error fails the broker's construction.
  virtual Error Start(Vantor& broker) = 0;
  // The topic's log now holds `messages` (synced): one group of
  // consecutive IDs, handed over before its publishers are answered, the
  // payloads shared rather than copied. Called under the broker's lock held
  // shared: it must be quick, must not block and must not call the broker.
  virtual void Appended(const TopicPtr& topic, std::span<const Message> messages) = 0;
  // Waits until message `id` of `topic` is held remotely; an error that
  // wraps ErrNotReplicated when it is not within the component's timeout.
  virtual Error AwaitReplicated(const TopicPtr& topic, int64_t id) = 0;
  // Ends the component's work and threads; called once, by Close.
  virtual void Stop() = 0;
};

// "stored locally, not replicated": the message is in the local log (synced,
// its ID used) and will be forwarded later, but no remote acknowledgement
// came in time.
VANTOR_EXPORT extern const Error ErrNotReplicated;

}  // namespace vantor
