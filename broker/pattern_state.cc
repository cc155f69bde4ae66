/*
 * Packs a consumer's pattern and its position in each topic into one checksummed binary record,
 * and keeps that record in a file. A store encodes the whole state and puts it in place through a
 * temporary file and a rename, while a load reads the file up to a size limit and hands the bytes
 * to the parser. The parser accepts just what the encoder lays out, field by field through Reader.
 * Nothing is locked here, and two stores under one name would share one temporary file, so callers
 * must keep them apart.
 */
#include "broker/pattern_state.h"

#include <cerrno>
#include <cstring>

#include "broker/position.h"
#include "vantor/subjects.h"
#include "vantor/vantor.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;
namespace fs = platform::fs;

namespace {

constexpr mode_t kStatePerms = 0640;

// Low byte first by shifting, so the bytes do not depend on the host's byte order: 300 is written
// as 2C 01.
void putU16(std::string& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Shifted as unsigned, so a negative time keeps its bit pattern and the cast back in
// ParsePatternState restores it.
void putI64(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(u >> (8 * i)));
}

// Consumes little-endian integers and byte runs from the front of a view.
struct Reader {
  std::string_view in;
  // Once false it stays false, so a caller may make several reads and check once after them.
  bool ok = true;

  uint64_t take(int bytes) {
    if (in.size() < static_cast<size_t>(bytes)) {
      ok = false;
      in = {};
      return 0;
    }
    uint64_t v = 0;
    // Without the cast to unsigned char, a byte of 0x80 or above could be sign-extended and set
    // the higher bits too.
    for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
    in.remove_prefix(static_cast<size_t>(bytes));
    return v;
  }
  // The result points into the input, so it must be copied if it is to outlive that.
  std::string_view bytes(size_t n) {
    if (in.size() < n) {
      ok = false;
      in = {};
      return {};
    }
    std::string_view out = in.substr(0, n);
    in.remove_prefix(n);
    return out;
  }
};

}  // namespace

Error ValidPatternConsumerName(std::string_view name) {
  if (Error err = ValidConsumerName(name); !err.ok()) return err;
  // The limit comes to 255 - 2 - 10 - 4 = 239 bytes.
  if (name.size() > kMaxPatternConsumerName) {
    return Error::New(Sprintf("the name is longer than %zu bytes", kMaxPatternConsumerName));
  }
  return Error();
}

std::string PatternStateFileName(std::string_view name) {
  return std::string(kPatternStatePrefix) + std::string(name) + std::string(kPatternStateSuffix);
}

// The map iterates in ascending name order, which the parser insists on. Pattern "a.>" with the
// one topic "a.b" gives a body of 2+3+4+2+3+8+8 = 30 bytes and a file of 26+8+30 = 64.
std::string EncodePatternState(const PatternState& state) {
  std::string body;
  putU16(body, static_cast<uint16_t>(state.pattern.size()));
  body += state.pattern;
  putU32(body, static_cast<uint32_t>(state.positions.size()));
  for (const auto& [name, pos] : state.positions) {
    putU16(body, static_cast<uint16_t>(name.size()));
    body += name;
    putI64(body, pos.id);
    putI64(body, pos.created);
  }
  std::string out(kPatternStateMagic);
  putU32(out, static_cast<uint32_t>(body.size()));
  putU32(out, Crc32(body));
  return out + body;
}

