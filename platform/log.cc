/*
 * Drops log lines above the threshold, formats the rest and delivers them one at a time. The
 * printf-style functions build the text and pass it to Write, which gives it to the installed
 * sink, or to DefaultSink when none is set. The threshold is an atomic read without a lock, while
 * the sink sits behind a mutex held for the whole delivery. A per-thread flag marks a running
 * sink, and Write and SetSink test it before they lock.
 */
#include "platform/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/escape.h"
#include "platform/stdlog.h"
#include "platform/time.h"

namespace vantor::platform::log {
namespace {

// Relaxed order is enough because no other data is published through this value; another thread
// may act on the old level for a moment.
std::atomic<int> threshold{static_cast<int>(Level::Info)};

struct SinkState {
  std::mutex mu;
  Sink sink;
};

// Set while this thread runs the sink. A line the sink logs, directly or
// through code it calls, would wait for the lock this thread holds; it goes
// to standard error instead.
thread_local bool t_in_sink = false;
SinkState& State() {
  static SinkState* s = new SinkState;  // never destroyed: usable during exit
  return *s;
}

const Time& StartTime() {
  static const Time start = Time::Now();
  return start;
}
// Forces the start time to be taken during static initialization; otherwise the terminal's seconds
// would count from the first line logged there.
[[maybe_unused]] const bool kStartTaken = (StartTime(), true);

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative, pass the <=
  // ' ' test and force quotes around UTF-8 text.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s, kQuotedText);
  out.push_back('"');
}

void DefaultSink(Level level, std::string_view message) {
  static const bool tty = ::isatty(STDERR_FILENO) == 1;
  std::string line;
  if (tty) {
    static const char* kColor[] = {"31", "31", "31", "33", "36", "37", "37"};
    // A level outside the named ones gets the colour of the nearest one.
    int colour = std::clamp(static_cast<int>(level), 0, 6);
    // Four letters keep the tags the same width: "warning" becomes "WARN". The case shift below
    // relies on names being lowercase ASCII.
    std::string upper(LevelName(level).substr(0, 4));
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    int64_t secs = Time::Now().NanosSince(StartTime()) / 1'000'000'000;
    line = Sprintf("\x1b[%sm%s\x1b[0m[%04lld] ", kColor[colour], upper.c_str(), static_cast<long long>(secs));
    line.append(message);
  } else {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    // RFC 3339 wants the zone as +hh:mm, strftime gives +hhmm.
    std::string_view raw(buf);
    // Splits before the last two digits: a stamp ending in "+0230" becomes "+02", ":" and "30".
    std::string ts(raw.substr(0, raw.size() - 2));
    ts.push_back(':');
    ts.append(raw.substr(raw.size() - 2));
    line = FormatText(ts, level, message);
  }
  line.push_back('\n');
  stdlog::WriteAll(STDERR_FILENO, line);  // one write per line: lines never interleave
}

}  // namespace

std::string_view LevelName(Level level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  int i = static_cast<int>(level);
  return (i >= 0 && i <= 6) ? kNames[i] : std::string_view("unknown");
}

void SetLevel(Level level) { threshold.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(threshold.load(std::memory_order_relaxed)); }

void SetSink(Sink sink) {
  if (t_in_sink) {
    DefaultSink(Level::Error, "log: SetSink called from inside the sink; the sink stays as it is");
    return;
  }
  auto& s = State();
  // The lock is also held while a sink runs, so this waits for a call in progress; once it
  // returns, the previous sink is no longer running.
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

void Write(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  if (t_in_sink) {
    DefaultSink(level, message);
    return;
  }
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (s.sink) {
    // Clears the flag even when the sink throws; left set, it would send this thread's later lines
    // past the sink.
    struct InSink {
      InSink() { t_in_sink = true; }
      ~InSink() { t_in_sink = false; }
      InSink(const InSink&) = delete;
      InSink& operator=(const InSink&) = delete;
    } in_sink;
    s.sink(level, message);
  } else {
    DefaultSink(level, message);
  }
}

// Must expand directly in a variadic function whose last named parameter is `format`; its return
// leaves that function before any formatting is done.
#define VANTOR_LOGF(level)                \
  if (!Enabled(level)) return;            \
  va_list ap;                             \
  va_start(ap, format);                   \
  std::string msg = VSprintf(format, ap); \
  va_end(ap);                             \
  Write(level, msg)

void Logf(Level level, const char* format, ...) { VANTOR_LOGF(level); }
void Debugf(const char* format, ...) { VANTOR_LOGF(Level::Debug); }
void Infof(const char* format, ...) { VANTOR_LOGF(Level::Info); }
void Warnf(const char* format, ...) { VANTOR_LOGF(Level::Warning); }

std::string FormatText(std::string_view time, Level level, std::string_view message) {
  std::string line = "time=\"";
  line.append(time).append("\" level=").append(LevelName(level)).append(" msg=");
  if (NeedsQuoting(message)) {
    AppendQuoted(line, message);
  } else {
    line.append(message);
  }
  return line;
}

}  // namespace vantor::platform::log
