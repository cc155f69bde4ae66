/*
 * Parses a timestamp in two stages: the date and time sit at fixed positions in the first 19
 * characters, then a cursor walks the optional fraction and the zone. Calendar limits are checked
 * before the date becomes a day count, because that arithmetic does no checking itself. Every
 * refusal returns an error quoting at most 64 characters of the input.
 */
#include "platform/rfc3339.h"

namespace vantor::platform {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (the inverse of
// the era arithmetic Time::RFC3339 uses).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years: January of year 0 becomes y = -1, giving era -1 and yoe 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;                                    // [0, 399]
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `n` decimal digits at `pos`, or -1.
int64_t digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Error::New("\"" + std::string(s.substr(0, 64)) +
                      "\" is not an RFC 3339 time such as 2026-12-20T05:20:05Z");
  };
  int64_t year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int64_t hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return bad();
  // Six successful reads prove at least 19 characters, so these indexes are in range.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':') {
    return bad();
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return bad();
  int month_days = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day > month_days || hour > 23 || minute > 59 || second > 60) {
    return Error::New("\"" + std::string(s.substr(0, 64)) + "\" names a date or time that does not exist");
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth digit is refused, not truncated; ".5" yields 500000000.
      if (pos - start == 9) return bad();
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;  // seconds east of UTC
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // om must be tested before s[pos + 3]: its success proves that index exists.
    if (oh < 0 || om < 0 || s[pos + 3] != ':' || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Subtracting the offset gives UTC: 07:20:05+02:00 loses 7200 seconds and becomes 05:20:05.
  int64_t secs = daysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  return Time::Unix(secs, nanos);
}

}  // namespace vantor::platform
