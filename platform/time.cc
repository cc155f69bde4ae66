#include "vantor/time.h"

#include <ctime>
#include <limits>

#include "platform/error.h"

namespace vantor {

Time Time::Unix(int64_t sec, int64_t nsec) noexcept {
  constexpr int64_t kNano = 1'000'000'000;
  int64_t carry = nsec / kNano;
  nsec %= kNano;
  if (nsec < 0) {
    nsec += kNano;
    --carry;
  }
  return Time(static_cast<int64_t>(static_cast<uint64_t>(sec) + static_cast<uint64_t>(carry)),
              static_cast<int32_t>(nsec));
}

Time Time::Now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

int64_t Time::NanosSince(const Time& earlier) const noexcept {
  __int128 d = (static_cast<__int128>(sec_) - earlier.sec_) * 1'000'000'000 + (nsec_ - earlier.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

namespace {

// The proleptic Gregorian date of a day counted from 1970-01-01, in 64-bit
// years, so that every representable second has a date (gmtime's `int`
// years end near year 2^31). The 400-year era arithmetic follows the
// well-known days-to-civil conversion; each era has 146097 days.
struct CivilDate {
  int64_t year;
  int month, day;
};
CivilDate CivilFromDays(int64_t days) {
  int64_t z = days + 719468;  // days from 0000-03-01
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;                                       // [0, 146096]
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365], from March 1
  int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], March = 0
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::string Time::RFC3339() const {
  int64_t days = sec_ / 86400;
  int64_t rem = sec_ % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilDate d = CivilFromDays(days);
  if (d.year >= 0 && d.year <= 9999 && nsec_ >= 0 && nsec_ <= 999'999'999) {
    // The common case digit by digit: this is written for every message a
    // reader gets as JSON, and formatting through printf cost more than the
    // rest of the message.
    char buf[30];
    auto put = [&buf](size_t at, int64_t v, size_t width) {
      for (size_t i = width; i-- > 0; v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, d.year, 4);
    buf[4] = '-';
    put(5, d.month, 2);
    buf[7] = '-';
    put(8, d.day, 2);
    buf[10] = 'T';
    put(11, rem / 3600, 2);
    buf[13] = ':';
    put(14, rem / 60 % 60, 2);
    buf[16] = ':';
    put(17, rem % 60, 2);
    buf[19] = '.';
    put(20, nsec_, 9);
    buf[29] = 'Z';
    return std::string(buf, sizeof buf);
  }
  // Years before 0 are written with a sign and at least four digits.
  std::string year = d.year < 0 ? platform::Sprintf("-%04lld", static_cast<long long>(-d.year))
                                : platform::Sprintf("%04lld", static_cast<long long>(d.year));
  return platform::Sprintf("%s-%02d-%02dT%02d:%02d:%02d.%09dZ", year.c_str(), d.month, d.day,
                           static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                           static_cast<int>(rem % 60), nsec_);
}

}  // namespace vantor
