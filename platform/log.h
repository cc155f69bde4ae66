// The levelled logger: one process-wide logger writing text lines to
// standard error.
//
// Levels, most severe first: 0 "panic", 1 "fatal", 2 "error", 3 "warning",
// 4 "info", 5 "debug", 6 "trace". Lines above the threshold (info by default)
// are dropped before they are formatted. On a non-terminal a line reads
//   time="2026-12-20T05:20:05Z" level=warning msg="cannot publish message foo#3 to a"
// and on a terminal a short coloured form "WARN[0003] message" (seconds since
// start). Lines from several threads never interleave.
//
// An embedder can change the threshold and hand in its own sink, so that the
// library's lines go into the host's logging instead: vantor/log.h.
//
// Logging never ends the process: the panic and fatal levels are only
// levels here.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "vantor/log.h"

namespace vantor::platform::log {

// The public levels (vantor/log.h), under the name the library uses.
using Level = vantor::LogLevel;

// "panic", "fatal", "error", "warning", "info", "debug" or "trace".
std::string_view LevelName(Level level);

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

// A sink receives every line at or below the threshold. An empty function
// restores the default sink (standard error). The sink is called for one
// line at a time, never concurrently, under the logger's lock. A line logged
// from inside the sink (directly or through code it calls) does not reach
// the sink but goes to standard error, and SetSink from inside the sink is
// refused with a line there. A sink must not call into the broker: a broker
// call may need a lock held by a thread that is waiting to log, and the two
// would wait for each other.
using Sink = std::function<void(Level, std::string_view message)>;
void SetSink(Sink sink);

// Writes one line at `level` (if enabled).
void Write(Level level, std::string_view message);
// printf-style forms; the arguments are not formatted when the level is off.
void Logf(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Debugf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Infof(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Warnf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text form of a line for a non-terminal, without the newline:
// time="..." level=... msg=...; the message is quoted when it is empty or
// holds blanks, quotes, '=' or control characters. Exposed for tests.
std::string FormatText(std::string_view time, Level level, std::string_view message);

}  // namespace vantor::platform::log
