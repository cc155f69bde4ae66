/*
 * Fans one topic's messages out to its subscribers' channels and keeps the maps keyed by
 * subscriber id in step under one lock. Adding and removing change the maps under the exclusive
 * lock, while NotifyAll walks the channels under the shared one. A channel that is replaced or
 * removed is first taken out of the maps and closed only once the lock is released, so closing
 * never holds up other callers of the set.
 */
#include "broker/subscribers.h"

#include <utility>

#include "platform/log.h"

namespace vantor {

Subscribers::Subscribers(int64_t buflen, platform::metrics::Gauge* subscribers, int64_t max_bytes)
    : buflen_(buflen), max_bytes_(max_bytes), gauge_(subscribers) {}

std::shared_ptr<MessageChannel> Subscribers::newChannel() const {
  // A budget of zero or less passes no size function, so the message count alone bounds the
  // channel.
  if (max_bytes_ <= 0) return std::make_shared<MessageChannel>(buflen_);
  return std::make_shared<MessageChannel>(buflen_, max_bytes_, [](const Message& m) {
    return m.Payload ? static_cast<int64_t>(m.Payload->size()) : int64_t{0};
  });
}

int64_t Subscribers::Len() {
  platform::ReadLock lock(mu_);
  return static_cast<int64_t>(ids_.size());
}

int64_t Subscribers::NotifyAll(const Message& message, int64_t* dropped) {
  platform::ReadLock lock(mu_);
  int64_t sent = 0, lost = 0;
  for (const auto& [id, ch] : channels_) {
    if (ch->TryOffer(message)) {
      ++sent;
      continue;
    }
    // A refused offer to a lossless subscriber counts neither as sent nor as lost: with five
    // channels, one ordinary and one lossless of them full, the call returns 3 and sets `dropped`
    // to 1.
    if (auto it = lossless_.find(id); it != lossless_.end()) {
      it->second->store(true, std::memory_order_release);
      continue;
    }
    ++lost;
    platform::log::Warnf("cannot publish message %s#%lld to %s",
                         message.Topic ? message.Topic->Name.c_str() : "", static_cast<long long>(message.ID),
                         id.c_str());
  }
  if (dropped != nullptr) *dropped = lost;
  return sent;
}

std::shared_ptr<MessageChannel> Subscribers::AddSubscriber(const std::string& id) {
  platform::WriteLock lock(mu_);
  auto& ch = channels_[id];
  // The gauge moves only for a new id. Subscribing a lossless id again leaves its flag in place as
  // well.
  if (!ch) {
    ch = newChannel();
    if (gauge_ != nullptr) gauge_->Inc();
  }
  ids_[id] = true;
  return ch;
}

std::shared_ptr<MessageChannel> Subscribers::AddLossless(const std::string& id,
                                                         std::shared_ptr<std::atomic<bool>> missed) {
  std::shared_ptr<MessageChannel> old;
  auto ch = newChannel();
  {
    platform::WriteLock lock(mu_);
    auto& slot = channels_[id];
    old = std::exchange(slot, ch);
    if (!old && gauge_ != nullptr) gauge_->Inc();
    ids_[id] = true;
    lossless_[id] = std::move(missed);
  }
  // By now GetSubscriber already returns the new channel, so a receiver woken by this close can
  // find its replacement.
  if (old) old->Close();
  return ch;
}

std::shared_ptr<MessageChannel> Subscribers::GetSubscriber(const std::string& id) {
  platform::ReadLock lock(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

bool Subscribers::HasSubscriber(const std::string& id) {
  platform::ReadLock lock(mu_);
  return ids_.count(id) != 0;
}

bool Subscribers::RemoveSubscriber(const std::string& id) {
  std::shared_ptr<MessageChannel> ch;
  {
    platform::WriteLock lock(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return false;
    ch = std::move(it->second);
    channels_.erase(it);
    ids_.erase(id);
    lossless_.erase(id);
    if (gauge_ != nullptr) gauge_->Dec();
  }
  ch->Close();
  return true;
}

void Subscribers::CloseAll() {
  std::unordered_map<std::string, std::shared_ptr<MessageChannel>> closing;
  {
    platform::WriteLock lock(mu_);
    closing.swap(channels_);
    ids_.clear();
    lossless_.clear();
    // The pointer is dropped after this, so subscribers added later no longer move the gauge and
    // its owner may destroy it.
    if (gauge_ != nullptr) gauge_->Add(-static_cast<double>(closing.size()));
    gauge_ = nullptr;
  }
  for (auto& [id, ch] : closing) ch->Close();
}

}  // namespace vantor
