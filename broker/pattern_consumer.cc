// Durable consumers over a pattern (see vantor/subjects.h): a PatternReader
// that starts each topic after its committed position, and a state file
// directly in LogPath that holds those positions (broker/pattern_state.h).
#include <utility>

#include "broker/broker.h"
#include "broker/pattern_holder.h"
#include "broker/pattern_reader.h"
#include "broker/pattern_state.h"
#include "platform/escape.h"
#include "platform/log.h"
#include "vantor/subjects.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

std::string quoted(std::string_view s) { return platform::Quoted(s, platform::kQuotedName); }

int64_t unixNanos(const Time& t) { return t.NanosSince(Time::Unix(0, 0)); }

}  // namespace

struct PatternConsumer::State {
  State(Broker& b, std::string p, std::string n)
      : broker(b),
        name(std::move(n)),
        pattern(std::move(p)),
        reader(b, pattern, "pattern consumer " + quoted(name)) {}

  Broker& broker;
  const std::string name;
  const std::string pattern;

  // Serialises Fetch, which the reader belongs to; taken before pos_mu.
  platform::PlainMutex fetch_mu;
  // Read under fetch_mu; Close (by a deletion) from any thread.
  PatternReader reader;

  // Serialises the state file's writes; taken before pos_mu.
  platform::PlainMutex commit_mu;

  // Registered with the broker for retention to ask; lives as long as the
  // consumer does.
  std::shared_ptr<PositionHolder> holder;

  mutable platform::PlainMutex pos_mu;
  std::map<std::string, PatternPosition> committed GUARDED_BY(pos_mu);
  std::map<std::string, int64_t> handed GUARDED_BY(pos_mu);  // the last ID handed out, by topic
  Error removed GUARDED_BY(pos_mu);

  Error RemovedError() {
    platform::PlainLock lock(pos_mu);
    return removed;
  }
};

PatternConsumer::PatternConsumer(std::unique_ptr<State> state) : state_(std::move(state)) {}

PatternConsumer::~PatternConsumer() = default;

const std::string& PatternConsumer::Name() const { return state_->name; }
const std::string& PatternConsumer::Pattern() const { return state_->pattern; }

Result<std::vector<Message>> PatternConsumer::Fetch(size_t max, std::chrono::nanoseconds wait) {
  State& s = *state_;
  platform::PlainLock lock(s.fetch_mu);
  if (Error err = s.RemovedError(); !err.ok()) return err;
  std::vector<Message> out;
  TopicFeed::Clock::time_point deadline = DeadlineAfter(wait);
  while (out.size() < max) {
    // Only the first message is waited for.
    Result<std::optional<Message>> m =
        s.reader.Next(out.empty() ? deadline : TopicFeed::Clock::time_point::min());
    if (!m) {
      if (!out.empty()) break;  // handed out now; the error comes again
      return m.error();
    }
    if (!*m) break;
    out.push_back(std::move(**m));
  }
  if (!out.empty()) {
    platform::PlainLock pos(s.pos_mu);
    for (const Message& m : out) s.handed[m.Topic->Name] = m.ID;
  }
  return out;
}

Error PatternConsumer::Commit(const std::vector<Message>& messages) {
  State& s = *state_;
  auto fail = [&](const Error& err) {
    return Error::Wrap(Sprintf("error committing pattern consumer %s", s.name.c_str()), err);
  };
  platform::PlainLock commit(s.commit_mu);
  PatternState snapshot;
  {
    platform::PlainLock lock(s.pos_mu);
    if (!s.removed.ok()) return s.removed;
    bool changed = false;
    // Checked whole before anything moves.
    for (const Message& m : messages) {
      const std::string name = m.Topic ? m.Topic->Name : std::string();
      auto h = s.handed.find(name);
      if (h == s.handed.end() || m.ID < 1 || m.ID > h->second) {
        return fail(Error::New(Sprintf("message %s#%lld was not handed out by this consumer",
                                       quoted(name).c_str(), static_cast<long long>(m.ID))));
      }
    }
    for (const Message& m : messages) {
      PatternPosition& p = s.committed[m.Topic->Name];
      if (m.ID <= p.id) continue;
      p = PatternPosition{m.ID, unixNanos(m.Created)};
      changed = true;
    }
    if (!changed) return Error();
    snapshot.pattern = s.pattern;
    snapshot.positions = s.committed;
  }
  if (Error err = s.broker.StorePatternConsumerState(s.name, snapshot); !err.ok()) return fail(err);
  return Error();
}

