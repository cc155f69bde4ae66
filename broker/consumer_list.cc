// Listing a topic's consumers: the open ones as they are, the others from
// their files.
#include <algorithm>
#include <map>
#include <utility>

#include "broker/ack_state.h"
#include "broker/broker.h"
#include "broker/consumer_views.h"
#include "broker/position.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;
namespace fs = platform::fs;

// Works in three steps: copy the open consumers under mu_, list the directory's consumer files
// under fs_mu_, then build one view per name. A null `only` lists every name; an `only` that
// matches nothing gives an empty vector, not an error. One consumer whose state cannot be read
// fails the whole call.
Result<std::vector<ConsumerView>> Broker::ConsumerViews(const TopicPtr& topic, const std::string* only,
                                                        bool with_pending) {
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  const std::string tname = (*feed)->topic()->Name;
  std::map<std::string, std::shared_ptr<vantor::Consumer>> offsets;
  std::map<std::string, std::shared_ptr<vantor::AckConsumer>> acks;
  {
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    // The feed was looked up before this lock, so the topic may have been deleted, or deleted and
    // made again, in between. Comparing the feed pointers catches the second case too.
    auto r = readers_.find((*feed)->topic());
    if (r == readers_.end() || r->second.feed != *feed) {
      return Error::New(Sprintf("topic %s was deleted", tname.c_str()));
    }
    // The copied maps share ownership, so the consumers stay alive after mu_ is released and the
    // slow reads below do not hold up the broker.
    offsets = r->second.consumers;
    acks = r->second.ack_consumers;
  }
  std::string dir = (*feed)->Dir();
  std::vector<std::pair<std::string, AckMode>> files;
  // Held to the end of the function: Close takes fs_mu_ exclusively before it replaces fs_, so fs_
  // stays usable for the reads below. Close sets closed_ before that, hence the second check.
  // Close takes mu_ while it holds fs_mu_, so this lock must not be taken inside mu_.
  platform::PlainReadLock files_lock(fs_mu_);
  if (isClosed()) return ErrClosed;
  Error err = (*feed)->WhileOpen([&]() -> Error {
    Result<std::vector<fs::DirEntry>> entries = fs_->ReadDir(dir);
    if (!entries) return entries.error();
    files = ConsumerFiles(*entries);
    return Error();
  });
  if (!err.ok()) return err;
  // Every name once: an open consumer as it is, a file only when the
  // broker has no consumer of that name open.
  std::map<std::string, AckMode> names;
  for (const auto& [name, kind] : files) names.emplace(name, kind);
  // Assignment overrides the kind found from a file, where emplace would keep it. It also adds
  // consumers that have not committed yet and so have no file.
  for (const auto& [name, c] : offsets) names[name] = AckMode::kOffset;
  for (const auto& [name, c] : acks) names[name] = AckMode::kExplicit;

  Result<TopicFeed::Bounds> bounds = (*feed)->GetBounds();
  if (!bounds) return bounds.error();
  std::shared_ptr<TopicFeed> f = *feed;
  CreatedAt created = [f](int64_t id) -> Result<Time> {
    Result<std::vector<Message>> m = f->Read(id, 1);
    if (!m) return m.error();
    // When retention has removed `id`, a read can start at a later message, whose time would be
    // the wrong one; an unset time tells FillLag there is none.
    if (m->empty() || m->front().ID != id) return Time();
    return m->front().Created;
  };
  std::vector<ConsumerView> out;
  for (const auto& [name, kind] : names) {
    if (only != nullptr && name != *only) continue;
    ConsumerView v;
    v.name = name;
    v.kind = kind;
    if (auto a = acks.find(name); a != acks.end()) {
      Result<AckConsumerInfo> info = a->second->Info();
      if (!info) return info.error();
      v.info = *info;
      if (with_pending) v.pending = a->second->Pending();
    } else if (auto o = offsets.find(name); o != offsets.end()) {
      v.committed = o->second->Committed();
      // With committed 7 and first 5 both become 8; with committed 2 they become 5. The position
      // is read after the bounds and may have passed bounds->last, which FillLag counts as no lag.
      v.info.Floor = v.info.Next = std::max(v.committed + 1, bounds->first);
      if (Error e = FillLag(v, bounds->last, created); !e.ok()) return e;
    } else {
      Result<std::optional<ConsumerView>> read =
          InspectConsumer(*fs_, dir, name, kind, bounds->first, bounds->last, created);
      if (!read) return read.error();
      if (!*read) continue;  // removed since the listing
      v = std::move(**read);
      if (!with_pending) v.pending.clear();
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Open consumers answer first, then the files; an empty optional means there is neither. The name
// is checked before it becomes part of a path.
Result<std::optional<AckMode>> Broker::ConsumerKind(const TopicPtr& topic, const std::string& name) {
  if (Error err = ValidConsumerName(name); !err.ok()) return err;
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  {
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    auto r = readers_.find((*feed)->topic());
    if (r == readers_.end() || r->second.feed != *feed) {
      return Error::New(Sprintf("topic %s was deleted", (*feed)->topic()->Name.c_str()));
    }
    if (r->second.ack_consumers.count(name) != 0) return std::optional<AckMode>(AckMode::kExplicit);
    if (r->second.consumers.count(name) != 0) return std::optional<AckMode>(AckMode::kOffset);
  }
  std::string dir = (*feed)->Dir();
  std::optional<AckMode> kind;
  platform::PlainReadLock files_lock(fs_mu_);
  if (isClosed()) return ErrClosed;
  Error err = (*feed)->WhileOpen([&]() -> Error {
    // Only the file's presence counts; its content is not read, so a damaged one still gives its
    // kind.
    if (fs_->Lstat(fs::Join(dir, PositionFileName(name)))) {
      kind = AckMode::kOffset;
    } else if (fs_->Lstat(fs::Join(dir, AckStateFileName(name)))) {
      kind = AckMode::kExplicit;
    }
    return Error();
  });
  if (!err.ok()) return err;
  return kind;
}

}  // namespace vantor
