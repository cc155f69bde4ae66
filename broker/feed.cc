#include "broker/feed.h"

#include <algorithm>
#include <utility>

#include "broker/message_record.h"
#include "platform/log.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;

TopicFeed::Clock::time_point DeadlineAfter(std::chrono::nanoseconds wait) {
  using Clock = TopicFeed::Clock;
  Clock::time_point now = Clock::now();
  if (wait <= std::chrono::nanoseconds::zero()) return now;
  // Waits beyond a century are taken as a century: condition variables do
  // not cope with deadlines near the clock's end.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  return now + std::chrono::duration_cast<Clock::duration>(std::min(wait, kLongest));
}

TopicFeed::TopicFeed(TopicPtr topic, platform::metrics::Counter* skipped)
    : topic_(std::move(topic)),
      closed_error_(Error::New(Sprintf("topic %s has no log", topic_->Name.c_str()))),
      skipped_(skipped) {}

void TopicFeed::SetLog(std::shared_ptr<seglog::Log> log) {
  platform::PlainLock lock(log_mu_);
  if (log_detached_) return;
  if (log) dir_ = log->Path();
  log_ = std::move(log);
}

void TopicFeed::SetLogIfNone(std::shared_ptr<seglog::Log> log) {
  platform::PlainLock lock(log_mu_);
  if (log_detached_ || log_) return;
  if (log) dir_ = log->Path();
  log_ = std::move(log);
}

void TopicFeed::ReplaceLog(std::shared_ptr<seglog::Log> log) {
  platform::PlainLock lock(log_mu_);
  if (log_detached_ || !log_) return;
  if (log) dir_ = log->Path();
  log_ = std::move(log);
}

void TopicFeed::SetReopen(Reopen reopen) {
  platform::PlainLock lock(log_mu_);
  reopen_ = std::move(reopen);
}

void TopicFeed::ReleaseLog() {
  std::shared_ptr<seglog::Log> log;
  {
    platform::PlainLock lock(log_mu_);
    log = std::move(log_);
  }
  // Closed here, outside the lock, unless a read in flight (or the writer)
  // still holds it.
}

std::shared_ptr<seglog::Log> TopicFeed::Log() {
  platform::PlainLock lock(log_mu_);
  return log_;
}

Result<std::shared_ptr<seglog::Log>> TopicFeed::Pin() {
  platform::PlainReadLock lock(mu_);
  return pinned();
}

Result<std::shared_ptr<seglog::Log>> TopicFeed::pinned() {
  if (detached_) return closed_error_;
  Reopen reopen;
  {
    platform::PlainLock lock(log_mu_);
    if (log_) return log_;
    // Only a log that was set and then released is opened again.
    if (!reopen_ || dir_.empty()) return closed_error_;
    reopen = reopen_;
  }
  return reopen(shared_from_this());
}

std::string TopicFeed::Dir() {
  platform::PlainLock lock(log_mu_);
  return dir_;
}

Result<TopicFeed::Bounds> TopicFeed::GetBounds() {
  platform::PlainReadLock lock(mu_);
  Result<std::shared_ptr<seglog::Log>> pin = pinned();
  if (!pin) return pin.error();
  seglog::Log& log = **pin;
  Result<uint64_t> first = log.FirstIndex();
  if (!first) return first.error();
  Result<uint64_t> last = log.LastIndex();
  if (!last) return last.error();
  // FirstIndex is 0 for a log that never held an entry.
  Bounds b;
  b.last = static_cast<int64_t>(*last);
  b.first = *first == 0 ? b.last + 1 : static_cast<int64_t>(*first);
  return b;
}

Result<std::vector<Message>> TopicFeed::Read(int64_t from, size_t max) {
  platform::PlainReadLock lock(mu_);
  Result<std::shared_ptr<seglog::Log>> pin = pinned();
  if (!pin) return pin.error();
  seglog::Log& log = **pin;
  std::vector<Message> out;
  const size_t expected = expectedCount(log, from, max);
  if (expected == 0) return out;
  out.reserve(expected);
  // The messages are decoded straight from the log's buffers, and their
  // payloads made in blocks they share.
  PayloadBlock payloads(std::min(expected, kPayloadsPerBlock));
  Error err = walk(log, from, max, [&](uint64_t index, std::string_view entry, bool&) -> Error {
    Message& m = out.emplace_back();
    Error e = load(log, index, entry, payloads, &m);
    if (!e.ok()) out.pop_back();
    return e;
  });
  if (!err.ok()) return err;
  return out;
}

