/*
 * Keeps a consumer's committed position on disk as checksummed text, in one of two layouts.
 * StorePosition replaces the whole file with a single record through a temporary file and a
 * rename. PositionFile creates a file with two numbered copies, then overwrites them in turn, so a
 * write cut short spoils one copy and leaves the commit before it readable. LoadPosition tells the
 * layouts apart by the file's size and takes the newer valid copy where there are two. The
 * checksum and the name check here serve the pattern consumer state as well.
 */
#include "broker/position.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "seglog/log.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;
namespace fs = platform::fs;

namespace {

constexpr std::string_view kMagic = "vantor-consumer 1 ";
constexpr std::string_view kCopyMagic = "vantor-consumer 2 ";
constexpr size_t kCrcDigits = 8;
// 18 + 19 + 1 + 8 + 1 = 47 bytes, where 19 digits hold the largest int64_t.
static_assert(kMaxPositionFileBytes == kMagic.size() + 19 + 1 + kCrcDigits + 1);
// 18 + 20 + 1 + 19 + 1 + 8 + 1 = 68 bytes, where 20 digits hold the largest uint64_t.
static_assert(kPositionCopyBytes == kCopyMagic.size() + 20 + 1 + 19 + 1 + kCrcDigits + 1);
constexpr mode_t kPositionPerms = 0640;

// Each entry is the CRC of one byte value, worked out bit by bit with the reflected CRC-32
// polynomial. It runs at compile time, so the table needs no initialisation at startup.
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

std::string crcHex(uint32_t crc) { return Sprintf("%08x", crc); }

}  // namespace

// Starting from all ones makes leading zero bytes count. The usual check input "123456789" gives
// cbf43926.
uint32_t Crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = kCrcTable[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The name becomes part of a file name in a log directory, so it has to be a single path
// component, and one that cannot be taken for a log segment.
Error ValidConsumerName(std::string_view name) {
  if (name.empty()) return Error::New("the name is empty");
  if (name == "." || name == "..") return Error::New("the name is a directory reference");
  if (name.find('/') != std::string_view::npos) return Error::New("the name contains \"/\"");
  if (name.find('\0') != std::string_view::npos) return Error::New("the name contains a NUL byte");
  if (name.size() > kMaxConsumerName) {
    return Error::New(Sprintf("the name is longer than %zu bytes", kMaxConsumerName));
  }
  if (seglog::IsSegmentFileName(name)) return Error::New("the name is that of a log segment file");
  return Error();
}

std::string PositionFileName(std::string_view name) {
  std::string out(name);
  out.append(kPositionSuffix);
  return out;
}

std::string EncodePosition(int64_t id) {
  std::string out(kMagic);
  out.append(std::to_string(id));
  // Covers the magic and the digits but not the blank after them; ParsePosition sums the same
  // range.
  uint32_t crc = Crc32(out);
  out.push_back(' ');
  out.append(crcHex(crc));
  out.push_back('\n');
  return out;
}

Result<int64_t> ParsePosition(std::string_view contents) {
  if (contents.substr(0, kMagic.size()) != kMagic) return Error::New("not a consumer position file");
  if (contents.empty() || contents.back() != '\n') return Error::New("the position is cut short");
  std::string_view body = contents.substr(0, contents.size() - 1);
  // Without a checksum, as in "vantor-consumer 1 42", the last blank is the magic's own at index
  // 17, below the magic's 18 bytes, and the check below refuses it.
  size_t blank = body.rfind(' ');
  // The magic ends in a blank, so one is always found at or after its end.
  if (blank < kMagic.size()) return Error::New("the position has no checksum");
  std::string_view digits = body.substr(kMagic.size(), blank - kMagic.size());
  std::string_view crc = body.substr(blank + 1);
  if (crc.size() != kCrcDigits || crcHex(Crc32(body.substr(0, blank))) != crc) {
    return Error::New("the position's checksum does not match");
  }
  // Written by EncodePosition: decimal digits, no sign, no leading zero.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
    return Error::New("the position is malformed");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops quietly at the first character it cannot use, so the end is compared too:
  // "42x" would otherwise pass as 42. A number beyond int64_t shows up in ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || id < 0) {
    return Error::New("the position is malformed");
  }
  return id;
}

// Zero-padded to fixed widths so that each copy takes the same 68 bytes and one overwrites another
// exactly. Commit 3 of ID 42 becomes 00000000000000000003 0000000000000000042.
std::string EncodePositionCopy(uint64_t seq, int64_t id) {
  std::string out(kCopyMagic);
  out.append(Sprintf("%020llu %019lld", static_cast<unsigned long long>(seq), static_cast<long long>(id)));
  uint32_t crc = Crc32(out);
  out.push_back(' ');
  out.append(crcHex(crc));
  out.push_back('\n');
  return out;
}