Result<PatternState> ParsePatternState(std::string_view bytes) {
  if (bytes.substr(0, kPatternStateMagic.size()) != kPatternStateMagic) {
    return Error::New("not a pattern consumer state file");
  }
  Reader r{bytes.substr(kPatternStateMagic.size())};
  auto length = static_cast<size_t>(r.take(4));
  auto crc = static_cast<uint32_t>(r.take(4));
  if (!r.ok) return Error::New("the record's header is cut short");
  // Compared before the checksum, so a cut or extended file is reported as such and not as a bad
  // checksum.
  if (length != r.in.size()) {
    return Error::New(
        Sprintf("the record holds %zu bytes, the file %zu after its header", length, r.in.size()));
  }
  if (Crc32(r.in) != crc) return Error::New("the record's checksum does not match");
  PatternState state;
  state.pattern = std::string(r.bytes(static_cast<size_t>(r.take(2))));
  if (!r.ok) return Error::New("the pattern is cut short");
  if (Error err = ValidPattern(state.pattern); !err.ok()) return err;
  auto n = static_cast<uint32_t>(r.take(4));
  // A count larger than the entries present ends at the first short read, not after n rounds.
  for (uint32_t i = 0; i < n && r.ok; ++i) {
    std::string name(r.bytes(static_cast<size_t>(r.take(2))));
    PatternPosition pos;
    pos.id = static_cast<int64_t>(r.take(8));
    pos.created = static_cast<int64_t>(r.take(8));
    if (!r.ok) break;
    if (Error err = ValidTopicName(name); !err.ok()) return err;
    if (!SubjectMatches(state.pattern, name)) {
      return Error::New(Sprintf("topic %s does not match the pattern", name.c_str()));
    }
    if (pos.id < 1) return Error::New(Sprintf("the position in %s is not an ID", name.c_str()));
    // The map's last key is the greatest so far, so this refuses duplicates as well as disorder,
    // and it makes the end the right hint for the insertion below.
    if (!state.positions.empty() && state.positions.rbegin()->first >= name) {
      return Error::New("the topics are not in ascending order");
    }
    state.positions.emplace_hint(state.positions.end(), std::move(name), pos);
  }
  if (!r.ok) return Error::New("the topics are cut short");
  if (!r.in.empty()) return Error::New("bytes are left after the topics");
  return state;
}

Result<std::optional<PatternState>> LoadPatternState(fs::FileSystem& fsys, const std::string& dir,
                                                     std::string_view name) {
  std::string path = fs::Join(dir, PatternStateFileName(name));
  auto unreadable = [&](const Error& err) {
    return Error::Wrap(Sprintf("error reading pattern consumer state %s", path.c_str()), err);
  };
  auto damaged = [&](const Error& err) {
    return Error::Wrap(Sprintf("damaged pattern consumer state %s", path.c_str()), err);
  };
  // Only a regular file is read, and only as far as the largest state.
  Result<std::unique_ptr<fs::File>> f = fsys.OpenRegular(path, false);
  if (!f) {
    // A missing file is an empty result, not an error, so the caller can tell a new consumer from
    // an unreadable one.
    if (f.error().Errno() == ENOENT) return std::optional<PatternState>();
    return unreadable(f.error());
  }
  std::string data;
  for (;;) {
    size_t have = data.size();
    // The check precedes each 64 KiB read, so memory stays within the limit plus one chunk. A file
    // of exactly the limit gets one more read, which finds the end, and is accepted.
    if (have > kMaxPatternStateBytes) break;
    data.resize(have + (size_t{64} << 10));
    Result<size_t> n = (*f)->ReadAt(static_cast<int64_t>(have), data.data() + have, data.size() - have);
    if (!n) {
      (void)(*f)->Close();
      return unreadable(n.error());
    }
    data.resize(have + *n);
    if (*n == 0) break;
  }
  (void)(*f)->Close();
  if (data.size() > kMaxPatternStateBytes) {
    return damaged(Error::New(Sprintf("the file is larger than %zu bytes", kMaxPatternStateBytes)));
  }
  Result<PatternState> state = ParsePatternState(data);
  if (!state) return damaged(state.error());
  return std::optional<PatternState>(std::move(*state));
}

Error StorePatternState(fs::FileSystem& fsys, const std::string& dir, std::string_view name,
                        const PatternState& state) {
  std::string path = fs::Join(dir, PatternStateFileName(name));
  std::string tmp = path + ".tmp";
  auto fail = [&](const Error& err) {
    return Error::Wrap(Sprintf("error writing pattern consumer state %s", path.c_str()), err);
  };
  Result<std::unique_ptr<fs::File>> f = fsys.Create(tmp, kStatePerms);
  if (!f) return fail(f.error());
  Error err = (*f)->Write(EncodePatternState(state));
  // Synced before the rename, or a crash could leave the new name on contents that never reached
  // the disk. A failure up to the rename leaves the previous state in place; if just the directory
  // sync fails, the new state may already be there.
  if (err.ok()) err = (*f)->Sync();
  Error closed = (*f)->Close();
  if (err.ok()) err = closed;
  if (err.ok()) err = fsys.Rename(tmp, path);
  if (err.ok()) err = fsys.SyncDir(dir);
  if (!err.ok()) return fail(err);
  return Error();
}

}  // namespace vantor
