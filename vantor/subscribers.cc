/*
 * Keeps one message channel per subscriber id and offers each message to all of them. The maps chs
 * and ids change together under the exclusive lock, so their keys always match.
 */
#include "vantor/subscribers.h"

#include "platform/log.h"

namespace vantor {

Subscribers::Subscribers(int64_t buflen) : buflen(buflen) {}

int64_t Subscribers::Len() {
  platform::ReadLock lock(mu_);
  return static_cast<int64_t>(ids.size());
}

int64_t Subscribers::NotifyAll(const Message& message) {
  platform::ReadLock lock(mu_);
  int64_t sent = 0;
  for (const auto& [id, ch] : chs) {
    // A refused offer is logged and skipped: with three subscribers and one refusal the result is
    // 2.
    if (ch->TryOffer(message)) {
      ++sent;
      continue;
    }
    platform::log::Warnf("cannot publish message %s#%lld to %s",
                         message.Topic ? message.Topic->Name.c_str() : "", static_cast<long long>(message.ID),
                         id.c_str());
  }
  return sent;
}

std::shared_ptr<MessageChannel> Subscribers::AddSubscriber(const std::string& id) {
  platform::WriteLock lock(mu_);
  // An unknown id gets a null entry here, filled below; a known id keeps its channel.
  auto& ch = chs[id];
  if (!ch) ch = std::make_shared<MessageChannel>(buflen);
  ids[id] = true;
  return ch;
}

std::shared_ptr<MessageChannel> Subscribers::GetSubscriber(const std::string& id) {
  platform::ReadLock lock(mu_);
  auto it = chs.find(id);
  return it == chs.end() ? nullptr : it->second;
}

bool Subscribers::HasSubscriber(const std::string& id) {
  platform::ReadLock lock(mu_);
  return ids.count(id) != 0;
}

bool Subscribers::RemoveSubscriber(const std::string& id) {
  std::shared_ptr<MessageChannel> ch;
  {
    platform::WriteLock lock(mu_);
    auto it = chs.find(id);
    if (it == chs.end()) return false;
    ch = std::move(it->second);
    chs.erase(it);
    ids.erase(id);
  }
  // The entry was erased under the exclusive lock, so no NotifyAll pass can still be offering to
  // this channel.
  ch->Close();
  return true;
}

void Subscribers::CloseAll() {
  std::unordered_map<std::string, std::shared_ptr<MessageChannel>> closing;
  {
    platform::WriteLock lock(mu_);
    // After the swap a second call finds nothing to close.
    closing.swap(chs);
    ids.clear();
  }
  for (auto& [id, ch] : closing) ch->Close();
}

}  // namespace vantor
