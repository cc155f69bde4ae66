// How the broker (and the readers' tests) make the readers of
// vantor/consumer.h, whose constructors are private: they take the broker's
// internal topic feed and file layer, which embedders never see.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "broker/dead_letter.h"
#include "broker/feed.h"
#include "platform/fs.h"
#include "vantor/ack_consumer.h"
#include "vantor/consumer.h"

namespace vantor::detail {

class ReaderFactory {
 public:
  static std::unique_ptr<MessageIterator> NewIterator(std::shared_ptr<TopicFeed> feed, int64_t from_id) {
    return std::unique_ptr<MessageIterator>(new MessageIterator(std::move(feed), from_id));
  }
  static Result<std::shared_ptr<Consumer>> OpenConsumer(std::shared_ptr<TopicFeed> feed, std::string name,
                                                        platform::fs::FileSystem& fs,
                                                        const ConsumerOptions& options) {
    return Consumer::open(std::move(feed), std::move(name), fs, options);
  }
  static Result<std::shared_ptr<AckConsumer>> OpenAckConsumer(
      std::shared_ptr<TopicFeed> feed, std::string name, platform::fs::FileSystem& fs,
      const ConsumerOptions& options, std::shared_ptr<DeadLetterSink> sink = nullptr) {
    return AckConsumer::open(std::move(feed), std::move(name), fs, options, std::move(sink));
  }
  // DeleteConsumer's end of a consumer: every later call fails with `err`;
  // an acknowledging consumer's state file goes too.
  static Error RemoveConsumer(AckConsumer& c, Error err) { return c.remove(err); }
  static void RemoveConsumer(Consumer& c, Error err) { c.remove(std::move(err)); }
  // DeleteTopic's end of an acknowledging consumer: its state file closes.
  static void EndConsumer(AckConsumer& c, Error err) { c.end(std::move(err)); }
  // The lowest ID an acknowledging consumer has not acknowledged.
  static int64_t FloorOf(AckConsumer& c) { return c.floorID(); }
  // DeleteTopic's end of an offset consumer: its position file closes.
  static void EndConsumer(Consumer& c) { c.end(); }
  static std::unique_ptr<Subscription> NewSubscription(std::shared_ptr<TopicFeed> feed, int64_t next_id,
                                                       std::shared_ptr<Channel<Message>> channel,
                                                       std::shared_ptr<std::atomic<bool>> missed,
                                                       std::function<void()> unsubscribe) {
    return std::unique_ptr<Subscription>(new Subscription(std::move(feed), next_id, std::move(channel),
                                                          std::move(missed), std::move(unsubscribe)));
  }
};

}  // namespace vantor::detail
