// The library's log lines: where they go and which are written.
//
//   vantor::SetLogLevel(vantor::LogLevel::Warning);   // warnings and worse only
//   vantor::SetLogSink([](vantor::LogLevel level, std::string_view line) {
//     my_logger.Write(vantor::LogLevelName(level), line);
//   });
//
// By default every line at Info or more severe goes to standard error, one
// line at a time (never interleaved), as
//   time="2026-12-20T05:20:05Z" level=warning msg="cannot publish message foo#3 to a"
// or, on a terminal, a short coloured form "WARN[0003] message". Logging
// never ends the process: Panic and Fatal are only levels.
//
// Thread-safety: every function may be called from any thread at any time;
// the settings are process-wide.
#pragma once

#include <functional>
#include <string_view>

#include "vantor/export.h"

namespace vantor {

// Most severe first. A line is written when its level is the threshold or
// more severe (numerically at or below it).
enum class LogLevel : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug" or "trace".
VANTOR_EXPORT std::string_view LogLevelName(LogLevel level);

// The threshold; Info by default.
VANTOR_EXPORT void SetLogLevel(LogLevel level);
VANTOR_EXPORT LogLevel GetLogLevel();

// A sink receives every line the threshold lets through, as its level and
// message (without time or newline). An empty function restores the
// default sink (standard error). The sink is called for one line at a time,
// never concurrently, under the logger's lock. A line logged from inside
// the sink (directly or through code it calls) does not reach the sink but
// goes to standard error, and SetLogSink from inside the sink is refused
// with a line there. A sink must not call into the broker: a broker call
// may need a lock held by a thread that is waiting to log, and the two
// would wait for each other.
using LogSink = std::function<void(LogLevel level, std::string_view message)>;
VANTOR_EXPORT void SetLogSink(LogSink sink);

}  // namespace vantor
