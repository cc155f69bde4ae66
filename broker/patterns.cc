// What the broker does for the readers over patterns: offering each
// committed group to the inboxes of the patterns its topic matches, and
// handing those readers the feeds of the topics they follow.
#include <algorithm>
#include <cerrno>
#include <set>

#include "broker/broker.h"
#include "broker/pattern_state.h"
#include "vantor/subjects.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;

void Broker::offerToPatterns(std::span<const Message> messages) {
  size_t start = 0;
  while (start < messages.size()) {
    const std::string& name = messages[start].Topic->Name;
    size_t end = start + 1;
    while (end < messages.size() && messages[end].Topic->Name == name) ++end;
    if (auto t = topics_.find(name); t != topics_.end()) {
      patterns_->Offer(t->second, messages.subspan(start, end - start));
    }
    start = end;
  }
}

size_t Broker::PatternInboxCapacity() const {
  // A pattern reader follows many topics through one inbox, so it holds
  // several channels' worth before it falls back to reading the logs.
  return static_cast<size_t>(std::max<int64_t>(options_.BufferLength, 1)) * 16;
}

bool Broker::IsCurrentTopic(const TopicPtr& topic) {
  platform::ReadLock lock(mu_);
  if (closed_ || !topic) return false;
  auto it = topics_.find(topic->Name);
  return it != topics_.end() && it->second == topic;
}

Result<std::shared_ptr<TopicFeed>> Broker::PatternFeed(const TopicPtr& topic) {
  {
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    auto it = topics_.find(topic->Name);
    if (it == topics_.end() || it->second != topic || deleting_.count(topic->Name) != 0) {
      return Error::New(Sprintf("topic %s was deleted", topic->Name.c_str()));
    }
    // A record nothing was created on, and with no log restored, has nothing
    // stored: it is followed without opening (and so making) its log.
    if (topic->Sequence.load(std::memory_order_acquire) == 0 && writers_.count(topic) == 0) return nullptr;
  }
  // Of this record only: one deleted since the check above is refused, and
  // its name is not registered again.
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic, /*exact=*/true);
  if (!feed) return feed.error();
  if ((*feed)->topic() != topic) return Error::New(Sprintf("topic %s was deleted", topic->Name.c_str()));
  return feed;
}

// --- durable consumers over patterns ------------------------------------

std::shared_ptr<PatternConsumer> Broker::FindPatternConsumer(const std::string& name) {
  platform::PlainLock lock(pattern_consumers_mu_);
  auto it = pattern_consumers_.find(name);
  return it == pattern_consumers_.end() ? nullptr : it->second;
}

std::shared_ptr<PatternConsumer> Broker::RegisterPatternConsumer(const std::string& name,
                                                                 std::shared_ptr<PatternConsumer> consumer) {
  platform::PlainLock lock(pattern_consumers_mu_);
  return pattern_consumers_.emplace(name, std::move(consumer)).first->second;
}

std::shared_ptr<PatternConsumer> Broker::UnregisterPatternConsumer(const std::string& name) {
  platform::PlainLock lock(pattern_consumers_mu_);
  auto it = pattern_consumers_.find(name);
  if (it == pattern_consumers_.end()) return nullptr;
  std::shared_ptr<PatternConsumer> c = std::move(it->second);
  pattern_consumers_.erase(it);
  return c;
}

std::optional<int64_t> Broker::PatternConsumersHold(const std::string& topic) {
  std::vector<std::shared_ptr<PatternConsumer>> all;
  {
    platform::PlainLock lock(pattern_consumers_mu_);
    for (const auto& [name, c] : pattern_consumers_) all.push_back(c);
  }
  std::optional<int64_t> lowest;
  for (const auto& c : all) {
    if (!SubjectMatches(c->Pattern(), topic)) continue;
    std::optional<int64_t> needed = c->firstNeeded(topic);
    if (needed && (!lowest || *needed < *lowest)) lowest = needed;
  }
  return lowest;
}

std::optional<RetentionFloor> Broker::patternFileFloor(const std::string& topic) {
  std::set<std::string> open;
  {
    platform::PlainLock lock(pattern_consumers_mu_);
    for (const auto& [name, c] : pattern_consumers_) open.insert(name);
  }
  platform::PlainLock lock(pattern_files_mu_);
  if (!pattern_files_read_) {
    pattern_files_read_ = true;
    Result<std::vector<platform::fs::DirEntry>> entries = fs_->ReadDir(options_.LogPath);
    if (entries) {
      for (const platform::fs::DirEntry& e : *entries) {
        const std::string& f = e.name;
        if (e.IsDir() || f.size() <= kPatternStatePrefix.size() + kPatternStateSuffix.size() ||
            !f.starts_with(kPatternStatePrefix) || !f.ends_with(kPatternStateSuffix)) {
          continue;
        }
        std::string name = f.substr(kPatternStatePrefix.size(),
                                    f.size() - kPatternStatePrefix.size() - kPatternStateSuffix.size());
        if (!ValidPatternConsumerName(name).ok()) continue;
        Result<std::optional<PatternState>> loaded = LoadPatternState(*fs_, options_.LogPath, name);
        if (!loaded) {
          pattern_files_[name] = std::nullopt;
        } else if (*loaded) {
          pattern_files_[name] = std::move(**loaded);
        }
      }
    }
  }
  std::optional<RetentionFloor> low;
  for (const auto& [name, state] : pattern_files_) {
    if (open.count(name) != 0) continue;
    int64_t floor = 0;
    if (state) {
      if (!SubjectMatches(state->pattern, topic)) continue;
      auto p = state->positions.find(topic);
      floor = p == state->positions.end() ? 1 : p->second.id + 1;
    }
    if (!low || floor < low->id) low = RetentionFloor{floor, "pattern consumer " + name};
  }
  return low;
}

Result<std::optional<PatternState>> Broker::LoadPatternConsumerState(const std::string& name) {
  platform::PlainReadLock files(fs_mu_);
  if (isClosed()) return ErrClosed;
  return LoadPatternState(*fs_, options_.LogPath, name);
}

Error Broker::StorePatternConsumerState(const std::string& name, const PatternState& state) {
  platform::PlainReadLock files(fs_mu_);
  if (isClosed()) return ErrClosed;
  return StorePatternState(*fs_, options_.LogPath, name, state);
}

Result<bool> Broker::RemovePatternConsumerState(const std::string& name) {
  platform::PlainReadLock files(fs_mu_);
  if (isClosed()) return ErrClosed;
  std::string path = platform::fs::Join(options_.LogPath, PatternStateFileName(name));
  Error err = fs_->Remove(path);
  if (!err.ok() && err.Errno() != ENOENT) return err;
  {
    // It holds no topic's retention any more.
    platform::PlainLock lock(pattern_files_mu_);
    pattern_files_.erase(name);
  }
  if (!err.ok()) return false;
  if (Error synced = fs_->SyncDir(options_.LogPath); !synced.ok()) return synced;
  return true;
}

}  // namespace vantor