namespace {

// Refuses signs and blanks, and an empty string too.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// One copy, or nothing when it does not check.
std::optional<PositionCopy> parseCopy(std::string_view c) {
  // The exact size is checked first, so the fixed offsets below stay inside the view: seq at 18, a
  // blank at 38, the ID at 39, a blank at 58, the checksum at 59 and the newline at 67.
  if (c.size() != kPositionCopyBytes || c.substr(0, kCopyMagic.size()) != kCopyMagic || c.back() != '\n') {
    return std::nullopt;
  }
  std::string_view seq = c.substr(kCopyMagic.size(), 20);
  std::string_view id = c.substr(kCopyMagic.size() + 21, 19);
  size_t blank = kCopyMagic.size() + 20 + 1 + 19;
  if (c[kCopyMagic.size() + 20] != ' ' || c[blank] != ' ' || !allDigits(seq) || !allDigits(id))
    return std::nullopt;
  if (c.substr(blank + 1, kCrcDigits) != crcHex(Crc32(c.substr(0, blank)))) return std::nullopt;
  PositionCopy out;
  auto [e1, ec1] = std::from_chars(seq.data(), seq.data() + seq.size(), out.seq);
  auto [e2, ec2] = std::from_chars(id.data(), id.data() + id.size(), out.id);
  // Digits alone do not bound the value: 20 nines overflow uint64_t and 19 nines overflow int64_t,
  // which from_chars reports.
  if (ec1 != std::errc() || ec2 != std::errc() || out.id < 0) return std::nullopt;
  return out;
}

}  // namespace

Result<PositionCopy> ParsePositionCopies(std::string_view contents) {
  if (contents.size() != kPositionFileBytes) return Error::New("not a two-copy position file");
  // The gap is written as zeros by PositionFile::Open and lies outside both copies, so Store
  // leaves it alone.
  for (size_t i = kPositionCopyBytes; i < kPositionCopyStride; ++i) {
    if (contents[i] != '\0') return Error::New("bytes between the position's copies");
  }
  std::optional<PositionCopy> a = parseCopy(contents.substr(0, kPositionCopyBytes));
  std::optional<PositionCopy> b = parseCopy(contents.substr(kPositionCopyStride));
  if (!a && !b) return Error::New("neither copy of the position checks");
  // Equal numbers with equal IDs are accepted, but with different IDs there is no telling which
  // was committed.
  if (a && b && a->seq == b->seq && a->id != b->id) return Error::New("two copies of one commit differ");
  // One valid copy is enough, as after a write that was cut short. With both valid the higher
  // number wins: 7 at the start and 8 in the second place give the second.
  if (!b || (a && a->seq > b->seq)) return *a;
  return *b;
}

Result<std::optional<int64_t>> LoadPosition(fs::FileSystem& fsys, const std::string& dir,
                                            std::string_view name) {
  std::string path = fs::Join(dir, PositionFileName(name));
  auto unreadable = [&](const Error& err) {
    return Error::Wrap(Sprintf("error reading consumer position %s", path.c_str()), err);
  };
  // Only a regular file is read (a FIFO or device there would block or
  // never end), and only as far as the longest position it can hold: a
  // huge or sparse file is damage, not something to load into memory.
  Result<std::unique_ptr<fs::File>> f = fsys.OpenRegular(path, false);
  if (!f) {
    if (f.error().Errno() == ENOENT) return std::optional<int64_t>();
    return unreadable(f.error());
  }
  // One byte more than the longest valid file, so a longer one shows in the count read and is
  // refused without reading the rest.
  std::string data(kPositionFileBytes + 1, '\0');
  Result<size_t> n = (*f)->ReadAt(0, data.data(), data.size());
  (void)(*f)->Close();
  if (!n) return unreadable(n.error());
  auto damaged = [&](const Error& err) {
    return Error::Wrap(Sprintf("damaged consumer position %s", path.c_str()), err);
  };
  data.resize(*n);
  // This size means two copies. Anything else up to 47 bytes is parsed as the single record, and
  // sizes above that are damage.
  if (*n == kPositionFileBytes) {
    Result<PositionCopy> copy = ParsePositionCopies(data);
    if (!copy) return damaged(copy.error());
    return std::optional<int64_t>(copy->id);
  }
  if (*n > kMaxPositionFileBytes) {
    return damaged(
        Error::New(Sprintf("the file is longer than a position (%zu bytes)", kMaxPositionFileBytes)));
  }
  Result<int64_t> id = ParsePosition(data);
  if (!id) return damaged(id.error());
  return std::optional<int64_t>(*id);
}

