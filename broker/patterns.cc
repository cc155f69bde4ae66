// What the broker does for the readers over patterns: offering each
// committed group to the inboxes of the patterns its topic matches, and
// handing those readers the feeds of the topics they follow.
#include <algorithm>
#include <cerrno>
#include <set>

#include "broker/broker.h"
#include "broker/pattern_ack_state.h"
#include "broker/pattern_state.h"
#include "vantor/subjects.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;

// Cuts the messages into runs of one topic and offers each run whole. Only neighbours are joined:
// topics A A B A give three offers, which keeps the messages in their given order. topics_ is read
// here without taking mu_, which the other lookups in this code hold, so that is left to the
// caller.
void Broker::offerToPatterns(std::span<const Message> messages) {
  size_t start = 0;
  while (start < messages.size()) {
    const std::string& name = messages[start].Topic->Name;
    size_t end = start + 1;
    while (end < messages.size() && messages[end].Topic->Name == name) ++end;
    // Offers carry the broker's own record from topics_, not the messages' Topic pointer, since
    // readers compare records by pointer (see IsCurrentTopic). A run whose topic is not registered
    // is skipped.
    if (auto t = topics_.find(name); t != topics_.end()) {
      patterns_->Offer(t->second, messages.subspan(start, end - start));
    }
    start = end;
  }
}

// A BufferLength of zero or less counts as 1, giving 16; a BufferLength of 100 gives 1600.
size_t Broker::PatternInboxCapacity() const {
  // A pattern reader follows many topics through one inbox, so it holds
  // several channels' worth before it falls back to reading the logs.
  return static_cast<size_t>(std::max<int64_t>(options_.BufferLength, 1)) * 16;
}

// Compares the record and not just the name: a topic deleted and created again has the same name
// but another record, and the old one is no longer current. A closed broker has no current topics.
bool Broker::IsCurrentTopic(const TopicPtr& topic) {
  platform::ReadLock lock(mu_);
  if (closed_ || !topic) return false;
  auto it = topics_.find(topic->Name);
  return it != topics_.end() && it->second == topic;
}

