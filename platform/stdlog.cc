#include "platform/stdlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/error.h"

namespace platform::stdlog {
namespace {

std::string VFormat(const char* format, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, format, ap2);
  }
  va_end(ap2);
  return out;
}

}  // namespace

std::string FormatLine(int year, int month, int day, int hour, int min, int sec, std::string_view message) {
  std::string line = Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", year, month, day, hour, min, sec);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  std::string line = FormatLine(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                local.tm_min, local.tm_sec, message);
  std::string_view rest = line;
  // One line at a time: a single write usually keeps a line whole, but a
  // long line or a partial write to a pipe could otherwise be split by
  // another thread's line. Never destroyed, so usable during exit.
  static std::mutex* mu = new std::mutex;
  std::lock_guard lock(*mu);
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = VFormat(format, ap);
  va_end(ap);
  Print(msg);
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

void Fatalf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = VFormat(format, ap);
  va_end(ap);
  Fatal(msg);
}

}  // namespace platform::stdlog
