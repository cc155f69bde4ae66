// What the dashboard costs the server that serves it:
//   - the page's weight (one GET of /, everything it needs inline);
//   - the server's CPU with D dashboards open, against the same server and
//     the same publishing load with none, measured in the same run.
// A dashboard here does what the page does in a browser: every two seconds
// GET /topics and GET /metrics, and one event stream of its chosen topic
// read as it comes. The dashboards run in a child process forked before the
// broker exists, so the parent's CPU time (getrusage) is the broker's, the
// server's and the publisher's alone.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "vantor/http.h"
#include "vantor/vantor.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTopics = 100;
constexpr auto kPhase = std::chrono::seconds(10);
constexpr auto kPublishEvery = std::chrono::milliseconds(10);  // 100 messages a second in all

using TempDir = vantor::platform::testing::ScratchDir;

std::unique_ptr<vantor::Vantor> OpenBroker(const std::string& dir) {
  vantor::Options o;
  o.LogPath = dir;
  o.Metrics = true;
  auto b = vantor::NewVantor(o);
  if (!b) {
    fprintf(stderr, "broker: %s\n", b.error().Text().c_str());
    abort();
  }
  return std::move(*b);
}

std::unique_ptr<vantor::HTTPServer> Serve(vantor::Vantor& broker) {
  vantor::HTTPOptions o;
  o.Listen = "127.0.0.1:0";
  auto s = vantor::ServeHTTP(broker, o);
  if (!s) {
    fprintf(stderr, "serve: %s\n", s.error().Text().c_str());
    abort();
  }
  return std::move(*s);
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string TopicName(int i) { return "dash.t" + std::to_string(i); }

// The child: waits for the port on `in`, then runs `dashboards` of them
// until killed.
[[noreturn]] void RunDashboards(int in, int dashboards) {
  int port = 0;
  if (read(in, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(0);
  std::vector<std::thread> ts;
  for (int d = 0; d < dashboards; ++d) {
    ts.emplace_back([port] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      for (;;) {
        auto next = Clock::now() + std::chrono::seconds(2);
        auto t = cli.Get("/topics");
        auto m = cli.Get("/metrics");
        if (!t || t->status != 200 || !m || m->status != 200) _exit(3);
        std::this_thread::sleep_until(next);
      }
    });
    ts.emplace_back([port, d] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(3600, 0);
      for (;;) {
        cli.Get("/topics/" + TopicName(d % kTopics) + "/events?from=1",
                [](const char*, size_t) { return true; });
      }
    });
  }
  for (auto& t : ts) t.join();
  _exit(0);
}

struct Phase {
  double cpu = 0;   // CPU seconds of this process
  double wall = 0;  // seconds
};

// Publishes round-robin over the topics for kPhase and returns this
// process's CPU over it.
Phase Measure(vantor::Vantor& broker, const std::vector<vantor::TopicPtr>& topics) {
  const double c0 = CPUSeconds();
  const auto t0 = Clock::now();
  auto next = t0;
  for (size_t i = 0; Clock::now() - t0 < kPhase; ++i) {
    if (!broker.Publish(topics[i % topics.size()], std::string(64, 'd'))) abort();
    next += kPublishEvery;
    std::this_thread::sleep_until(next);
  }
  Phase p;
  p.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  p.cpu = CPUSeconds() - c0;
  return p;
}

void BM_DashboardServerCPU(benchmark::State& state) {
  const int dashboards = static_cast<int>(state.range(0));
  double base_pct = 0, with_pct = 0;
  int rounds = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    const pid_t child = fork();
    if (child < 0) abort();
    if (child == 0) {
      close(fds[1]);
      RunDashboards(fds[0], dashboards);
    }
    close(fds[0]);
    {
      TempDir dir;
      auto broker = OpenBroker(dir.path());
      std::vector<vantor::TopicPtr> topics;
      for (int i = 0; i < kTopics; ++i) {
        topics.push_back(broker->NewTopic(TopicName(i)));
        if (!broker->Publish(topics.back(), "first")) abort();
      }
      auto server = Serve(*broker);
      // Without dashboards, then with them, the publishing the same.
      const Phase base = Measure(*broker, topics);
      const int port = server->Port();
      if (write(fds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) abort();
      std::this_thread::sleep_for(std::chrono::seconds(1));  // let them connect
      const Phase with = Measure(*broker, topics);
      kill(child, SIGKILL);
      int status = 0;
      waitpid(child, &status, 0);
      if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        state.SkipWithError("a dashboard request failed");
      base_pct += 100 * base.cpu / base.wall;
      with_pct += 100 * with.cpu / with.wall;
      ++rounds;
      server->Stop();
      broker->Close();
    }
    close(fds[1]);
  }
  base_pct /= rounds;
  with_pct /= rounds;
  state.counters["cpu_pct_without"] = base_pct;
  state.counters["cpu_pct_with"] = with_pct;
  state.counters["cpu_pct_per_dashboard"] = (with_pct - base_pct) / dashboards;
  state.counters["ratio"] = base_pct > 0 ? with_pct / base_pct : 0;
}
BENCHMARK(BM_DashboardServerCPU)->Arg(10)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The page and everything it needs, in one response.
void BM_DashboardPageWeight(benchmark::State& state) {
  TempDir dir;
  auto broker = OpenBroker(dir.path());
  auto server = Serve(*broker);
  httplib::Client cli("127.0.0.1", server->Port());
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = cli.Get("/");
    if (!r || r->status != 200) {
      state.SkipWithError("GET / failed");
      break;
    }
    bytes = r->body.size();
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  server->Stop();
  broker->Close();
}
BENCHMARK(BM_DashboardPageWeight)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
