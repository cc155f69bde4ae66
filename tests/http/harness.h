// A broker served over HTTP on a free loopback port, in a private log
// directory, and curl to talk to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "http/server.h"
#include "platform/metrics/registry.h"
#include "tests/http/process.h"
#include "tests/platform/scratch_dir.h"
#include "vantor/vantor.h"

namespace vantor::testing {

struct HTTPResult {
  int status = 0;  // 0 when curl failed
  std::string headers;
  std::string body;
  std::string curl_error;
};

// Runs curl with `args` (the URL among them) and splits what it got. Interim
// 1xx answers (100 Continue) are skipped.
inline HTTPResult Curl(const std::vector<std::string>& args, const std::string& stdin_data = "") {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = Run(argv, stdin_data);
  HTTPResult h;
  h.curl_error = r.err;
  std::string_view out = r.out;
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    if (out.substr(0, 5) != "HTTP/" || end == std::string_view::npos) return h;
    std::string_view block = out.substr(0, end + 2);
    size_t sp = block.find(' ');
    int status = std::atoi(std::string(block.substr(sp + 1, 3)).c_str());
    out.remove_prefix(end + 4);
    if (status >= 100 && status < 200) continue;
    h.status = status;
    h.headers = std::string(block);
    h.body = std::string(out);
    return h;
  }
}

// The value of header `name` (case-insensitive) in a header block.
inline std::string Header(const std::string& headers, const std::string& name) {
  std::string lower_name;
  for (char c : name) lower_name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t eol = headers.find("\r\n", pos);
    if (eol == std::string::npos) eol = headers.size();
    std::string line = headers.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key;
      for (char c : line.substr(0, colon))
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == lower_name) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
    }
    pos = eol + 2;
  }
  return "";
}

// A broker with metrics in a registry of its own, in a scratch log path,
// and its HTTP server on 127.0.0.1 and a free port.
class ServedBroker {
 public:
  explicit ServedBroker(const std::string& log_path) : log_path_(log_path) {}
  ~ServedBroker() { Stop(); }

  // Opens the broker (again) and starts serving it.
  ::testing::AssertionResult Start(HTTPOptions options = {}) {
    Stop();
    registry_ = std::make_unique<platform::metrics::Registry>();
    platform::Result<std::unique_ptr<Vantor>> b = NewVantor({[this](Options& o) {
                                                              o.LogPath = log_path_;
                                                              o.Metrics = true;
                                                              return platform::Error();
                                                            }},
                                                            {.Registry = registry_.get()});
    if (!b) return ::testing::AssertionFailure() << b.error().Text();
    broker_ = std::move(*b);
    options.Listen = "127.0.0.1:0";
    platform::Result<std::unique_ptr<HTTPServer>> s = ServeHTTP(*broker_, options);
    if (!s) return ::testing::AssertionFailure() << s.error().Text();
    server_ = std::move(*s);
    return ::testing::AssertionSuccess();
  }

  void Stop() {
    if (server_) server_->Stop();
    server_.reset();
    broker_.reset();
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  Vantor& broker() { return *broker_; }
  HTTPServer& server() { return *server_; }
  const std::string& LogPath() const { return log_path_; }

 private:
  std::string log_path_;
  std::unique_ptr<platform::metrics::Registry> registry_;
  std::unique_ptr<Vantor> broker_;
  std::unique_ptr<HTTPServer> server_;
};

}  // namespace vantor::testing
