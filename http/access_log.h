// The server's access log: one line per request, written by a thread of its
// own so that a slow file or terminal never holds up the event loop.
// Internal to the http module.
//
// A line reads
//   2027-01-02T05:49:12.345Z 127.0.0.1 GET /topics/foo/messages?from=1 200 1234 0.812ms
// the time the request's first byte came (UTC, milliseconds), the client's
// address, the method, the target as sent, the status, the bytes of the
// body sent and the time from the first byte to the end of the response
// (a stream's whole life). Method and target are escaped for a terminal
// (a control byte or one that is not UTF-8 reads \xNN); "-" stands for a
// method or target a malformed request never gave. No header is logged,
// the token's included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/result.h"

namespace vantor::http {

struct AccessRecord {
  std::chrono::system_clock::time_point time;
  std::string client;
  std::string_view method;
  std::string_view target;
  int status = 0;
  uint64_t bytes = 0;
  std::chrono::steady_clock::duration took{};
};

// The line a record reads as, with its final newline.
std::string AccessLine(const AccessRecord& r);

class AccessLog {
 public:
  // "-" writes to standard output; any other name is a file, created if
  // needed and appended to.
  static platform::Result<std::unique_ptr<AccessLog>> Open(const std::string& where);
  // Writes what is queued, then closes the file.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues the record's line. Beyond kMaxQueued lines waiting, lines are
  // dropped and counted, and the log says how many once it catches up.
  void Write(const AccessRecord& r);

  static constexpr size_t kMaxQueued = 65536;

 private:
  AccessLog(std::FILE* file, bool owned);
  void run();

  std::FILE* const file_;
  const bool owned_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;  // guarded by mu_
  uint64_t dropped_ = 0;           // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::thread thread_;
};

}  // namespace vantor::http
