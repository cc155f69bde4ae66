// The state of an acknowledging consumer and its file. Internal to the
// broker; tests and the fuzzer include it directly.
//
// Each acknowledging consumer of a topic keeps one file in the topic's log
// directory, beside the offset consumers' position files:
//
//   <name>.ackq        the state: a snapshot, then the changes since it
//   <name>.ackq.tmp    the next snapshot while it is being written
//
// Every change (a delivery, an ack, a nak, ...) is one record appended to
// the file and synced before the call that made it returns; calls of many
// threads share one write and one sync. When the changes since the snapshot
// outgrow max(1 MiB, twice the snapshot), the next write replaces the file
// with a new snapshot (temporary file, sync, rename, directory sync). The
// file is therefore at most the snapshot plus max(1 MiB, twice the snapshot)
// plus one group of records, and the snapshot holds only the unacknowledged
// messages below the next new one. See doc/format.md for the layout.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/result.h"

namespace vantor {

inline constexpr std::string_view kAckStateSuffix = ".ackq";
inline constexpr std::string_view kAckStateMagic = "vantor-acks 1\n";
// The largest state file a consumer reads; a larger one is damaged.
inline constexpr int64_t kMaxAckStateBytes = int64_t{64} << 20;
// The longest nak reason kept.
inline constexpr size_t kMaxNakReason = 1024;

std::string AckStateFileName(std::string_view name);

// One unacknowledged message that was delivered at least once.
struct AckPending {
  uint32_t deliveries = 0;
  // Wall-clock nanoseconds since 1970 from which it may be delivered again:
  // the current delivery's deadline, or the end of a nak's delay.
  int64_t due = 0;
  // False once a nak gave the current delivery back.
  bool held = true;
  // The last nak's reason.
  std::string reason;
  // At 0 or above: being moved to the dead-letter topic, whose last ID
  // was this before the move began (the dead letter, if already stored,
  // comes after it). Such a message is never delivered again.
  int64_t moving_after = -1;
};

// What the records change. Every ID below `next` is acknowledged (or
// terminated, dead-lettered, skipped) unless it is in `pending`.
struct AckState {
  int64_t next = 1;
  std::map<int64_t, AckPending> pending;
  uint64_t redeliveries = 0;
  uint64_t dead_lettered = 0;
  uint64_t terminated = 0;

  // The lowest unacknowledged ID.
  int64_t Floor() const { return pending.empty() ? next : pending.begin()->first; }
};

// One change. Which fields mean something depends on the type.
struct AckRecord {
  enum Type : uint8_t {
    kDeliver = 'D',     // items: id, delivery number, due
    kAck = 'A',         // items: id
    kTerm = 'T',        // items: id
    kNak = 'N',         // items: id, due; reason
    kProgress = 'P',    // items: id, due
    kSeek = 'K',        // value: the next ID; every pending one dropped
    kFloor = 'F',       // value: IDs below it dropped (retention removed them)
    kDeadLetter = 'L',  // items: id; value: its ID in the dead-letter topic
    kMoving = 'M',      // items: id; value: the dead-letter topic's last ID before
  };
  struct Item {
    int64_t id = 0;
    uint32_t delivery = 0;
    int64_t due = 0;
  };
  Type type = kAck;
  std::vector<Item> items;
  int64_t value = 0;
  std::string reason;
};

// Applies `r` to `state`, checking it against the state and the topic's
// last stored ID `last`: a record that names an ID the state cannot hold
// there (beyond `last`, a delivery out of turn, an ack of a message not
// pending) is refused and changes nothing.
platform::Error ApplyAckRecord(AckState& state, const AckRecord& r, int64_t last);

// The record's bytes: u32 length of the body, u32 CRC-32 of the body, body.
void AppendAckRecord(std::string& out, const AckRecord& r);
// A whole file: the magic line, a snapshot record of `state` and a moving
// record for each message being moved to the dead-letter topic.
std::string EncodeAckSnapshot(const AckState& state);

// What a file's contents hold: the state after every whole record, and how
// many bytes of the contents those records fill. A tail that is cut short
// or checks wrong and is followed by nothing but zero bytes is what a crash
// during a write leaves; it is left out and `torn` says how long it is.
// Anything else wrong is an error saying what.
struct LoadedAckState {
  AckState state;
  size_t valid = 0;
  size_t torn = 0;
};
platform::Result<LoadedAckState> ParseAckState(std::string_view contents, int64_t last);

// The frames state files are made of (this one's and a pattern consumer's):
// the body's length (4 bytes), its CRC-32C (4 bytes), the body, a body no
// longer than kMaxAckStateBytes.
void AppendStateFrame(std::string& out, std::string_view body);
struct StateFrame {
  enum Kind {
    kWhole,
    // What a crash during a write leaves: a frame cut short, or one whose
    // bytes never all reached the disk, with nothing but zeros after it.
    kTorn,
    // A frame that is neither, with other bytes after it.
    kDamaged,
  };
  Kind kind = kWhole;
  std::string_view body;  // kWhole only
};
// The frame at the start of `rest`, which is not empty.
StateFrame NextStateFrame(std::string_view rest);

// The state file's contents, read as position files are: a regular file
// only, no larger than kMaxAckStateBytes; nothing when there is no file.
platform::Result<std::optional<std::string>> ReadAckStateFile(platform::fs::FileSystem& fs,
                                                              const std::string& path);

}  // namespace vantor
