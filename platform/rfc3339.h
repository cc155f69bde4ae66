// Reading an instant written in RFC 3339 ("2026-12-20T05:20:05.123Z",
// "2026-12-20T07:20:05+02:00"), as clients and the tool take times.
#pragma once

#include <string_view>

#include "platform/result.h"
#include "vantor/time.h"

namespace vantor::platform {

// A full date and time: YYYY-MM-DD, "T" (or "t" or a blank), hh:mm:ss, an
// optional fraction of up to 9 digits, and "Z" (or "z") or an offset
// +hh:mm / -hh:mm. A leap second (:60) reads as the second after :59.
// Refused, saying what is wrong: anything else, and dates that do not exist
// (2026-02-29).
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace vantor::platform
