// Subscribers: the subscriber set of one topic. Each subscriber has a string
// id and a bounded channel of messages through which it receives the
// topic's messages.
//
// NotifyAll offers a message to every channel without ever waiting: a
// subscriber whose channel is full loses that message, and the publisher
// pays one non-waiting offer and one warning line for it.
//
// A lossless subscriber (AddLossless) is offered the same way, but a refused
// offer is no loss for it: it raises the subscriber's flag instead of a
// warning line, and the subscriber catches up from the log.
//
// Every channel holds at most `buflen` messages and, when the set has a
// byte budget, at most that many payload bytes (a single larger message is
// held alone): an offer beyond either is refused like one to a full channel.
//
// The set owns its id map and shares each channel with the subscriber that
// receives from it. `ids_` and `channels_` always hold the same subscribers. When
// given a gauge, the set keeps it raised by the number of its subscribers,
// until CloseAll.
//
// Thread-safety: every operation takes the set's own lock (shared for
// NotifyAll, Len, GetSubscriber and HasSubscriber; exclusive for adding and
// removing) and takes no other lock of the library inside.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/metrics/metrics.h"
#include "platform/sync.h"
#include "vantor/channel.h"
#include "vantor/record.h"

namespace vantor {

class Subscribers {
 public:
  // `buflen` is the capacity of the channels AddSubscriber makes, and
  // `max_bytes` (0: none) their budget of payload bytes. `subscribers` (may
  // be null) is raised and lowered with the count of subscribers; it must
  // stay valid until CloseAll.
  explicit Subscribers(int64_t buflen, platform::metrics::Gauge* subscribers = nullptr,
                       int64_t max_bytes = 0);

  // The number of subscribers.
  int64_t Len() EXCLUDES(mu_);
  // Offers `message` to every subscriber's channel without waiting and
  // returns how many offers succeeded. Each refused offer writes the warning
  // line "cannot publish message <topic>#<id> to <subscriber id>", except
  // for a lossless subscriber, whose flag is raised instead. `dropped`, when
  // given, receives the number of refused offers to subscribers that are
  // not lossless_.
  int64_t NotifyAll(const Message& message, int64_t* dropped = nullptr) EXCLUDES(mu_);

  // Adds a subscriber with a new channel of capacity `buflen` and returns
  // the channel. An id that is already subscribed keeps its channel, which
  // is returned.
  std::shared_ptr<MessageChannel> AddSubscriber(const std::string& id) EXCLUDES(mu_);
  // Adds a lossless subscriber with a new channel of capacity `buflen`,
  // whose refused offers set `missed`. An id already subscribed is replaced.
  std::shared_ptr<MessageChannel> AddLossless(const std::string& id,
                                              std::shared_ptr<std::atomic<bool>> missed) EXCLUDES(mu_);
  // The subscriber's channel, or nullptr.
  std::shared_ptr<MessageChannel> GetSubscriber(const std::string& id) EXCLUDES(mu_);
  bool HasSubscriber(const std::string& id) EXCLUDES(mu_);
  // Removes the subscriber and closes its channel, which wakes a receiver
  // waiting on it. Returns false when the id was not subscribed.
  bool RemoveSubscriber(const std::string& id) EXCLUDES(mu_);
  // Removes every subscriber and closes its channel, waking every receiver
  // waiting on one; messages already in a channel can still be received.
  void CloseAll() EXCLUDES(mu_);

 private:
  std::shared_ptr<MessageChannel> newChannel() const;

  platform::RWMutex mu_;
  const int64_t buflen_;
  const int64_t max_bytes_;
  std::unordered_map<std::string, bool> ids_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<MessageChannel>> channels_ GUARDED_BY(mu_);
  // The lossless subscribers among them, with their flags.
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> lossless_ GUARDED_BY(mu_);
  platform::metrics::Gauge* gauge_ GUARDED_BY(mu_);
};

}  // namespace vantor
