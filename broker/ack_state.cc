/*
 * Turns a consumer's acknowledgement state into checksummed frames and back. Loading starts from
 * the bytes ReadAckStateFile returns: ParseAckState walks the frames, decodes the leading snapshot
 * into a state and replays each later record on it through ApplyAckRecord. In the other direction
 * EncodeAckSnapshot writes a whole file and AppendAckRecord a single change, both through
 * AppendStateFrame. The functions share no state, so the caller owns the AckState and must apply
 * records in the order they were written, since each is checked against what the earlier ones
 * left.
 */
#include "broker/ack_state.h"

#include <cstring>
#include <limits>

#include "broker/position.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

// Differs from every AckRecord type letter, so a snapshot after the first frame is refused as an
// unknown record and a record in first place is refused as a missing snapshot.
constexpr uint8_t kSnapshot = 'S';
// A record's body is at most this long: a snapshot of the largest state the
// file may hold.
constexpr uint32_t kMaxBody = static_cast<uint32_t>(kMaxAckStateBytes);

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// Reads fixed-width little-endian fields from a record's body.
class Reader {
 public:
  // Keeps a view and copies nothing, so the body must outlive the reader.
  explicit Reader(std::string_view b) : b_(b) {}
  template <class T>
  bool get(T& v) {
    // pos_ never passes the end, so the subtraction cannot wrap. A failed read leaves both the
    // position and v as they were.
    if (b_.size() - pos_ < sizeof(T)) return false;
    std::memcpy(&v, b_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool bytes(size_t n, std::string& s) {
    if (b_.size() - pos_ < n) return false;
    s.assign(b_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool done() const { return pos_ == b_.size(); }
  size_t left() const { return b_.size() - pos_; }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// Decides whether an item carries a due time. Encoder and decoder both ask here and in hasValue,
// which keeps the two layouts in step; a new record type must be entered here, in hasValue if it
// has a value, and in knownType.
bool hasDue(AckRecord::Type t) {
  return t == AckRecord::kDeliver || t == AckRecord::kNak || t == AckRecord::kProgress;
}
bool hasValue(AckRecord::Type t) {
  return t == AckRecord::kSeek || t == AckRecord::kFloor || t == AckRecord::kDeadLetter ||
         t == AckRecord::kMoving;
}
bool knownType(uint8_t t) {
  switch (t) {
    case AckRecord::kDeliver:
    case AckRecord::kAck:
    case AckRecord::kTerm:
    case AckRecord::kNak:
    case AckRecord::kProgress:
    case AckRecord::kSeek:
    case AckRecord::kFloor:
    case AckRecord::kDeadLetter:
    case AckRecord::kMoving:
      return true;
    default:
      return false;
  }
}

Result<AckRecord> decodeRecord(std::string_view body) {
  Reader in(body);
  uint8_t type = 0;
  uint32_t n = 0;
  // The type is checked while still a plain byte, so the cast below yields only listed
  // enumerators.
  if (!in.get(type) || !knownType(type)) return Error::New("a record of unknown type");
  AckRecord r;
  r.type = static_cast<AckRecord::Type>(type);
  if (!in.get(n)) return Error::New("a record cut short");
  // Every item takes at least 8 bytes, so a count the body cannot hold is
  // refused before anything is reserved for it.
  if (n > in.left() / 8) return Error::New("a record with more items than bytes");
  r.items.resize(n);
  for (AckRecord::Item& it : r.items) {
    if (!in.get(it.id)) return Error::New("a record cut short");
    if (r.type == AckRecord::kDeliver && !in.get(it.delivery)) return Error::New("a record cut short");
    if (hasDue(r.type) && !in.get(it.due)) return Error::New("a record cut short");
  }
  if (hasValue(r.type) && !in.get(r.value)) return Error::New("a record cut short");
  if (r.type == AckRecord::kNak) {
    uint16_t len = 0;
    if (!in.get(len) || len > kMaxNakReason || !in.bytes(len, r.reason)) {
      return Error::New("a nak with a malformed reason");
    }
  }
  // Leftover bytes mean the layout was misread, so the record is refused rather than partly used.
  if (!in.done()) return Error::New("a record with bytes after its end");
  return r;
}

Result<AckState> decodeSnapshot(std::string_view body, int64_t last) {
  Reader in(body);
  uint8_t type = 0;
  AckState s;
  uint32_t n = 0;
  if (!in.get(type) || type != kSnapshot) return Error::New("no snapshot at the start");
  if (!in.get(s.next) || !in.get(s.redeliveries) || !in.get(s.dead_lettered) || !in.get(s.terminated) ||
      !in.get(n)) {
    return Error::New("the snapshot is cut short");
  }
  // The next ID may be one past the last stored message: with last 10, 11 passes and 12 does not.
  // The largest int64 as last switches the upper bound off, which also keeps last + 1 from
  // overflowing.
  if (s.next < 1 || (last < std::numeric_limits<int64_t>::max() && s.next > last + 1)) {
    return Error::New(Sprintf("the snapshot's next ID %lld is past the topic's end %lld",
                              static_cast<long long>(s.next), static_cast<long long>(last)));
  }
  // An entry really takes at least 23 bytes (8 + 4 + 8 + 1 + 2), so this is only a coarse early
  // refusal; the reads in the loop catch the rest.
  if (n > in.left() / 8) return Error::New("a snapshot with more entries than bytes");
  int64_t prev = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int64_t id = 0;
    AckPending p;
    uint8_t held = 0;
    uint16_t len = 0;
    if (!in.get(id) || !in.get(p.deliveries) || !in.get(p.due) || !in.get(held) || !in.get(len) ||
        len > kMaxNakReason || !in.bytes(len, p.reason)) {
      return Error::New("a snapshot entry is cut short");
    }
    // IDs must rise strictly from 1 and stay below next. That rules out duplicates and makes the
    // end of the map the right insertion hint.
    if (id <= prev || id >= s.next || p.deliveries == 0 || held > 1) {
      return Error::New(
          Sprintf("the snapshot entry of message %lld is impossible", static_cast<long long>(id)));
    }
    p.held = held == 1;
    prev = id;
    s.pending.emplace_hint(s.pending.end(), id, std::move(p));
  }
  if (!in.done()) return Error::New("the snapshot has bytes after its end");
  return s;
}

Error refuse(const char* what, int64_t id) {
  return Error::New(Sprintf("%s message %lld", what, static_cast<long long>(id)));
}

}  // namespace

std::string AckStateFileName(std::string_view name) {
  std::string out(name);
  out.append(kAckStateSuffix);
  return out;
}

Error ApplyAckRecord(AckState& s, const AckRecord& r, int64_t last) {
  // Checked first, applied second, so that a refused record changes nothing.
  switch (r.type) {
    case AckRecord::kDeliver: {
      // A local copy of next simulates the record during checking. With next 10, items 10 and 11
      // must both be delivery 1 and bring it to 12, while a pending message with 2 deliveries must
      // come as delivery 3.
      int64_t next = s.next;
      for (const AckRecord::Item& it : r.items) {
        if (it.id < 1 || it.id > last) return refuse("a delivery of the unstored", it.id);
        if (it.id == next) {
          if (it.delivery != 1) return refuse("a first delivery numbered wrong of", it.id);
          ++next;
          continue;
        }
        auto p = s.pending.find(it.id);
        if (p == s.pending.end() || it.id > next) return refuse("a delivery out of turn of", it.id);
        if (it.delivery != p->second.deliveries + 1) return refuse("a redelivery numbered wrong of", it.id);
      }
      for (const AckRecord::Item& it : r.items) {
        if (it.id == s.next) {
          s.pending.emplace(it.id, AckPending{1, it.due, true, {}});
          ++s.next;
          continue;
        }
        // The entry exists, as the first loop found it. Its last nak reason and moving_after stay
        // as they were.
        AckPending& p = s.pending[it.id];
        p.deliveries = it.delivery;
        p.due = it.due;
        p.held = true;
        ++s.redeliveries;
      }
      return Error();
    }
    case AckRecord::kAck:
    case AckRecord::kTerm:
    case AckRecord::kDeadLetter:
      for (const AckRecord::Item& it : r.items) {
        if (s.pending.count(it.id) == 0) return refuse("an acknowledgement of the unpending", it.id);
      }
      for (const AckRecord::Item& it : r.items) s.pending.erase(it.id);
      if (r.type == AckRecord::kTerm) s.terminated += r.items.size();
      if (r.type == AckRecord::kDeadLetter) s.dead_lettered += r.items.size();
      return Error();
    case AckRecord::kMoving:
      // Negative values are refused because -1 in moving_after stands for a message that is not
      // being moved.
      if (r.value < 0) return refuse("a move after a negative ID for", r.items.empty() ? 0 : r.items[0].id);
      for (const AckRecord::Item& it : r.items) {
        if (s.pending.count(it.id) == 0) return refuse("a move of the unpending", it.id);
      }
      for (const AckRecord::Item& it : r.items) s.pending[it.id].moving_after = r.value;
      return Error();
    case AckRecord::kNak:
    case AckRecord::kProgress:
      for (const AckRecord::Item& it : r.items) {
        if (s.pending.count(it.id) == 0) return refuse("a nak or progress of the unpending", it.id);
      }
      for (const AckRecord::Item& it : r.items) {
        AckPending& p = s.pending[it.id];
        p.due = it.due;
        // Progress only shifts the due time and leaves the message held; a nak also gives it back
        // and replaces the reason.
        if (r.type == AckRecord::kNak) {
          p.held = false;
          p.reason = r.reason;
        }
      }
      return Error();
    case AckRecord::kSeek:
    case AckRecord::kFloor:
      if (r.value < 1 || (last < std::numeric_limits<int64_t>::max() && r.value > last + 1)) {
        return refuse("a seek past the end to", r.value);
      }
      if (r.type == AckRecord::kSeek) {
        // A seek may go backwards or forwards, and either way forgets all pending messages.
        s.pending.clear();
        s.next = r.value;
      } else {
        // Unlike a seek, a floor never lowers next. With 3, 7 and 9 pending and next 12, a floor
        // of 8 leaves 9 and next 12; a floor of 15 leaves nothing pending and next 15.
        s.pending.erase(s.pending.begin(), s.pending.lower_bound(r.value));
        if (s.next < r.value) s.next = r.value;
      }
      return Error();
  }
  // Reached only by a record whose type is no enumerator, which decodeRecord never returns.
  return Error::New("a record of unknown type");
}

void AppendAckRecord(std::string& out, const AckRecord& r) {
  std::string body;
  // Enough for any record: 5 bytes of type and count, then a value of 8 or a reason length of 2,
  // and at most 20 per item (8 + 4 + 8 for a delivery).
  body.reserve(16 + r.items.size() * 20 + r.reason.size());
  put<uint8_t>(body, r.type);
  put<uint32_t>(body, static_cast<uint32_t>(r.items.size()));
  for (const AckRecord::Item& it : r.items) {
    put<int64_t>(body, it.id);
    if (r.type == AckRecord::kDeliver) put<uint32_t>(body, it.delivery);
    if (hasDue(r.type)) put<int64_t>(body, it.due);
  }
  if (hasValue(r.type)) put<int64_t>(body, r.value);
  if (r.type == AckRecord::kNak) {
    // Cut to the limit because the decoder refuses longer reasons, which would make the file
    // unloadable: 1500 bytes are stored as the first 1024.
    size_t len = std::min(r.reason.size(), kMaxNakReason);
    put<uint16_t>(body, static_cast<uint16_t>(len));
    body.append(r.reason, 0, len);
  }
  AppendStateFrame(out, body);
}

std::string EncodeAckSnapshot(const AckState& s) {
  std::string body;
  put<uint8_t>(body, kSnapshot);
  put<int64_t>(body, s.next);
  put<uint64_t>(body, s.redeliveries);
  put<uint64_t>(body, s.dead_lettered);
  put<uint64_t>(body, s.terminated);
  put<uint32_t>(body, static_cast<uint32_t>(s.pending.size()));
  for (const auto& [id, p] : s.pending) {
    put<int64_t>(body, id);
    put<uint32_t>(body, p.deliveries);
    put<int64_t>(body, p.due);
    put<uint8_t>(body, p.held ? 1 : 0);
    size_t len = std::min(p.reason.size(), kMaxNakReason);
    put<uint16_t>(body, static_cast<uint16_t>(len));
    body.append(p.reason, 0, len);
  }
  std::string out(kAckStateMagic);
  AppendStateFrame(out, body);
  // The snapshot entry has no field for moving_after, so it follows as records. They come after
  // the snapshot because replay accepts a move only for a pending message, and each gets its own
  // record because the value belongs to the whole record.
  for (const auto& [id, p] : s.pending) {
    if (p.moving_after >= 0)
      AppendAckRecord(out, AckRecord{AckRecord::kMoving, {{id, 0, 0}}, p.moving_after, {}});
  }
  return out;
}

void AppendStateFrame(std::string& out, std::string_view body) {
  put<uint32_t>(out, static_cast<uint32_t>(body.size()));
  put<uint32_t>(out, Crc32(body));
  out.append(body);
}

StateFrame NextStateFrame(std::string_view rest) {
  uint32_t len = 0;
  uint32_t crc = 0;
  if (rest.size() >= 8) {
    std::memcpy(&len, rest.data(), 4);
    std::memcpy(&crc, rest.data() + 4, 4);
  }
  // The order matters: the size test comes first so that size - 8 cannot wrap. A 20-byte body
  // needs 28 bytes in rest.
  const bool fits = rest.size() >= 8 && len <= kMaxBody && rest.size() - 8 >= len;
  if (fits && Crc32(rest.substr(8, len)) == crc) return StateFrame{StateFrame::kWhole, rest.substr(8, len)};
  // If the frame fits, the search for nonzero bytes starts behind it; otherwise its end is unknown
  // and all of rest counts as part of it.
  const size_t end = fits ? 8 + size_t{len} : rest.size();
  if (rest.substr(end).find_first_not_of('\0') != std::string_view::npos)
    return StateFrame{StateFrame::kDamaged, {}};
  return StateFrame{StateFrame::kTorn, {}};
}

Result<LoadedAckState> ParseAckState(std::string_view contents, int64_t last) {
  if (contents.substr(0, kAckStateMagic.size()) != kAckStateMagic) {
    return Error::New("not a consumer state file");
  }
  size_t pos = kAckStateMagic.size();
  LoadedAckState out;
  bool first = true;
  while (pos < contents.size()) {
    std::string_view rest = contents.substr(pos);
    const StateFrame frame = NextStateFrame(rest);
    if (frame.kind != StateFrame::kWhole) {
      // Without a whole snapshot there is no state to replay onto, so even a torn first frame is
      // an error.
      if (first) return Error::New("the snapshot is cut short or checks wrong");
      if (frame.kind == StateFrame::kDamaged)
        return Error::New(Sprintf("the record at byte %zu checks wrong", pos));
      // The loop ends with valid still at the start of this frame, so valid + torn equals the size
      // of the contents.
      out.torn = rest.size();
      break;
    }
    std::string_view body = frame.body;
    if (first) {
      Result<AckState> s = decodeSnapshot(body, last);
      if (!s) return s.error();
      out.state = std::move(*s);
      first = false;
    } else {
      Result<AckRecord> r = decodeRecord(body);
      // The checksum matched here, so a record that does not decode or apply is reported as an
      // error and never dropped as a torn tail.
      if (!r) return Error::Wrap(Sprintf("the record at byte %zu", pos), r.error());
      if (Error err = ApplyAckRecord(out.state, *r, last); !err.ok()) {
        return Error::Wrap(Sprintf("the record at byte %zu", pos), err);
      }
    }
    pos += 8 + body.size();
    out.valid = pos;
  }
  // Reached when the contents are the magic line alone.
  if (first) return Error::New("no snapshot at the start");
  return out;
}

}  // namespace vantor

namespace vantor {

Result<std::optional<std::string>> ReadAckStateFile(platform::fs::FileSystem& fsys, const std::string& path) {
  Result<std::unique_ptr<platform::fs::File>> f = fsys.OpenRegular(path, false);
  if (!f) {
    // A missing file gives an empty optional, which callers can tell from a failure and from an
    // existing file with no bytes.
    if (f.error().Errno() == ENOENT) return std::optional<std::string>();
    return f.error();
  }
  Result<platform::fs::FileInfo> info = (*f)->Info();
  if (!info) return info.error();
  // Checked before the buffer is allocated; exactly 64 MiB is still accepted.
  if (info->size > kMaxAckStateBytes) {
    return Error::New(Sprintf("larger than %lld bytes", static_cast<long long>(kMaxAckStateBytes)));
  }
  std::string data(static_cast<size_t>(info->size), '\0');
  Result<size_t> n = (*f)->ReadAt(0, data.data(), data.size());
  if (!n) return n.error();
  // Drops the zero filler if fewer bytes were read than the size promised.
  data.resize(*n);
  (void)(*f)->Close();
  return std::optional<std::string>(std::move(data));
}

}  // namespace vantor
