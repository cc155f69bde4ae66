// Many connections that dribble a header a byte at a time or sit idle, and
// event streams, held at once: every other client is still answered, and
// none of the held connections is dropped or starved for it. A few hundred
// for a few seconds here; `make stress` runs thousands for a minute
// (VANTOR_SLOW_CLIENTS, VANTOR_SLOW_SECONDS).
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/http/harness.h"
#include "tests/http/raw.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

int envInt(const char* name, int fallback) {
  const char* v = getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Each response on a keep-alive connection, read whole by its length.
int exchange(RawConnection& c, const std::string& request, size_t* seen) {
  if (!c.Send(request)) return 0;
  const std::string& got = c.ReadUntil(
      [&](const std::string& s) {
        size_t end = s.find("\r\n\r\n", *seen);
        if (end == std::string::npos) return false;
        size_t cl = s.find("Content-Length: ", *seen);
        size_t body =
            cl != std::string::npos && cl < end ? std::strtoul(s.c_str() + cl + 16, nullptr, 10) : 0;
        return s.size() >= end + 4 + body;
      },
      30s);
  size_t end = got.find("\r\n\r\n", *seen);
  if (end == std::string::npos) return 0;
  int status = std::atoi(got.substr(*seen + 9, 3).c_str());
  size_t cl = got.find("Content-Length: ", *seen);
  size_t body = cl != std::string::npos && cl < end ? std::strtoul(got.c_str() + cl + 16, nullptr, 10) : 0;
  *seen = end + 4 + body;
  return status;
}

TEST(SlowClientsConcurrentTest, OthersAreAnsweredWhileManyConnectionsDribbleOrIdle) {
  const int clients = envInt("VANTOR_SLOW_CLIENTS", 300);
  const int seconds = envInt("VANTOR_SLOW_SECONDS", 3);
  constexpr int kStreams = 20;
  // Each held connection is two descriptors here (both ends).
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t need = 2 * static_cast<rlim_t>(clients + kStreams) + 256;
  if (lim.rlim_cur < need) {
    lim.rlim_cur = std::min(need, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < need) GTEST_SKIP() << "the descriptor limit " << lim.rlim_max << " is below " << need;

  platform::testing::ScratchDir dir;
  ServedBroker served(dir.path());
  HTTPOptions o;
  // The held connections stay within their bounds for the whole run.
  o.HeaderTimeout = std::chrono::seconds(seconds + 60);
  o.IdleTimeout = std::chrono::seconds(seconds + 60);
  ASSERT_TRUE(served.Start(o));
  // A topic is made by publishing (here, in-process); reads of a name the
  // broker does not have are 404.
  served.broker().NewTopic("s");
  const int port = served.server().Port();

  std::vector<std::unique_ptr<RawConnection>> idle, dribbling, streams;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(c->ok()) << i;
    if (i % 2 == 0) {
      idle.push_back(std::move(c));
    } else {
      ASSERT_TRUE(c->Send("GET /healthz HTTP/1.1\r\nHost: a\r\nX-Slow: "));
      dribbling.push_back(std::move(c));
    }
  }
  for (int i = 0; i < kStreams; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(c->Send("GET /topics/s/events HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_NE(
        c->ReadUntil([](const std::string& s) { return s.find(": connected") != std::string::npos; }, 60s)
            .find(": connected"),
        std::string::npos);
    streams.push_back(std::move(c));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> dribble_failures{0};
  std::thread dribbler([&] {
    while (!stop.load()) {
      for (auto& c : dribbling) {
        if (!c->Send("a")) dribble_failures++;
      }
      std::this_thread::sleep_for(500ms);
    }
  });

  RawConnection client(port);
  size_t seen = 0;
  int health = 0, published = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(exchange(client, "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", &seen), 200);
    ++health;
    ASSERT_EQ(
        exchange(client, "POST /topics/s/messages HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
                 &seen),
        201);
    ++published;
  }
  stop.store(true);
  dribbler.join();
  EXPECT_GT(health, 0);
  EXPECT_EQ(dribble_failures.load(), 0);
  // Every stream got every message.
  const std::string last = "id: " + std::to_string(published) + "\n";
  for (auto& s : streams) {
    EXPECT_NE(s->ReadUntil([&](const std::string& got) { return got.find(last) != std::string::npos; }, 60s)
                  .find(last),
              std::string::npos);
  }
  // The held connections are still held: nothing was answered or closed.
  for (auto* group : {&idle, &dribbling}) {
    for (auto& c : *group) {
      EXPECT_EQ(c->ReadUntil([](const std::string&) { return false; }, 1ms), "");
      EXPECT_FALSE(c->closed());
    }
  }
}

}  // namespace
}  // namespace vantor::testing
