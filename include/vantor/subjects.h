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

#include "vantor/ack_consumer.h"
#include "vantor/consumer.h"
#include "vantor/error.h"
#include "vantor/export.h"
#include "vantor/record.h"
#include "vantor/result.h"
#include "vantor/time.h"

namespace vantor {

class Vantor;
class PatternConsumerHolder;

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
  // Where it stands: the last ID handed out (or passed over at its start)
  // in each topic it follows now, by name; from the thread that calls Next.
  // SubscribePatternAfter goes on from there.
  std::map<std::string, int64_t> Positions() const;

 private:
  friend Result<std::shared_ptr<PatternSubscription>> SubscribePattern(Vantor&, std::string_view,
                                                                       PatternStart);
  friend Result<std::shared_ptr<PatternSubscription>> SubscribePatternAfter(
      Vantor&, std::string_view, const std::map<std::string, int64_t>&);
  struct State;
  explicit PatternSubscription(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Subscribes to every topic matching `pattern`. The broker must outlive the
// subscription's calls. Errors: the pattern's, ErrClosed, and a matching
// topic's SubscribeFrom error.
VANTOR_EXPORT Result<std::shared_ptr<PatternSubscription>> SubscribePattern(
    Vantor& broker, std::string_view pattern, PatternStart start = PatternStart::kNow);
// Subscribes to every topic matching `pattern`, each topic named in
// `after` from the message after the ID given there (a subscription's
// Positions), every other one from its first kept message: how a reader
// that was cut off resumes, at least once.
VANTOR_EXPORT Result<std::shared_ptr<PatternSubscription>> SubscribePatternAfter(
    Vantor& broker, std::string_view pattern, const std::map<std::string, int64_t>& after);

// A durable consumer over a pattern, of the offset kind: it hands out the
// messages of every topic matching its pattern, and commits a position per
// topic, so that after a restart it resumes in each topic right after what
// was committed there. Delivery is at-least-once; within one process each
// message is handed out once. A topic that matches and has no committed
// position is read from its first kept message, a topic created later from
// its first message; a deleted topic leaves it with one warning line, and
// its position with the next commit. Every message carries its topic.
//
//   auto c = vantor::OpenPatternConsumer(*broker, "orders.>", "billing");
//   auto batch = (*c)->Fetch(100, std::chrono::seconds(1));
//   for (const vantor::Message& m : *batch) handle(m);
//   (*c)->Commit(*batch);
//
// Its state is one file directly in LogPath, ">.<name>.pconsumer" (no topic
// can have that name, and the restore takes only directories), replaced at
// each commit; doc/format.md gives its format. A state written by a
// consumer of another pattern is refused. A position whose topic was
// deleted and made again while the consumer was closed is dropped with a
// warning line (found by the stored time of the committed message).
//
// Retention that spares unread work (RetentionMode::kSpareUnread and
// kWorkQueue) keeps, in every topic the pattern matches, the messages after
// the committed position there (all of a topic with none), whether the
// consumer is open or known only from its state file; a warning and the
// metric of a HardMaxBytes that wins name it "pattern consumer <name>". A
// state file that does not load holds every topic until the consumer is
// opened or deleted.
//
// Thread-safety: every call from any thread; Fetch calls are serialised.
class VANTOR_EXPORT PatternConsumer {
 public:
  PatternConsumer(const PatternConsumer&) = delete;
  PatternConsumer& operator=(const PatternConsumer&) = delete;
  ~PatternConsumer();

  // Up to `max` messages not handed out yet, waiting up to `wait` for the
  // first: each topic's in ID order, no order promised between topics.
  // Empty when the wait runs out or the broker is closed. Errors: "pattern
  // consumer <name> was deleted", a topic's read errors.
  Result<std::vector<Message>> Fetch(size_t max, std::chrono::nanoseconds wait);
  // Commits, for each topic among `messages`, the position up to the
  // highest of its IDs there, with one write and one sync (none when no
  // position moves; positions never go back). Refused whole: a message this
  // consumer has not handed out. Errors: the state file's write errors
  // ("error committing pattern consumer <name>: ..."), the deletion.
  Error Commit(const std::vector<Message>& messages);
  // The committed position (last committed ID) in each topic, by name.
  std::map<std::string, int64_t> Committed() const;
  const std::string& Name() const;
  const std::string& Pattern() const;

 private:
  friend class Broker;
  friend class PatternConsumerHolder;
  friend Result<std::shared_ptr<PatternConsumer>> OpenPatternConsumer(Vantor&, std::string_view,
                                                                      const std::string&,
                                                                      const ConsumerOptions&);
  friend Error DeletePatternConsumer(Vantor&, const std::string&);
  struct State;
  explicit PatternConsumer(std::unique_ptr<State> state);
  // Ends it: later calls fail with `why`, a waiting Fetch wakes.
  void remove(const Error& why);
  // The first ID of `topic` it still needs; nothing once removed.
  std::optional<int64_t> firstNeeded(const std::string& topic) const;

  std::unique_ptr<State> state_;
};

// The pattern consumer `name` over `pattern`, resuming from its state file;
// the same object for the same name while the broker is open. Refused: an
// invalid pattern; a name Vantor::Consumer refuses, or longer than 239
// bytes ("invalid consumer name ..."); the acknowledging kind (options.Ack
// kExplicit: OpenPatternAckConsumer opens it); a name the acknowledging
// kind has ("pattern consumer <name> is of the acknowledging kind"); a
// state file of another
// pattern ("pattern consumer <name> follows <p>, not <pattern>"); a damaged
// state file ("damaged pattern consumer state <path>: ..."), unless
// options.StartAtFirstIfDamaged, which starts afresh with a warning
// line; ErrClosed.
VANTOR_EXPORT Result<std::shared_ptr<PatternConsumer>> OpenPatternConsumer(
    Vantor& broker, std::string_view pattern, const std::string& name, const ConsumerOptions& options = {});
// A durable consumer over a pattern, of the acknowledging kind: a work
// queue over every topic matching its pattern, in which each message is
// acknowledged on its own, as with Vantor::AckConsumer (vantor/ack_consumer.h,
// whose rules it follows): each fetched message is a delivery with a number
// and a deadline; until acknowledged it is pending and goes again, as the
// next delivery, once its deadline passes (AckWait) or a nak's delay ends;
// an answer to a delivery that is no longer current is refused with
// ErrStaleAck; after MaxDeliver deliveries a message is terminated, or
// moved to the DeadLetter topic when the options name one (which the
// pattern may not match); MaxAckPending bounds the pending messages of all
// its topics together. Every change is on disk before the call that made
// it returns; calls of many threads share one write and one sync.
//
//   vantor::ConsumerOptions o;
//   o.AckWait = std::chrono::seconds(30);
//   auto c = vantor::OpenPatternAckConsumer(*broker, "orders.>", "billing", o);
//   auto batch = (*c)->Fetch(100, std::chrono::seconds(1));
//   for (const vantor::Delivery& d : *batch) (*c)->Ack(d);   // d.Message.Topic names the topic
//
// Fetch hands out redeliveries first (each topic's oldest first), then new
// messages: each topic's in ID order, no order promised between topics. A
// topic that matches is read from its first kept message, a topic created
// later from its first message; a deleted topic leaves it with one warning
// line, its pending messages with it. Its state is one file directly in
// LogPath, ">.<name>.packq" (doc/format.md gives its format), holding each
// topic's state in the form of an acknowledging consumer's state file. A
// topic's state that its log cannot hold any more (the topic ends before
// it: deleted and made again while the consumer was closed) is dropped with
// a warning line. Retention that spares unread work keeps each topic from
// its lowest unacknowledged message.
//
// Thread-safety: every call from any thread; Fetch calls are serialised.
class VANTOR_EXPORT PatternAckConsumer {
 public:
  PatternAckConsumer(const PatternAckConsumer&) = delete;
  PatternAckConsumer& operator=(const PatternAckConsumer&) = delete;
  ~PatternAckConsumer();

  // Up to `max` deliveries, waiting up to `wait` for the first. Empty when
  // the wait runs out or the broker is closed. Errors: "pattern consumer
  // <name> was deleted", a failed write (every later call fails then), a
  // topic's read errors.
  Result<std::vector<Delivery>> Fetch(size_t max, std::chrono::nanoseconds wait);
  // The answers, by the delivery or by topic, ID and delivery number (0:
  // whichever delivery is current), with the single-topic consumer's
  // meaning and errors.
  Error Ack(const Delivery& d);
  Error Ack(const std::string& topic, int64_t id, uint32_t delivery = 0);
  Error Nak(const Delivery& d, std::chrono::nanoseconds delay = {}, std::string reason = {});
  Error Nak(const std::string& topic, int64_t id, uint32_t delivery, std::chrono::nanoseconds delay = {},
            std::string reason = {});
  Error InProgress(const Delivery& d);
  Error InProgress(const std::string& topic, int64_t id, uint32_t delivery = 0);
  Error Term(const Delivery& d, bool to_dead_letter = false);
  Error Term(const std::string& topic, int64_t id, uint32_t delivery = 0, bool to_dead_letter = false);
  // The pending messages of each topic, in ID order.
  std::map<std::string, std::vector<PendingMessage>> Pending() const;
  const std::string& Name() const;
  const std::string& Pattern() const;

 private:
  friend class Broker;
  friend class PatternConsumerHolder;
  friend Result<std::shared_ptr<PatternAckConsumer>> OpenPatternAckConsumer(Vantor&, std::string_view,
                                                                            const std::string&,
                                                                            const ConsumerOptions&);
  friend Error DeletePatternConsumer(Vantor&, const std::string&);
  struct State;
  explicit PatternAckConsumer(std::shared_ptr<State> state);
  // Ends it: later calls fail with `why`, a waiting Fetch wakes.
  void remove(const Error& why);
  // The broker's Close: its state file closes; later writes fail.
  void end(const Error& why);
  // The first ID of `topic` it still needs (the lowest unacknowledged);
  // nothing once removed.
  std::optional<int64_t> firstNeeded(const std::string& topic) const;

  std::shared_ptr<State> state_;
};

// The acknowledging pattern consumer `name` over `pattern`, resuming from
// its state file; the same object for the same name while the broker is
// open. Refused as OpenPatternConsumer refuses, and: a name the offset kind
// has ("pattern consumer <name> is of the offset kind"), a non-positive
// AckWait, a dead-letter topic that is not a valid name or that the pattern
// matches; a damaged state file ("damaged pattern consumer state <path>:
// ..."), unless options.StartAtFirstIfDamaged.
VANTOR_EXPORT Result<std::shared_ptr<PatternAckConsumer>> OpenPatternAckConsumer(
    Vantor& broker, std::string_view pattern, const std::string& name, const ConsumerOptions& options = {});

// Removes the pattern consumer `name`, of either kind, and its state file;
// its later calls fail with "pattern consumer <name> was deleted". Errors: "no such
// consumer", the name's, the file system's, ErrClosed.
VANTOR_EXPORT Error DeletePatternConsumer(Vantor& broker, const std::string& name);

}  // namespace vantor
