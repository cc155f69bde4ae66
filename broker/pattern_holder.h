// PatternConsumerHolder: what retention that spares unread work asks about
// a durable consumer over a pattern, of either kind: the first ID it still
// needs in each topic its pattern matches. Internal to the broker. It holds
// the consumer weakly, so a consumer gone holds nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "broker/position_holder.h"
#include "vantor/subjects.h"

namespace vantor {

class PatternConsumerHolder : public PositionHolder {
 public:
  using Needs = std::function<std::optional<int64_t>(const std::string& topic)>;

  PatternConsumerHolder(const std::string& name, Needs needs)
      : name_("pattern consumer " + name), needs_(std::move(needs)) {}

  // The holder of consumer `c` (a PatternConsumer or PatternAckConsumer).
  template <class C>
  static std::shared_ptr<PositionHolder> For(const std::string& name, const std::shared_ptr<C>& c) {
    std::weak_ptr<C> weak = c;
    return std::make_shared<PatternConsumerHolder>(
        name, [weak](const std::string& topic) -> std::optional<int64_t> {
          std::shared_ptr<C> held = weak.lock();
          if (!held || !SubjectMatches(held->Pattern(), topic)) return std::nullopt;
          return held->firstNeeded(topic);
        });
  }

  std::optional<int64_t> RetainFrom(const std::string& topic) override { return needs_(topic); }
  std::string HolderName() const override { return name_; }

 private:
  const std::string name_;
  const Needs needs_;
};

}  // namespace vantor
