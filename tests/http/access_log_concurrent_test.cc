// The access log under many clients at once: one whole line per request,
// none lost or interleaved, while the requests' threads (the loop, the
// workers, a stream's own) finish in any order.
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/harness.h"
#include "tests/http/raw.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

TEST(AccessLogConcurrentTest, EveryRequestOfManyClientsHasOneWholeLine) {
  platform::testing::ScratchDir dir;
  std::filesystem::create_directory(dir / "logs");
  ServedBroker served(dir / "logs");
  HTTPOptions o;
  o.AccessLog = dir / "access.log";
  ASSERT_TRUE(served.Start(o));
  served.broker().NewTopic("t");
  const int port = served.server().Port();
  constexpr int kThreads = 8, kEach = 25;
  // Each thread alternates a publish (a worker's answer), a health check
  // (the loop's) and a replay (a long request's own thread).
  const std::string requests[] = {
      "POST /topics/t/messages HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
      "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      "GET /topics/t/messages?limit=5 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
  };
  std::atomic<int> answered{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        RawConnection c(port);
        if (!c.ok() || !c.Send(requests[(t + i) % 3])) continue;
        if (c.ReadToClose().rfind("HTTP/1.1 2", 0) == 0) answered++;
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(answered.load(), kThreads * kEach);
  served.Stop();

  std::ifstream in(dir / "access.log");
  const std::regex form(R"(^\S+Z 127\.0\.0\.1 (POST|GET) /\S* 20[01] \d+ \d+\.\d{3}ms$)");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_EQ(lines, kThreads * kEach);
}

}  // namespace
}  // namespace vantor::testing
