// Clients publishing, fetching and streaming at once, through one server.
#include <mutex>
#include <set>
#include <thread>

#include "tests/http/harness.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServerConcurrentTest, ParallelPublishersGetEveryIDOnce) {
  platform::testing::ScratchDir dir;
  ServedBroker served(dir.path());
  ASSERT_TRUE(served.Start());
  constexpr int kThreads = 8, kEach = 10;
  // A topic is made by publishing (here, in-process); reads of a name the
  // broker does not have are 404.
  served.broker().NewTopic("p");
  Child stream;
  ASSERT_TRUE(stream.Start({"curl", "-sS", "-N", served.URL("/topics/p/events")}));
  ASSERT_TRUE(
      stream.ReadUntil([](const std::string& s) { return s.find(": connected") != std::string::npos; }, 60s));

  std::mutex mu;
  std::multiset<std::string> ids;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every other request is a batch of two.
        bool batch = i % 2 == 1;
        HTTPResult r = Curl({"-X", "POST", "--data-binary", "@-",
                             served.URL(std::string("/topics/p/messages") + (batch ? "?batch=lines" : ""))},
                            batch ? "x\ny\n" : "t" + std::to_string(t));
        std::lock_guard lock(mu);
        EXPECT_EQ(r.status, 201) << r.body;
        // {"id":N} or {"ids":[N,M]}
        std::string digits;
        for (char c : r.body) {
          if (c >= '0' && c <= '9') {
            digits += c;
          } else if (!digits.empty()) {
            ids.insert(digits);
            digits.clear();
          }
        }
      }
    });
  }
  // Fetching at the same time.
  std::atomic<int> fetched{0};
  std::thread fetcher([&] {
    for (int i = 0; i < 20; ++i) {
      if (Curl({served.URL("/topics/p/messages/next")}).status == 200) fetched++;
    }
  });
  for (auto& t : ts) t.join();
  fetcher.join();

  const int total = kThreads * kEach / 2 * 3;
  ASSERT_EQ(ids.size(), static_cast<size_t>(total));
  for (int id = 1; id <= total; ++id) EXPECT_EQ(ids.count(std::to_string(id)), 1u) << id;
  // The stream saw every message, in ID order.
  ASSERT_TRUE(stream.ReadUntil(
      [&](const std::string& s) {
        return s.find("id: " + std::to_string(total) + "\n") != std::string::npos;
      },
      60s))
      << stream.Out();
  size_t pos = 0;
  for (int id = 1; id <= total; ++id) {
    size_t at = stream.Out().find("\nid: " + std::to_string(id) + "\n", pos);
    ASSERT_NE(at, std::string::npos) << id;
    pos = at;
  }
  HTTPResult topics = Curl({served.URL("/topics")});
  EXPECT_NE(topics.body.find("\"sequence\":" + std::to_string(total) +
                             ",\"queue_length\":" + std::to_string(total - fetched.load())),
            std::string::npos)
      << topics.body;
  served.Stop();
  EXPECT_EQ(stream.Wait(), 0);
}

}  // namespace
}  // namespace vantor::testing