Result<size_t> TopicFeed::Visit(int64_t from, size_t max, const MessageVisitor& visit) {
  platform::PlainReadLock lock(mu_);
  Result<std::shared_ptr<seglog::Log>> pin = pinned();
  if (!pin) return pin.error();
  seglog::Log& log = **pin;
  size_t visited = 0;
  RecordView scratch;
  Error err = walk(log, from, max, [&](uint64_t index, std::string_view entry, bool& stop) -> Error {
    if (Error e = LoadRecordView(entry, &scratch); !e.ok()) return decodeError(log, index, e);
    if (Error e = idCheck(log, index, scratch.view.ID); !e.ok()) return e;
    ++visited;
    stop = !visit(scratch.view);
    return Error();
  });
  if (!err.ok()) return err;
  return visited;
}

size_t TopicFeed::expectedCount(seglog::Log& log, int64_t from, size_t max) {
  if (max == 0) return 0;
  uint64_t first = *log.FirstIndex();
  uint64_t last = *log.LastIndex();
  uint64_t i = std::max<uint64_t>(from < 1 ? 1 : static_cast<uint64_t>(from), first);
  if (i > last) return 0;
  return static_cast<size_t>(std::min<uint64_t>(max, last - i + 1));
}

Error TopicFeed::walk(seglog::Log& log, int64_t from, size_t max, EntryTaker take) {
  if (max == 0) return Error();
  uint64_t first = *log.FirstIndex();
  uint64_t last = *log.LastIndex();
  uint64_t i = std::max<uint64_t>(from < 1 ? 1 : static_cast<uint64_t>(from), first);
  size_t taken = 0;
  bool stop = false;
  Error failed;  // the taker's error
  while (!stop && taken < max && i <= last) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(max - taken, last - i + 1));
    const size_t before = taken;
    Error err = log.VisitRange(i, want, kReadRangeBytes, [&](uint64_t index, std::string_view entry) {
      failed = take(index, entry, stop);
      if (!failed.ok()) return false;
      ++taken;
      return !stop;
    });
    i += taken - before;
    if (!failed.ok()) return failed;
    if (err.Is(seglog::ErrNotFound) && taken == before) {
      // Retention may have removed the entries since the bounds were read:
      // go on from the first kept one, but never leave a gap inside what is
      // read, so that a caller sees every skip at the front of a read.
      uint64_t now_first = *log.FirstIndex();
      if (i < now_first) {
        if (taken > 0) break;
        i = now_first;
        continue;
      }
    }
    // A failed run gave the entries before the one it stopped at; from
    // there entry by entry, to name the entry that fails.
    if (!err.ok()) return walkEach(log, i, max - taken, last, taken > 0, take);
  }
  return Error();
}

Error WithEntryPlace(seglog::Log& log, const std::string& topic, uint64_t index, const Error& err) {
  Result<seglog::Log::Place> place = log.Locate(index);
  if (!place) {
    return Error::Wrap(Sprintf("topic %s, entry %llu", topic.c_str(), static_cast<unsigned long long>(index)),
                       err);
  }
  return Error::Wrap(
      Sprintf("topic %s, segment file %s, offset %lld, entry %llu", topic.c_str(), place->segment.c_str(),
              static_cast<long long>(place->offset), static_cast<unsigned long long>(index)),
      err);
}

Error TopicFeed::load(seglog::Log& log, uint64_t index, std::string_view entry, PayloadBlock& payloads,
                      Message* out) const {
  if (Error err = LoadMessageInto(entry, topic_, payloads, out); !err.ok())
    return decodeError(log, index, err);
  return idCheck(log, index, out->ID);
}

