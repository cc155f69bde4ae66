/*
 * Turns request records into text lines and hands them to one background thread that does the file
 * writes. Callers of Write format the line themselves, append it to a bounded queue under the
 * mutex and wake the thread; run takes the whole queue at once and writes it with the mutex
 * released. The destructor sets the stop flag, and the thread leaves only once the queue is empty,
 * so lines already queued are written before the file is closed.
 */
#include "http/access_log.h"

#include <errno.h>
#include <time.h>

#include <system_error>

#include "platform/escape.h"

namespace vantor::http {

using platform::Error;
using platform::Result;

std::string AccessLine(const AccessRecord& r) {
  using namespace std::chrono;
  const auto since = r.time.time_since_epoch();
  const time_t secs = static_cast<time_t>(duration_cast<seconds>(since).count());
  const auto ms = static_cast<int>(duration_cast<milliseconds>(since).count() % 1000);
  struct tm utc {};
  gmtime_r(&secs, &utc);
  char when[96];
  std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
  std::string line = when;
  line += ' ';
  line += r.client.empty() ? "-" : r.client;
  line += ' ';
  // The terminal style leaves spaces as they are; the reader refuses a
  // method or target with one, so fields stay split at spaces.
  if (r.method.empty()) {
    line += '-';
  } else {
    platform::AppendEscaped(line, r.method, platform::kTerminalText);
  }
  line += ' ';
  if (r.target.empty()) {
    line += '-';
  } else {
    platform::AppendEscaped(line, r.target, platform::kTerminalText);
  }
  char tail[96];
  std::snprintf(tail, sizeof tail, " %d %llu %.3fms\n", r.status, static_cast<unsigned long long>(r.bytes),
                duration<double, std::milli>(r.took).count());
  line += tail;
  return line;
}

Result<std::unique_ptr<AccessLog>> AccessLog::Open(const std::string& where) {
  if (where == "-") return std::unique_ptr<AccessLog>(new AccessLog(stdout, false));
  std::FILE* f = std::fopen(where.c_str(), "ae");
  if (f == nullptr) {
    return Error::New("access log " + where + ": " +
                      std::error_code(errno, std::generic_category()).message());
  }
  return std::unique_ptr<AccessLog>(new AccessLog(f, true));
}

// The thread starts inside the initializer list; thread_ is declared last in the class, so the
// mutex, queue and flags that run uses are already constructed.
AccessLog::AccessLog(std::FILE* file, bool owned) : file_(file), owned_(owned), thread_([this] { run(); }) {}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  // The join must come before the close, since the thread may still be writing to file_.
  thread_.join();
  if (owned_) {
    std::fclose(file_);
  } else {
    std::fflush(file_);
  }
}

void AccessLog::Write(const AccessRecord& r) {
  std::string line = AccessLine(r);
  {
    std::lock_guard lock(mu_);
    // When the queue is full the new line is the one lost, and the caller is not held up.
    if (lines_.size() >= kMaxQueued) {
      ++dropped_;
      return;
    }
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
}

void AccessLog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
    if (lines_.empty()) return;  // stopping, and everything written
    std::deque<std::string> batch;
    // Lines and drop count are taken under one lock, so the notice below follows the batch that
    // filled the queue.
    batch.swap(lines_);
    uint64_t dropped = dropped_;
    dropped_ = 0;
    lock.unlock();
    for (const std::string& line : batch) std::fwrite(line.data(), 1, line.size(), file_);
    if (dropped > 0) {
      std::fprintf(file_, "# access log: %llu lines dropped while the log was behind\n",
                   static_cast<unsigned long long>(dropped));
    }
    std::fflush(file_);
    lock.lock();
  }
}

}  // namespace vantor::http
