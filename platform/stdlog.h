// The standard line logger of the programs: one process-wide logger writing
// to standard error, each line "YYYY/MM/DD HH:MM:SS message" in local time,
// with a newline added when the message lacks one.
//
// Thread-safety: lines from several threads never interleave.
#pragma once

#include <string>
#include <string_view>

namespace vantor::platform::stdlog {

void Print(std::string_view message);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the line, then ends the process at once with exit status 1,
// without running exit-time clean-up (atexit handlers, static destructors).
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes all of `data` to descriptor `fd`, going on after interrupted and
// partial writes; false when a write fails otherwise, the rest then being
// dropped. For the loggers, which have nowhere to report such a failure.
bool WriteAll(int fd, std::string_view data);

// The line for `message` at the given local time fields; exposed for tests.
std::string FormatLine(int year, int month, int day, int hour, int min, int sec, std::string_view message);

}  // namespace vantor::platform::stdlog
