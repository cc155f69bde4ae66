#include "platform/time.h"

#include <ctime>
#include <limits>

#include "platform/error.h"

namespace platform {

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

std::string Time::RFC3339() const {
  time_t t = static_cast<time_t>(sec_);
  tm utc{};
  gmtime_r(&t, &utc);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                 utc.tm_hour, utc.tm_min, utc.tm_sec, nsec_);
}

}  // namespace platform
