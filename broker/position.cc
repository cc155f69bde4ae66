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
constexpr size_t kCrcDigits = 8;
static_assert(kMaxPositionFileBytes == kMagic.size() + 19 + 1 + kCrcDigits + 1);
constexpr mode_t kPositionPerms = 0640;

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

uint32_t Crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = kCrcTable[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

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
  if (ec != std::errc() || end != digits.data() + digits.size() || id < 0) {
    return Error::New("the position is malformed");
  }
  return id;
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
  std::string data(kMaxPositionFileBytes + 1, '\0');
  Result<size_t> n = (*f)->ReadAt(0, data.data(), data.size());
  (void)(*f)->Close();
  if (!n) return unreadable(n.error());
  if (*n > kMaxPositionFileBytes) {
    return Error::Wrap(
        Sprintf("damaged consumer position %s", path.c_str()),
        Error::New(Sprintf("the file is longer than a position (%zu bytes)", kMaxPositionFileBytes)));
  }
  data.resize(*n);
  Result<int64_t> id = ParsePosition(data);
  if (!id) return Error::Wrap(Sprintf("damaged consumer position %s", path.c_str()), id.error());
  return std::optional<int64_t>(*id);
}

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

}  // namespace vantor
