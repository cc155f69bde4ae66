// Subject hierarchies: topics named with dots, and readers over patterns.
//
// A topic name is split at "." into tokens ("orders.eu.created" has three).
// In a pattern, the token "*" matches exactly one token and ">" (last token
// only) one or more:
//
//   orders.*.created   matches orders.eu.created, not orders.eu.x.created
//   orders.>           matches orders.eu and orders.eu.created, not orders
//
// Every call that takes a topic name keeps meaning that literal topic; only
// the calls here take patterns. A new topic may not have a token that is
// "*" or ">" (Put and Publish refuse it: "invalid topic name ...: a token is
// \"*\" or \">\""); a topic directory of such a name already on disk still
// loads and takes puts.
//
// Readers over a pattern hand out the messages of every matching topic,
// each carrying its topic:
//
//   auto it = vantor::ScanPattern(*broker, "orders.>");
//   while (auto m = (*it)->Next(); m && *m) handle(**m);   // every stored one
//
//   auto sub = vantor::SubscribePattern(*broker, "orders.>", vantor::PatternStart::kNow);
//   auto m = (*sub)->Next(std::chrono::seconds(1));         // live ones
//
// Order: within one topic always ID order. Across topics, a scan merges the
// topics' streams by stored time (ties by topic name, then ID), and never
// breaks a topic's own order to do so: a topic whose stored times go
// backwards is still read in ID order, which may put one of its messages
// after another topic's later-stamped one. A subscription hands out each
// topic's messages in ID order as they come, with no order promised between
// topics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/consumer.h"
#include "vantor/error.h"
#include "vantor/export.h"
#include "vantor/record.h"
#include "vantor/result.h"
#include "vantor/time.h"

namespace vantor {

class Vantor;

// Success when `pattern` is a pattern: tokens that are not empty, ">" only
// as the last token. Otherwise "invalid pattern %q: <reason>".
VANTOR_EXPORT Error ValidPattern(std::string_view pattern);
// True when `topic` (a literal name) matches `pattern`.
VANTOR_EXPORT bool SubjectMatches(std::string_view pattern, std::string_view topic);
// True when a token of `name` is "*" or ">".
VANTOR_EXPORT bool HasWildcardToken(std::string_view name);

// Walks the stored messages of every topic matching a pattern, merged by
// stored time (see the order above). The topics are those that match when
// it is made; it reads each a bounded batch at a time.
//
// Thread-safety: one thread at a time.
class VANTOR_EXPORT PatternIterator {
 public:
  PatternIterator(const PatternIterator&) = delete;
  PatternIterator& operator=(const PatternIterator&) = delete;
  ~PatternIterator();

  // The next message, or nothing once every topic is read to its end. A
  // topic deleted meanwhile drops out (with a warning line).
  Result<std::optional<Message>> Next();

 private:
  friend Result<std::unique_ptr<PatternIterator>> ScanPattern(Vantor&, std::string_view, Time);
  struct Head;
  PatternIterator() = default;
  std::vector<std::unique_ptr<Head>> heads_;
};

// A scan of the topics matching `pattern`, from the first message of each
// stored at or after `from` (the unset time: from each topic's start; a
// message before `from` is skipped by reading it). Errors: the pattern's,
// ErrClosed.
VANTOR_EXPORT Result<std::unique_ptr<PatternIterator>> ScanPattern(Vantor& broker, std::string_view pattern,
                                                                   Time from = Time());
// The first `max` messages of that scan.
VANTOR_EXPORT Result<std::vector<Message>> ReadPattern(Vantor& broker, std::string_view pattern, Time from,
                                                       size_t max);

// Where a pattern subscription starts in the topics that match when it is
// made: kNow, only messages put from then on; kStart, each topic's stored
// messages first. A topic created later that matches joins from its first
// message either way.
enum class PatternStart { kNow, kStart };

// A lossless subscription to every topic matching a pattern. It is fed
// through one inbox of its own, which the broker offers every committed
// group of a matching topic to (matching once per group, through a token
// trie with a cache of results by topic name). It reads a topic from its
// log when it starts behind, and again whenever its inbox was full when a
// group of that topic came, so it never misses a message; catching up, it
// takes the topics behind in turns of one log read each, between turns of
// its inbox. A topic created later that matches joins from its first
// message. A topic deleted meanwhile leaves it with one warning line.
//
// Thread-safety: Next from one thread at a time; Close from any thread.
class VANTOR_EXPORT PatternSubscription {
 public:
  PatternSubscription(const PatternSubscription&) = delete;
  PatternSubscription& operator=(const PatternSubscription&) = delete;
  ~PatternSubscription();

  // The next message of any matching topic, waiting up to `wait`; nothing
  // when the wait runs out or the subscription is closed.
  Result<std::optional<Message>> Next(std::chrono::nanoseconds wait);
  // Ends it: a waiting Next returns nothing soon, and so does every later
  // one.
  void Close();
  // The topics it follows now, by name; from the thread that calls Next.
  std::vector<std::string> Topics() const;

 private:
  friend Result<std::shared_ptr<PatternSubscription>> SubscribePattern(Vantor&, std::string_view,
                                                                       PatternStart);
  struct State;
  explicit PatternSubscription(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Subscribes to every topic matching `pattern`. The broker must outlive the
// subscription's calls. Errors: the pattern's, ErrClosed, and a matching
// topic's SubscribeFrom error.
VANTOR_EXPORT Result<std::shared_ptr<PatternSubscription>> SubscribePattern(
    Vantor& broker, std::string_view pattern, PatternStart start = PatternStart::kNow);

}  // namespace vantor