Error TopicFeed::idCheck(seglog::Log& log, uint64_t index, int64_t id) const {
  // Entry i holds message i. One that holds another ID is damaged: handed
  // out, a consumer would get the same message again and again, or never
  // get past it.
  if (static_cast<uint64_t>(id) == index) return Error();
  return decodeError(log, index,
                     Error::Wrap(Sprintf("the record holds message ID %lld", static_cast<long long>(id)),
                                 seglog::ErrCorrupt));
}

Error TopicFeed::decodeError(seglog::Log& log, uint64_t index, const Error& err) const {
  return Error::Wrap(Sprintf("error decoding message %llu of %s", static_cast<unsigned long long>(index),
                             topic_->Name.c_str()),
                     WithEntryPlace(log, topic_->Name, index, err));
}

Error TopicFeed::walkEach(seglog::Log& log, uint64_t i, size_t max, uint64_t last, bool took,
                          EntryTaker take) {
  bool stop = false;
  for (size_t taken = 0; !stop && taken < max && i <= last;) {
    Result<std::string> entry = log.Read(i);
    if (!entry) {
      uint64_t now_first = *log.FirstIndex();
      if (entry.error().Is(seglog::ErrNotFound) && i < now_first) {
        if (took || taken > 0) break;
        i = now_first;
        continue;
      }
      return Error::Wrap(Sprintf("error reading message %llu of %s", static_cast<unsigned long long>(i),
                                 topic_->Name.c_str()),
                         entry.error());
    }
    if (Error err = take(i, *entry, stop); !err.ok()) return err;
    ++taken;
    ++i;
  }
  return Error();
}

Error TopicFeed::WhileOpen(const std::function<Error()>& fn) {
  platform::PlainReadLock lock(mu_);
  // Open means a log was set and Close has not run; a released log counts
  // as open, as nothing of the file layer went away with it.
  if (detached_ || Dir().empty()) return closed_error_;
  return fn();
}

void TopicFeed::ReportSkip(std::string_view who, int64_t from, int64_t to) {
  if (to <= from) return;
  platform::log::Warnf("%.*s of %s skipped messages %lld to %lld, removed by retention",
                       static_cast<int>(who.size()), who.data(), topic_->Name.c_str(),
                       static_cast<long long>(from), static_cast<long long>(to - 1));
  platform::PlainReadLock lock(mu_);
  if (skipped_ != nullptr) skipped_->Add(static_cast<double>(to - from));
}

void TopicFeed::Notify() {
  {
    platform::PlainLock lock(signal_mu_);
    ++version_;
  }
  signal_cv_.NotifyAll();
}

uint64_t TopicFeed::Version() {
  platform::PlainLock lock(signal_mu_);
  return version_;
}

bool TopicFeed::WaitChanged(uint64_t seen, Clock::time_point deadline) {
  platform::PlainLock lock(signal_mu_);
  while (version_ == seen && !closed_) {
    if (!signal_cv_.WaitUntil(signal_mu_, deadline)) break;
  }
  return version_ != seen && !closed_;
}

void TopicFeed::Close(Error err) {
  {
    platform::PlainWriteLock lock(mu_);
    if (detached_) return;
    detached_ = true;
    closed_error_ = std::move(err);
    skipped_ = nullptr;
    platform::PlainLock log_lock(log_mu_);
    log_detached_ = true;
    log_.reset();
    reopen_ = nullptr;
  }
  {
    platform::PlainLock lock(signal_mu_);
    closed_ = true;
  }
  signal_cv_.NotifyAll();
}

void TopicFeed::End(Error err) {
  {
    // Set first, so that a reader woken by the close sees it.
    platform::PlainLock lock(signal_mu_);
    if (closed_) return;
    end_error_ = err;
  }
  Close(std::move(err));
}

bool TopicFeed::Closed() {
  platform::PlainLock lock(signal_mu_);
  return closed_;
}

void TopicFeed::Ending(Error err) {
  platform::PlainLock lock(signal_mu_);
  if (!closed_) end_error_ = std::move(err);
}

Error TopicFeed::EndError() {
  platform::PlainLock lock(signal_mu_);
  return end_error_;
}

}  // namespace vantor
