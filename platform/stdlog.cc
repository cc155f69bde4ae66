#include "platform/stdlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/error.h"

namespace vantor::platform::stdlog {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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
  // One line at a time: a single write usually keeps a line whole, but a
  // long line or a partial write to a pipe could otherwise be split by
  // another thread's line. Never destroyed, so usable during exit.
  static std::mutex* mu = new std::mutex;
  std::lock_guard lock(*mu);
  WriteAll(STDERR_FILENO, line);
}

void Printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = VSprintf(format, ap);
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
  std::string msg = VSprintf(format, ap);
  va_end(ap);
  Fatal(msg);
}

}  // namespace vantor::platform::stdlog
