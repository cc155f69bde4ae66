/*
 * Builds and reads the bytes of a pattern consumer's acknowledgement state; reading from and
 * writing to disk is left to callers. The encoders append framed bodies to a string, either a
 * whole snapshot or single frames that extend one. The parser walks the frames in order, gathers
 * each topic's records into one stream, and hands the finished streams to ParseAckState. Frame
 * order therefore carries meaning: the header comes first, and a topic's state comes before
 * changes to it.
 */
#include "broker/pattern_ack_state.h"

#include <cstring>
#include <limits>

#include "broker/pattern_state.h"
#include "broker/position.h"
#include "vantor/subjects.h"
#include "vantor/vantor.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

constexpr uint8_t kHeader = 'H';
constexpr uint8_t kTopicState = 'S';
constexpr uint8_t kTopicRecords = 'R';
constexpr uint8_t kTopicDrop = 'X';

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  // Copies the value in the machine's own byte order; ParsePatternAckState reads the name length
  // back the same way.
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

void appendFrame(std::string& out, uint8_t kind, std::string_view name, std::string_view rest) {
  std::string body;
  // The 3 is the kind byte plus the two-byte name length.
  body.reserve(3 + name.size() + rest.size());
  put<uint8_t>(body, kind);
  put<uint16_t>(body, static_cast<uint16_t>(name.size()));
  body.append(name);
  body.append(rest);
  AppendStateFrame(out, body);
}

}  // namespace

std::string PatternAckFileName(std::string_view name) {
  return std::string(kPatternStatePrefix) + std::string(name) + std::string(kPatternAckSuffix);
}

std::string EncodePatternAckSnapshot(const PatternAckState& state) {
  std::string out(kPatternAckMagic);
  appendFrame(out, kHeader, state.pattern, {});
  for (const auto& [topic, s] : state.topics) {
    std::string snapshot = EncodeAckSnapshot(s);
    // The per-topic magic line is cut off here, and the parser puts it back before calling
    // ParseAckState.
    appendFrame(out, kTopicState, topic, std::string_view(snapshot).substr(kAckStateMagic.size()));
  }
  return out;
}

void AppendPatternAckTopicState(std::string& out, std::string_view topic, std::string_view records) {
  appendFrame(out, kTopicState, topic, records);
}

void AppendPatternAckRecords(std::string& out, std::string_view topic, std::string_view records) {
  appendFrame(out, kTopicRecords, topic, records);
}

void AppendPatternAckDrop(std::string& out, std::string_view topic) {
  appendFrame(out, kTopicDrop, topic, {});
}

Result<LoadedPatternAckState> ParsePatternAckState(std::string_view contents) {
  if (contents.size() > static_cast<size_t>(kMaxAckStateBytes)) {
    return Error::New(Sprintf("larger than %lld bytes", static_cast<long long>(kMaxAckStateBytes)));
  }
  // substr clamps to what is there, so a file shorter than the magic fails the comparison instead
  // of throwing.
  if (contents.substr(0, kPatternAckMagic.size()) != kPatternAckMagic) {
    return Error::New("not a pattern consumer state file");
  }
  LoadedPatternAckState out;
  // Each topic's records from its last state frame on, as a consumer state
  // file holds them.
  std::map<std::string, std::string> streams;
  size_t pos = kPatternAckMagic.size();
  bool first = true;
  while (pos < contents.size()) {
    std::string_view rest = contents.substr(pos);
    const StateFrame frame = NextStateFrame(rest);
    if (frame.kind != StateFrame::kWhole) {
      // A torn tail is tolerated only after a whole header; without one there is no pattern to
      // check topics against.
      if (first) return Error::New("the header is cut short or checks wrong");
      if (frame.kind == StateFrame::kDamaged)
        return Error::New(Sprintf("the frame at byte %zu checks wrong", pos));
      out.torn = rest.size();
      break;
    }
    std::string_view body = frame.body;
    // Captures pos by reference, and pos moves only once a frame is accepted, so the message gives
    // the offending frame's offset from the start of the file.
    auto bad = [&](const char* what) { return Error::New(Sprintf("the frame at byte %zu: %s", pos, what)); };
    if (body.size() < 3) return bad("cut short");
    const auto kind = static_cast<uint8_t>(body[0]);
    uint16_t name_len = 0;
    std::memcpy(&name_len, body.data() + 1, 2);
    // The size check above keeps this subtraction from wrapping below zero.
    if (body.size() - 3 < name_len) return bad("its name is cut short");
    std::string name(body.substr(3, name_len));
    std::string_view records = body.substr(3 + name_len);
    if (first) {
      if (kind != kHeader) return bad("no header at the start");
      if (!records.empty()) return bad("bytes after the header's pattern");
      if (Error err = ValidPattern(name); !err.ok())
        return Error::Wrap(Sprintf("the frame at byte %zu", pos), err);
      out.state.pattern = std::move(name);
      first = false;
      // Skips the length and CRC, four bytes each, then the body: with pattern "a.>" the body is 6
      // bytes, so pos goes from 22 to 36.
      pos += 8 + body.size();
      continue;
    }
    if (kind != kTopicState && kind != kTopicRecords && kind != kTopicDrop)
      return bad("a frame of unknown kind");
    if (Error err = ValidTopicName(name); !err.ok() || !SubjectMatches(out.state.pattern, name)) {
      return bad("a topic name the pattern does not match");
    }
    switch (kind) {
      case kTopicState:
        // Assignment discards whatever the topic had gathered before, so a later state frame
        // replaces earlier state and changes.
        streams[name] = std::string(kAckStateMagic).append(records);
        break;
      case kTopicRecords: {
        auto s = streams.find(name);
        if (s == streams.end()) return bad("changes to a topic whose state did not come first");
        if (records.empty()) return bad("no change");
        s->second.append(records);
        break;
      }
      case kTopicDrop:
        if (!records.empty()) return bad("bytes after the topic's name");
        // Dropping a topic with no stream is accepted, but changes after a drop are refused until
        // a new state frame arrives.
        streams.erase(name);
        break;
    }
    pos += 8 + body.size();
  }
  if (first) return Error::New("no header at the start");
  // Records are parsed only once all frames are gathered, so replaced or dropped ones never reach
  // ParseAckState.
  for (const auto& [topic, stream] : streams) {
    Result<LoadedAckState> loaded = ParseAckState(stream, std::numeric_limits<int64_t>::max());
    if (!loaded) return Error::Wrap("the state of topic " + topic, loaded.error());
    // Whole frames hold whole records: anything left out is damage.
    if (loaded->torn > 0) return Error::New("the state of topic " + topic + " ends in a record cut short");
    out.state.topics.emplace(topic, std::move(loaded->state));
  }
  return out;
}

}  // namespace vantor