// Replaces the file in one step: a reader finds the old record or the new one, not a part of
// either. The file is closed even after a failed write, and the first error is the one reported.
Error StorePosition(fs::FileSystem& fsys, const std::string& dir, std::string_view name, int64_t id) {
  std::string path = fs::Join(dir, PositionFileName(name));
  std::string tmp = path + std::string(kPositionTempSuffix);
  auto fail = [&](const Error& err) {
    return Error::Wrap(Sprintf("error writing consumer position %s", path.c_str()), err);
  };
  Result<std::unique_ptr<fs::File>> f = fsys.Create(tmp, kPositionPerms);
  if (!f) return fail(f.error());
  Error err = (*f)->Write(EncodePosition(id));
  if (err.ok()) err = (*f)->Sync();
  Error closed = (*f)->Close();
  if (err.ok()) err = closed;
  if (err.ok()) err = fsys.Rename(tmp, path);
  if (err.ok()) err = fsys.SyncDir(dir);
  if (!err.ok()) return fail(err);
  return Error();
}

Result<std::unique_ptr<PositionFile>> PositionFile::Open(fs::FileSystem& fsys, const std::string& dir,
                                                         std::string_view name, int64_t id) {
  std::string path = fs::Join(dir, PositionFileName(name));
  std::string tmp = path + std::string(kPositionTempSuffix);
  auto fail = [&](const Error& err) {
    return Error::Wrap(Sprintf("error writing consumer position %s", path.c_str()), err);
  };
  // Both copies hold the position; the one at offset 0 is the newer, so the
  // first Store overwrites the other.
  std::string contents(kPositionFileBytes, '\0');
  // Odd numbers belong at offset 0 and even ones at the stride, the same rule by which Store picks
  // its place.
  contents.replace(0, kPositionCopyBytes, EncodePositionCopy(1, id));
  contents.replace(kPositionCopyStride, kPositionCopyBytes, EncodePositionCopy(0, id));
  Result<std::unique_ptr<fs::File>> f = fsys.Create(tmp, kPositionPerms);
  if (!f) return fail(f.error());
  Error err = (*f)->Write(contents);
  if (err.ok()) err = (*f)->Sync();
  Error closed = (*f)->Close();
  if (err.ok()) err = closed;
  if (err.ok()) err = fsys.Rename(tmp, path);
  if (err.ok()) err = fsys.SyncDir(dir);
  if (!err.ok()) return fail(err);
  // The object keeps the path and no open handle; each Store opens the file again.
  return std::unique_ptr<PositionFile>(new PositionFile(fsys, path));
}

PositionFile::~PositionFile() { (void)Close(); }

Error PositionFile::Store(int64_t id) {
  if (closed_)
    return Error::New(Sprintf("error writing consumer position %s: the file is closed", path_.c_str()));
  // seq_ itself moves on at the end, after the write, sync and close have succeeded.
  uint64_t seq = seq_ + 1;
  // Goes to the place of the older copy: commit 2 to the stride, commit 3 to offset 0, commit 4 to
  // the stride again.
  int64_t off = (seq % 2 == 1) ? 0 : static_cast<int64_t>(kPositionCopyStride);
  // By its name, as a regular file: one removed meanwhile (the consumer or
  // its topic deleted) is not made again.
  Result<std::unique_ptr<fs::File>> f = fs_.OpenRegular(path_, true);
  Error err = f ? Error() : f.error();
  if (err.ok()) err = (*f)->WriteAt(off, EncodePositionCopy(seq, id));
  // A commit counts once its data is synced. The file keeps its name and size, so no rename or
  // directory sync is needed.
  if (err.ok()) err = (*f)->DataSync();
  if (f) {
    Error closed = (*f)->Close();
    if (err.ok()) err = closed;
  }
  if (!err.ok()) {
    // After a failure it is unknown what reached the disk, so later stores are refused and the
    // caller has to Open the file anew.
    closed_ = true;
    return Error::Wrap(Sprintf("error writing consumer position %s", path_.c_str()), err);
  }
  seq_ = seq;
  return Error();
}

// No handle is held between stores, so this just makes later ones fail, and calling it again does
// no harm.
Error PositionFile::Close() {
  closed_ = true;
  return Error();
}

}  // namespace vantor
