/*
 * Builds the view of a consumer from its file, works out how far it lags, and writes a view as
 * JSON. ConsumerFiles turns a directory listing into names and kinds, and InspectConsumer reads
 * the state behind one of them without opening the consumer. Both it and the broker's listing of
 * open offset consumers end in FillLag, which needs the positions filled in first. Nothing here
 * takes a lock or keeps state between calls, so the caller must keep the file system valid.
 */
#include "broker/consumer_views.h"

#include <algorithm>
#include <map>

#include "broker/ack_state.h"
#include "broker/position.h"
#include "platform/escape.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;
namespace fs = platform::fs;

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  // Strictly longer, so a file named just like the suffix does not match and no consumer gets an
  // empty name.
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<std::pair<std::string, AckMode>> ConsumerFiles(const std::vector<fs::DirEntry>& entries) {
  std::map<std::string, AckMode> found;
  for (const fs::DirEntry& e : entries) {
    if (e.type != fs::FileType::Regular) continue;
    std::string_view n = e.name;
    if (endsWith(n, kPositionSuffix)) {
      // If a name has files of both kinds, emplace keeps the one listed first, so a name appears
      // once.
      found.emplace(std::string(n.substr(0, n.size() - kPositionSuffix.size())), AckMode::kOffset);
    } else if (endsWith(n, kAckStateSuffix)) {
      found.emplace(std::string(n.substr(0, n.size() - kAckStateSuffix.size())), AckMode::kExplicit);
    }
  }
  std::vector<std::pair<std::string, AckMode>> out;
  for (auto& [name, kind] : found) {
    // Consumer::open refuses such names, so a file with one is not listed as a consumer.
    if (ValidConsumerName(name).ok()) out.emplace_back(name, kind);
  }
  return out;
}

// Needs Pending, Next and Floor set. With Pending 2, Next 8 and last 10 the lag is 2 + 3 = 5
// messages: those handed out but unsettled, plus those not yet handed out. LagSeconds is the age
// of the message at Floor.
Error FillLag(ConsumerView& view, int64_t last, const CreatedAt& created) {
  AckConsumerInfo& info = view.info;
  info.LagMessages = info.Pending + std::max<int64_t>(0, last - info.Next + 1);
  info.LagSeconds = 0;
  // Leaves before `created`, which may read the log, when nothing lags or no message is stored at
  // Floor yet.
  if (info.LagMessages == 0 || info.Floor > last || !created) return Error();
  Result<Time> t = created(info.Floor);
  if (!t) return t.error();
  if (!t->IsUnset()) {
    // A clock set back could make the age negative; it is then reported as 0.
    info.LagSeconds = std::max(0.0, static_cast<double>(Time::Now().NanosSince(*t)) / 1e9);
  }
  return Error();
}

// An empty optional means the file is gone, which is no error as it may be removed after the
// listing. A file that cannot be read or parsed is an error.
Result<std::optional<ConsumerView>> InspectConsumer(fs::FileSystem& fsys, const std::string& dir,
                                                    const std::string& name, AckMode kind, int64_t first,
                                                    int64_t last, const CreatedAt& created) {
  ConsumerView v;
  v.name = name;
  v.kind = kind;
  if (kind == AckMode::kOffset) {
    Result<std::optional<int64_t>> pos = LoadPosition(fsys, dir, name);
    if (!pos) return pos.error();
    if (!*pos) return std::optional<ConsumerView>();
    v.committed = **pos;
    // Retention may have removed messages below the position; a consumer
    // resumes at the first kept one.
    v.info.Floor = v.info.Next = std::max(v.committed + 1, first);
  } else {
    std::string path = fs::Join(dir, AckStateFileName(name));
    auto damaged = [&](const Error& err) {
      return Error::Wrap(Sprintf("damaged consumer state %s", path.c_str()), err);
    };
    Result<std::optional<std::string>> data = ReadAckStateFile(fsys, path);
    if (!data) return damaged(data.error());
    if (!*data) return std::optional<ConsumerView>();
    Result<LoadedAckState> loaded = ParseAckState(**data, last);
    if (!loaded) return damaged(loaded.error());
    const AckState& s = loaded->state;
    v.info.Next = std::max(s.next, first);
    // With messages pending, the floor comes from them and is not raised to `first`. If retention
    // removed that message, the broker's `created` gives an unset time and LagSeconds stays 0.
    v.info.Floor = s.pending.empty() ? v.info.Next : s.Floor();
    v.info.Pending = static_cast<int64_t>(s.pending.size());
    v.info.Redeliveries = s.redeliveries;
    v.info.DeadLettered = s.dead_lettered;
    v.info.Terminated = s.terminated;
    for (const auto& [id, p] : s.pending) {
      v.pending.push_back(PendingMessage{id, p.deliveries, Time::Unix(0, p.due), p.held, p.reason});
    }
  }
  // Comes last because the lag is computed from the Pending, Next and Floor set above.
  if (Error err = FillLag(v, last, created); !err.ok()) return err;
  return std::optional<ConsumerView>(std::move(v));
}

namespace {

void appendString(std::string& out, std::string_view s) {
  out += '"';
  platform::AppendEscaped(out, s, platform::kJSONString);
  out += '"';
}

}  // namespace

// `committed` is written for offset consumers only, and `pending_messages` for explicit ones only
// when asked for, as an empty array if nothing is pending.
std::string ConsumerViewJSON(const ConsumerView& v, bool with_pending) {
  const AckConsumerInfo& i = v.info;
  auto n = [](auto x) { return std::to_string(x); };
  std::string out = "{\"name\":";
  appendString(out, v.name);
  out += v.kind == AckMode::kOffset ? ",\"kind\":\"offset\"" : ",\"kind\":\"explicit\"";
  if (v.kind == AckMode::kOffset) out += ",\"committed\":" + n(v.committed);
  out += ",\"floor\":" + n(i.Floor) + ",\"next\":" + n(i.Next) + ",\"pending\":" + n(i.Pending) +
         ",\"redeliveries\":" + n(i.Redeliveries) + ",\"dead_lettered\":" + n(i.DeadLettered) +
         ",\"terminated\":" + n(i.Terminated) + ",\"lag_messages\":" + n(i.LagMessages) +
         ",\"lag_seconds\":" + n(i.LagSeconds);
  if (with_pending && v.kind == AckMode::kExplicit) {
    out += ",\"pending_messages\":[";
    for (size_t k = 0; k < v.pending.size(); ++k) {
      const PendingMessage& p = v.pending[k];
      if (k > 0) out += ',';
      out += "{\"id\":" + n(p.ID) + ",\"deliveries\":" + n(p.Deliveries) + ",\"deadline\":";
      appendString(out, p.Deadline.RFC3339());
      out += p.Held ? ",\"held\":true" : ",\"held\":false";
      // Left out when empty, so readers must treat the key as optional.
      if (!p.Reason.empty()) {
        out += ",\"reason\":";
        appendString(out, p.Reason);
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace vantor