// Gives a null feed, which is not an error, for a topic with nothing stored, so callers must check
// the pointer as well as the result. mu_ is released before feedFor is called, which is why the
// record is checked again on what comes back.
Result<std::shared_ptr<TopicFeed>> Broker::PatternFeed(const TopicPtr& topic) {
  {
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    auto it = topics_.find(topic->Name);
    // A topic still being deleted is treated as already gone, even while its record is registered.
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

// An existing entry is kept, because emplace does not replace. The caller gets whichever consumer
// is registered under the name and must compare it with its own to learn whether it won.
std::shared_ptr<PatternConsumer> Broker::RegisterPatternConsumer(const std::string& name,
                                                                 std::shared_ptr<PatternConsumer> consumer) {
  platform::PlainLock lock(pattern_consumers_mu_);
  return pattern_consumers_.emplace(name, std::move(consumer)).first->second;
}

// The map's reference passes to the caller, so if it is the last one the consumer is destroyed
// after the lock is released, not under it. Null means the name was not registered.
std::shared_ptr<PatternConsumer> Broker::UnregisterPatternConsumer(const std::string& name) {
  platform::PlainLock lock(pattern_consumers_mu_);
  auto it = pattern_consumers_.find(name);
  if (it == pattern_consumers_.end()) return nullptr;
  std::shared_ptr<PatternConsumer> c = std::move(it->second);
  pattern_consumers_.erase(it);
  return c;
}

std::shared_ptr<PatternAckConsumer> Broker::FindPatternAckConsumer(const std::string& name) {
  platform::PlainLock lock(pattern_consumers_mu_);
  auto it = pattern_ack_consumers_.find(name);
  return it == pattern_ack_consumers_.end() ? nullptr : it->second;
}

// As with RegisterPatternConsumer, the first one registered stays and is returned. The two kinds
// live in separate maps, so this does not notice an offset consumer of the same name.
std::shared_ptr<PatternAckConsumer> Broker::RegisterPatternAckConsumer(
    const std::string& name, std::shared_ptr<PatternAckConsumer> consumer) {
  platform::PlainLock lock(pattern_consumers_mu_);
  return pattern_ack_consumers_.emplace(name, std::move(consumer)).first->second;
}

std::shared_ptr<PatternAckConsumer> Broker::UnregisterPatternAckConsumer(const std::string& name) {
  platform::PlainLock lock(pattern_consumers_mu_);
  auto it = pattern_ack_consumers_.find(name);
  if (it == pattern_ack_consumers_.end()) return nullptr;
  std::shared_ptr<PatternAckConsumer> c = std::move(it->second);
  pattern_ack_consumers_.erase(it);
  return c;
}

// Looks among the open consumers first, then for a state file of that kind. The file is not read,
// so a damaged one counts too. An open consumer is found even when the broker is closed; the file
// check gives ErrClosed then.
Result<bool> Broker::HasPatternConsumer(const std::string& name, AckMode kind) {
  const bool offset = kind == AckMode::kOffset;
  if (offset ? FindPatternConsumer(name) != nullptr : FindPatternAckConsumer(name) != nullptr) return true;
  platform::PlainReadLock files(fs_mu_);
  if (isClosed()) return ErrClosed;
  const std::string file = offset ? PatternStateFileName(name) : PatternAckFileName(name);
  return fs_->Lstat(platform::fs::Join(options_.LogPath, file)).has_value();
}

Result<std::optional<std::string>> Broker::ReadPatternAckFile(const std::string& name) {
  platform::PlainReadLock files(fs_mu_);
  if (isClosed()) return ErrClosed;
  return ReadAckStateFile(*fs_, platform::fs::Join(options_.LogPath, PatternAckFileName(name)));
}

// Writes the given contents as the whole file first, then returns a journal on that path, so the
// journal starts from a known state.
Result<std::unique_ptr<AckJournal>> Broker::OpenPatternAckJournal(const std::string& name,
                                                                  const std::string& contents) {
  platform::PlainReadLock files(fs_mu_);
  if (isClosed()) return ErrClosed;
  const std::string path = platform::fs::Join(options_.LogPath, PatternAckFileName(name));
  if (Error err = AckJournal::Replace(*fs_, path, contents); !err.ok()) return err;
  // The journal's writes go through the file layer while the broker is
  // open, as a feed's WhileOpen keeps a topic's.
  std::shared_ptr<DeadLetterTap> tap = log_tap_;
  // The guard holds the tap and not the broker, so the journal may outlive the broker: a null
  // tap->broker then gives ErrClosed. tap->mu stays held across the write and fs_mu_ is taken
  // inside it, an order other code has to keep.
  AckJournal::Guard guard = [tap](const std::function<Error()>& write) -> Error {
    platform::PlainReadLock lock(tap->mu);
    if (tap->broker == nullptr) return ErrClosed;
    return tap->broker->whileFilesOpen(write);
  };
  return std::make_unique<AckJournal>(std::move(guard), *fs_, path);
}

// fn runs with fs_mu_ held shared, so an exclusive holder waits until fn returns, and fn should
// not take fs_mu_ itself. Several such calls may run at once; ordering writes to one file is up to
// the callers.
Error Broker::whileFilesOpen(const std::function<Error()>& fn) {
  platform::PlainReadLock files(fs_mu_);
  if (isClosed()) return ErrClosed;
  return fn();
}

std::string Broker::PatternStatePath(const std::string& file) const {
  return platform::fs::Join(options_.LogPath, file);
}

// The lowest ID that an open offset consumer still needs in the topic, or nothing when none needs
// any: needs of 40 and 12 give 12. The consumers are copied out first so that firstNeeded runs
// without pattern_consumers_mu_.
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

// Gives the lowest ID that the state files of consumers not open here still need in the topic,
// with the consumer's name for messages. Nothing is returned when no such file concerns the topic.
std::optional<RetentionFloor> Broker::patternFileFloor(const std::string& topic) {
  // The files of the consumers open here are theirs to speak for.
  std::set<std::string> open;
  {
    platform::PlainLock lock(pattern_consumers_mu_);
    for (const auto& [name, c] : pattern_consumers_) open.insert(PatternStateFileName(name));
    for (const auto& [name, c] : pattern_ack_consumers_) open.insert(PatternAckFileName(name));
  }
  auto stem = [](const std::string& f, std::string_view suffix) -> std::optional<std::string> {
    // Requires at least one byte between prefix and suffix: ">.orders.pconsumer" gives "orders". A
    // leftover temporary file ends in ".tmp" and so does not match.
    if (f.size() <= kPatternStatePrefix.size() + suffix.size() || !f.starts_with(kPatternStatePrefix) ||
        !f.ends_with(suffix)) {
      return std::nullopt;
    }
    std::string name =
        f.substr(kPatternStatePrefix.size(), f.size() - kPatternStatePrefix.size() - suffix.size());
    if (!ValidPatternConsumerName(name).ok()) return std::nullopt;
    return name;
  };
  platform::PlainLock lock(pattern_files_mu_);
  // The directory is read on the first call; later ones answer from pattern_files_, where
  // RemovePatternConsumerState erases its entries.
  if (!pattern_files_read_) {
    pattern_files_read_ = true;
    Result<std::vector<platform::fs::DirEntry>> entries = fs_->ReadDir(options_.LogPath);
    if (entries) {
      for (const platform::fs::DirEntry& e : *entries) {
        if (e.IsDir()) continue;
        if (std::optional<std::string> name = stem(e.name, kPatternStateSuffix)) {
          Result<std::optional<PatternState>> loaded = LoadPatternState(*fs_, options_.LogPath, *name);
          if (!loaded) {
            // An entry without a state marks a file that could not be read or parsed. It has to be
            // remembered, because below it holds back every topic.
            pattern_files_[e.name] = std::nullopt;
          } else if (*loaded) {
            PatternFile f{(*loaded)->pattern, {}};
            // The committed message itself is no longer needed: a position of 41 gives a floor of
            // 42.
            for (const auto& [t, pos] : (*loaded)->positions) f.floors[t] = pos.id + 1;
            pattern_files_[e.name] = std::move(f);
          }
        } else if (std::optional<std::string> ack = stem(e.name, kPatternAckSuffix)) {
          Result<std::optional<std::string>> data =
              ReadAckStateFile(*fs_, platform::fs::Join(options_.LogPath, e.name));
          Result<LoadedPatternAckState> loaded = data && data->has_value()
                                                     ? ParsePatternAckState(**data)
                                                     : Result<LoadedPatternAckState>(Error::New("unread"));
          // The file went away between the listing and the read, so it holds nothing. A read error
          // is different: it leaves loaded as an error and is recorded below.
          if (data && !data->has_value()) continue;
          if (!loaded) {
            pattern_files_[e.name] = std::nullopt;
          } else {
            PatternFile f{loaded->state.pattern, {}};
            for (const auto& [t, acks] : loaded->state.topics) f.floors[t] = acks.Floor();
            pattern_files_[e.name] = std::move(f);
          }
        }
      }
    }
  }
  std::optional<RetentionFloor> low;
  for (const auto& [file, state] : pattern_files_) {
    if (open.count(file) != 0) continue;
    // 0 stands for a file whose needs are unknown and lies below any ID. A readable file whose
    // pattern matches but which has no entry for the topic needs it from ID 1.
    int64_t floor = 0;
    if (state) {
      if (!SubjectMatches(state->pattern, topic)) continue;
      auto p = state->floors.find(topic);
      floor = p == state->floors.end() ? 1 : p->second;
    }
    // Strictly lower, so on a tie the file met first is the one named.
    if (!low || floor < low->id) {
      std::optional<std::string> name = stem(file, kPatternStateSuffix);
      if (!name) name = stem(file, kPatternAckSuffix);
      low = RetentionFloor{floor, "pattern consumer " + name.value_or(file)};
    }
  }
  return low;
}

Result<std::optional<PatternState>> Broker::LoadPatternConsumerState(const std::string& name) {
  platform::PlainReadLock files(fs_mu_);
  if (isClosed()) return ErrClosed;
  return LoadPatternState(*fs_, options_.LogPath, name);
}

// The state's temporary file is named after the consumer and fs_mu_ is held shared, so two stores
// for one name must be serialised by the caller.
Error Broker::StorePatternConsumerState(const std::string& name, const PatternState& state) {
  platform::PlainReadLock files(fs_mu_);
  if (isClosed()) return ErrClosed;
  return StorePatternState(*fs_, options_.LogPath, name, state);
}

// Removes the files of both kinds, since the name alone does not say which there is. A missing
// file is no error; the result is false when neither existed, and then there is nothing to sync.
Result<bool> Broker::RemovePatternConsumerState(const std::string& name) {
  platform::PlainReadLock files(fs_mu_);
  if (isClosed()) return ErrClosed;
  bool removed = false;
  for (const std::string& file : {PatternStateFileName(name), PatternAckFileName(name)}) {
    Error err = fs_->Remove(platform::fs::Join(options_.LogPath, file));
    if (!err.ok() && err.Errno() != ENOENT) return err;
    removed = removed || err.ok();
    // It holds no topic's retention any more.
    platform::PlainLock lock(pattern_files_mu_);
    pattern_files_.erase(file);
  }
  if (!removed) return false;
  // Makes the removal durable, or the file could be back after a crash.
  if (Error synced = fs_->SyncDir(options_.LogPath); !synced.ok()) return synced;
  return true;
}

}  // namespace vantor
