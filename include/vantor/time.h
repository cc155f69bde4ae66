// Wall-clock instants with nanosecond resolution over the whole range a
// signed 64-bit count of seconds can hold.
//
// std::chrono::system_clock's nanosecond time_point spans only about ±292
// years around 1970, which cannot hold the unset time (the first instant of
// year 1) that stored records carry, nor instants beyond 2^34 seconds; so an
// instant is kept as whole seconds since 1970-01-01 00:00:00 UTC, rounded
// toward the past, plus the nanoseconds within that second.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "vantor/export.h"

namespace vantor {

class VANTOR_EXPORT Time {
 public:
  // Seconds of the unset time, 0001-01-01 00:00:00 UTC.
  static constexpr int64_t kUnsetSeconds = -62135596800;

  // The unset time.
  constexpr Time() noexcept = default;

  // The instant `sec` seconds plus `nsec` nanoseconds after the epoch.
  // `nsec` may lie outside [0, 1e9): it is carried into the seconds, so the
  // stored nanoseconds are always in [0, 999,999,999].
  static Time Unix(int64_t sec, int64_t nsec) noexcept;
  // The current wall-clock time.
  static Time Now() noexcept;

  constexpr int64_t Seconds() const noexcept { return sec_; }
  constexpr int32_t Nanos() const noexcept { return nsec_; }
  constexpr bool IsUnset() const noexcept { return sec_ == kUnsetSeconds && nsec_ == 0; }

  // Nanoseconds from `earlier` to this instant, saturating at the limits of
  // int64.
  int64_t NanosSince(const Time& earlier) const noexcept;

  // RFC 3339 in UTC with nanoseconds, e.g. "2026-12-20T05:20:05.123456789Z".
  std::string RFC3339() const;

  // clang-tidy's use-nullptr check takes the literal 0 that the defaulted
  // ordering is compared with for a null pointer.
  // NOLINTNEXTLINE(modernize-use-nullptr)
  friend constexpr auto operator<=>(const Time&, const Time&) noexcept = default;

 private:
  constexpr Time(int64_t sec, int32_t nsec) noexcept : sec_(sec), nsec_(nsec) {}
  int64_t sec_ = kUnsetSeconds;
  int32_t nsec_ = 0;
};

}  // namespace vantor