std::map<std::string, int64_t> PatternConsumer::Committed() const {
  platform::PlainLock lock(state_->pos_mu);
  std::map<std::string, int64_t> out;
  for (const auto& [name, p] : state_->committed) out.emplace(name, p.id);
  return out;
}

void PatternConsumer::remove(const Error& why) {
  {
    platform::PlainLock lock(state_->pos_mu);
    state_->removed = why;
  }
  // Wakes a waiting Fetch; its reader gives nothing more.
  state_->reader.Close();
}

std::optional<int64_t> PatternConsumer::firstNeeded(const std::string& topic) const {
  platform::PlainLock lock(state_->pos_mu);
  if (!state_->removed.ok()) return std::nullopt;
  auto it = state_->committed.find(topic);
  return it == state_->committed.end() ? 1 : it->second.id + 1;
}

Result<std::shared_ptr<PatternConsumer>> OpenPatternConsumer(Vantor& vantor, std::string_view pattern,
                                                             const std::string& name,
                                                             const ConsumerOptions& options) {
  if (Error err = ValidPattern(pattern); !err.ok()) return err;
  if (Error err = ValidPatternConsumerName(name); !err.ok()) {
    return Error::Wrap("invalid consumer name " + quoted(name), err);
  }
  if (options.Ack == AckMode::kExplicit) {
    return Error::New(Sprintf("pattern consumer %s: the acknowledging kind opens with OpenPatternAckConsumer",
                              quoted(name).c_str()));
  }
  Broker& b = BrokerOf(vantor);
  platform::PlainLock opening(b.PatternOpenMutex());
  auto mismatch = [&](const std::string& has) {
    return Error::New(Sprintf("pattern consumer %s follows %s, not %s", quoted(name).c_str(),
                              quoted(has).c_str(), quoted(pattern).c_str()));
  };
  if (std::shared_ptr<PatternConsumer> open = b.FindPatternConsumer(name)) {
    if (open->Pattern() != pattern) return mismatch(open->Pattern());
    return open;
  }

  Result<bool> acking = b.HasPatternConsumer(name, AckMode::kExplicit);
  if (!acking) return acking.error();
  if (*acking)
    return Error::New(Sprintf("pattern consumer %s is of the acknowledging kind", quoted(name).c_str()));

  Result<std::optional<PatternState>> loaded = b.LoadPatternConsumerState(name);
  PatternState state;
  if (!loaded) {
    if (loaded.error() == ErrClosed || !options.StartAtFirstIfDamaged ||
        loaded.error().Text().find("damaged") == std::string::npos) {
      return loaded.error();
    }
    platform::log::Warnf("%s; pattern consumer %s starts at the first kept message of each topic",
                         loaded.error().Text().c_str(), quoted(name).c_str());
  } else if (*loaded) {
    state = std::move(**loaded);
    if (state.pattern != pattern) return mismatch(state.pattern);
  }
  state.pattern = std::string(pattern);

  // A position whose topic is gone, or was deleted and made again since (its
  // log ends before the position, or holds another message at that ID), is
  // dropped: that topic is read from its first kept message.
  std::map<std::string, TopicPtr> topics;
  for (const TopicPtr& t : b.Topics()) topics.emplace(t->Name, t);
  for (auto it = state.positions.begin(); it != state.positions.end();) {
    const auto& [topic, pos] = *it;
    const char* why = nullptr;
    auto t = topics.find(topic);
    if (t == topics.end()) {
      why = "the topic is gone";
    } else {
      Result<std::shared_ptr<TopicFeed>> feed = b.PatternFeed(t->second);
      if (!feed) return feed.error();
      Result<TopicFeed::Bounds> bounds =
          *feed ? (*feed)->GetBounds() : Result<TopicFeed::Bounds>(TopicFeed::Bounds{});
      if (!bounds) return bounds.error();
      if (pos.id > bounds->last) {
        why = "the topic ends before it";
      } else if (pos.id >= bounds->first) {
        Result<std::vector<Message>> at = (*feed)->Read(pos.id, 1);
        if (!at) return at.error();
        if (at->empty() || at->front().ID != pos.id || unixNanos(at->front().Created) != pos.created) {
          why = "the topic holds another message there";
        }
      }
    }
    if (why == nullptr) {
      ++it;
      continue;
    }
    platform::log::Warnf(
        "pattern consumer %s drops its position %lld in %s (%s) and reads that topic from its "
        "first kept message",
        quoted(name).c_str(), static_cast<long long>(pos.id), quoted(topic).c_str(), why);
    it = state.positions.erase(it);
  }

  auto s = std::make_unique<PatternConsumer::State>(b, std::string(pattern), name);
  PatternConsumer::State* raw = s.get();
  {
    platform::PlainLock lock(raw->pos_mu);
    raw->committed = state.positions;
    for (const auto& [topic, pos] : state.positions) raw->handed[topic] = pos.id;
  }
  std::shared_ptr<PatternConsumer> c(new PatternConsumer(std::move(s)));
  {
    platform::PlainLock lock(raw->fetch_mu);
    // A topic that leaves takes its position with it (the next commit
    // writes the state without it).
    raw->reader.on_drop = [raw](const std::string& topic) {
      platform::PlainLock pos(raw->pos_mu);
      raw->committed.erase(topic);
      raw->handed.erase(topic);
    };
    const std::map<std::string, PatternPosition> positions = state.positions;
    Error err = raw->reader.Start([&positions](const TopicPtr& t, const TopicFeed::Bounds& bounds) {
      auto p = positions.find(t->Name);
      return p == positions.end() ? bounds.first : p->second.id + 1;
    });
    if (!err.ok()) return err;
  }
  // The holder goes in before the name: once the name is registered,
  // retention no longer reads the consumer's state file but asks the holder,
  // so there must be no moment with neither. Another open of the same name
  // that registered first wins; this one is dropped unasked, and its holder
  // with it.
  raw->holder = PatternConsumerHolder::For(name, c);
  b.AddPositionHolder(raw->holder);
  std::shared_ptr<PatternConsumer> registered = b.RegisterPatternConsumer(name, c);
  if (b.TEST_after_pattern_register) b.TEST_after_pattern_register(name);
  return registered;
}

Error DeletePatternConsumer(Vantor& vantor, const std::string& name) {
  auto fail = [&](const Error& err) {
    return Error::Wrap(Sprintf("error deleting pattern consumer %s", quoted(name).c_str()), err);
  };
  if (Error err = ValidPatternConsumerName(name); !err.ok()) return fail(err);
  Broker& b = BrokerOf(vantor);
  platform::PlainLock opening(b.PatternOpenMutex());
  const Error gone = Error::New(Sprintf("pattern consumer %s was deleted", quoted(name).c_str()));
  std::shared_ptr<PatternConsumer> open = b.UnregisterPatternConsumer(name);
  if (open) open->remove(gone);
  std::shared_ptr<PatternAckConsumer> acking = b.UnregisterPatternAckConsumer(name);
  if (acking) acking->remove(gone);
  Result<bool> removed = b.RemovePatternConsumerState(name);
  if (!removed) return fail(removed.error());
  if (!*removed && !open && !acking) return fail(Error::New("no such consumer"));
  return Error();
}

}  // namespace vantor
