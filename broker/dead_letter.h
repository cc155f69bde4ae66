// Where an acknowledging consumer puts the messages it gives up on: the
// broker's side of a dead-letter topic. Internal to the broker.
//
// A move is one step as far as a restart can tell: the consumer records
// that the message is moving, with the dead-letter topic's last ID at that
// moment; stores the dead letter, whose headers name its origin (topic, ID
// and consumer); then records the move done. A restart between the first
// record and the last finds the dead letter after the recorded ID by its
// headers, or stores it then: so it is in the dead-letter topic once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "vantor/record.h"

namespace vantor {

// The headers of a dead letter, besides the message's own.
inline constexpr std::string_view kOriginTopicHeader = "vantor-origin-topic";
inline constexpr std::string_view kOriginIDHeader = "vantor-origin-id";
inline constexpr std::string_view kOriginConsumerHeader = "vantor-origin-consumer";
inline constexpr std::string_view kDeliveriesHeader = "vantor-deliveries";
inline constexpr std::string_view kNakReasonHeader = "vantor-nak-reason";

struct DeadLetterSink {
  std::string topic;
  // The dead-letter topic's last stored ID.
  std::function<platform::Result<int64_t>()> last;
  // Stores a dead letter and gives its ID.
  std::function<platform::Result<int64_t>(std::shared_ptr<const std::string> payload, MessageHeaders headers)>
      publish;
  // The ID of the first dead letter after `after` whose origin headers are
  // these; nothing when there is none.
  std::function<platform::Result<std::optional<int64_t>>(int64_t after, std::string_view origin_topic,
                                                         int64_t origin_id, std::string_view consumer)>
      find;
};

}  // namespace vantor
