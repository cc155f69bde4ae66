// The HTTP service and the offline verify against in-process baselines
// measured in the same run:
//   - POST publish over keep-alive from 16 clients vs Publish from 16 threads;
//   - the same POSTs with the access log written to a file, and with two
//     message headers each, vs plain POSTs to the same broker;
//   - event-stream fan-out to 100 clients vs 100 in-process lossless
//     subscriptions;
//   - verify of 1 GiB of logs vs a raw sequential read of the same files;
//   - the JSON replay of 20,000 stored messages over HTTP, 1,000 a request,
//     vs Read(1000) in process with each message's JSON made from it;
//   - /healthz and publish latency (p50, p99) with 5,000 connections held
//     (half idle, half dribbling a header a byte a second) and 100 event
//     streams, vs the same server with none held.
// Each benchmark runs both sides in turn and reports the ratio of their
// rates as the counter "ratio" (ours / baseline).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "cli/offline_log.h"
#include "http/json.h"
#include "http/server.h"
#include "platform/metrics/registry.h"
#include "seglog/segment.h"
#include "vantor/vantor.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

// A fresh directory under $TMPDIR, removed at the end.
class TempDir {
 public:
  TempDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vantor-bench-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fsys::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<vantor::Vantor> OpenBroker(const std::string& dir) {
  auto b = vantor::NewVantor({[&](vantor::Options& o) {
    o.LogPath = dir;
    return vantor::platform::Error();
  }});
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

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kClients = 16;

// 16 clients over keep-alive, each posting its share, against 16 threads
// calling Publish on the same topic.
void BM_PublishOverHTTPvsPublish(benchmark::State& state) {
  const int per_client = static_cast<int>(state.range(0));
  const std::string payload(100, 'p');
  double http_s = 0, inproc_s = 0;
  int64_t done = 0;
  for (auto _ : state) {
    TempDir dir;
    auto broker = OpenBroker(dir.path());
    auto server = Serve(*broker);
    const int port = server->Port();
    vantor::TopicPtr topic = broker->NewTopic("inproc");

    auto t0 = Clock::now();
    {
      std::vector<std::thread> ts;
      ts.reserve(kClients);
      for (int c = 0; c < kClients; ++c) {
        ts.emplace_back([&] {
          for (int i = 0; i < per_client; ++i) {
            if (!broker->Publish(topic, payload)) abort();
          }
        });
      }
      for (auto& t : ts) t.join();
    }
    auto t1 = Clock::now();
    {
      std::atomic<int> failed{0};
      std::vector<std::thread> ts;
      ts.reserve(kClients);
      for (int c = 0; c < kClients; ++c) {
        ts.emplace_back([&] {
          httplib::Client cli("127.0.0.1", port);
          cli.set_keep_alive(true);
          cli.set_tcp_nodelay(true);
          for (int i = 0; i < per_client; ++i) {
            auto r = cli.Post("/topics/http/messages", payload, "application/octet-stream");
            if (!r || r->status != 201) failed++;
          }
        });
      }
      for (auto& t : ts) t.join();
      if (failed.load() != 0) state.SkipWithError("a POST failed");
    }
    auto t2 = Clock::now();
    inproc_s += Seconds(t1 - t0);
    http_s += Seconds(t2 - t1);
    done += int64_t{kClients} * per_client;
  }
  state.counters["http_msgs_per_s"] = static_cast<double>(done) / http_s;
  state.counters["inproc_msgs_per_s"] = static_cast<double>(done) / inproc_s;
  state.counters["ratio"] = inproc_s / http_s;
}
BENCHMARK(BM_PublishOverHTTPvsPublish)->Arg(250)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The seconds 16 keep-alive clients take to post `per_client` messages
// each to `topic` on `port`, with `headers` on every request.
double PostAll(int port, const std::string& topic, int per_client, const httplib::Headers& headers,
               benchmark::State& state) {
  const std::string payload(100, 'p');
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  ts.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    ts.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      for (int i = 0; i < per_client; ++i) {
        auto r = cli.Post("/topics/" + topic + "/messages", headers, payload, "application/octet-stream");
        if (!r || r->status != 201) failed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed.load() != 0) state.SkipWithError("a POST failed");
  return Seconds(Clock::now() - t0);
}

// Plain POSTs against POSTs to a second server on the same broker that
// writes an access log to a file, and against POSTs carrying two message
// headers; the three take turns in each round, each on a topic of its own.
// Ratios are plain time over the variant's: 1 is no cost.
void BM_PublishWithAccessLogAndHeaders(benchmark::State& state) {
  const int per_client = static_cast<int>(state.range(0));
  double plain_s = 0, logged_s = 0, headers_s = 0;
  const httplib::Headers none;
  const httplib::Headers two = {{"Vantor-Header-Trace", "4bf92f3577b34da6a3ce929d0e0e4736"},
                                {"Vantor-Header-Kind", "order.paid"}};
  int round = 0;
  for (auto _ : state) {
    TempDir dir;
    fsys::create_directory(dir.path() + "/logs");
    auto broker = OpenBroker(dir.path() + "/logs");
    auto plain = Serve(*broker);
    vantor::HTTPOptions o;
    o.Listen = "127.0.0.1:0";
    o.AccessLog = dir.path() + "/access.log";
    auto logged = vantor::ServeHTTP(*broker, o);
    if (!logged) {
      state.SkipWithError(logged.error().Text().c_str());
      return;
    }
    // The order turns each round, so that none of the three always runs
    // first on a fresh broker.
    const std::string r = std::to_string(round);
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0:
          plain_s += PostAll(plain->Port(), "plain" + r, per_client, none, state);
          break;
        case 1:
          logged_s += PostAll((*logged)->Port(), "logged" + r, per_client, none, state);
          break;
        default:
          headers_s += PostAll(plain->Port(), "headers" + r, per_client, two, state);
          break;
      }
    }
    ++round;
  }
  const double n = static_cast<double>(state.iterations()) * kClients * per_client;
  state.counters["plain_msgs_per_s"] = n / plain_s;
  state.counters["access_log_ratio"] = plain_s / logged_s;
  state.counters["headers_ratio"] = plain_s / headers_s;
}
BENCHMARK(BM_PublishWithAccessLogAndHeaders)
    ->Arg(250)
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

constexpr int kStreams = 100;

// Publishes `total` messages in batches of 100 and returns the time until
// `delivered` reaches kStreams * total.
template <class F>
double PublishAndWait(vantor::Vantor& broker, const vantor::TopicPtr& topic, int total,
                      std::atomic<int64_t>& delivered, F&& before) {
  before();
  auto t0 = Clock::now();
  for (int sent = 0; sent < total; sent += 100) {
    std::vector<std::string> batch(static_cast<size_t>(std::min(100, total - sent)), std::string(64, 'e'));
    if (!broker.PublishBatch(topic, std::move(batch)).Error.ok()) abort();
  }
  const int64_t want = int64_t{kStreams} * total;
  while (delivered.load() < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return Seconds(Clock::now() - t0);
}

// 100 event-stream clients against 100 lossless subscriptions, each
// receiving every message.
void BM_EventFanOutVsSubscribers(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  double http_s = 0, inproc_s = 0;
  int64_t delivered_total = 0;
  for (auto _ : state) {
    TempDir dir;
    auto broker = OpenBroker(dir.path());
    auto server = Serve(*broker);
    const int port = server->Port();

    // In-process: one thread per subscription.
    {
      vantor::TopicPtr topic = broker->NewTopic("inproc");
      std::atomic<int64_t> delivered{0};
      std::atomic<int> ready{0};
      std::vector<std::thread> ts;
      inproc_s += PublishAndWait(*broker, topic, total, delivered, [&] {
        for (int i = 0; i < kStreams; ++i) {
          ts.emplace_back([&] {
            auto sub = broker->SubscribeFrom(topic, 0);
            if (!sub) abort();
            ready++;
            for (int got = 0; got < total;) {
              auto m = (*sub)->Next(std::chrono::seconds(30));
              if (!m || !*m) abort();
              ++got;
              delivered++;
            }
          });
        }
        while (ready.load() < kStreams) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      for (auto& t : ts) t.join();
    }
    // Over HTTP: one streaming client per thread, counting events.
    {
      vantor::TopicPtr topic = broker->NewTopic("http");
      std::atomic<int64_t> delivered{0};
      std::atomic<int> ready{0};
      std::vector<std::thread> ts;
      http_s += PublishAndWait(*broker, topic, total, delivered, [&] {
        for (int i = 0; i < kStreams; ++i) {
          ts.emplace_back([&] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_read_timeout(60, 0);
            int got = 0;
            bool counted_ready = false;
            // The last bytes of the previous chunk, so that an event start
            // split across chunks is counted once.
            std::string tail;
            cli.Get("/topics/http/events", [&](const char* data, size_t len) {
              std::string s = tail;
              s.append(data, len);
              if (!counted_ready && s.find(": connected") != std::string::npos) {
                counted_ready = true;
                ready++;
              }
              for (size_t pos = 0; (pos = s.find("\n\nid: ", pos)) != std::string::npos; pos += 6) {
                ++got;
                delivered++;
              }
              tail = s.size() > 5 ? s.substr(s.size() - 5) : s;
              return got < total;
            });
          });
        }
        while (ready.load() < kStreams) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      for (auto& t : ts) t.join();
    }
    delivered_total += int64_t{kStreams} * total;
  }
  state.counters["http_delivered_per_s"] = static_cast<double>(delivered_total) / http_s;
  state.counters["inproc_delivered_per_s"] = static_cast<double>(delivered_total) / inproc_s;
  state.counters["ratio"] = inproc_s / http_s;
}
BENCHMARK(BM_EventFanOutVsSubscribers)
    ->Arg(2000)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A raw keep-alive client: one request, its whole response, the status.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(Connect(port)) {}
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  static int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int fd() const { return fd_; }
  int Exchange(const std::string& request) {
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return 0;
    for (;;) {
      size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = in_.find("Content-Length: ");
        size_t body = cl != std::string::npos && cl < end ? strtoul(in_.c_str() + cl + 16, nullptr, 10) : 0;
        if (in_.size() >= end + 4 + body) {
          int status = atoi(in_.substr(9, 3).c_str());
          in_.erase(0, end + 4 + body);
          return status;
        }
      }
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string in_;
};

struct Latencies {
  double p50_ms = 0, p99_ms = 0;
};

Latencies Measure(int port, const std::string& request, int want, int n, bool* failed) {
  RawClient c(port);
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (c.Exchange(request) != want) *failed = true;
    ms.push_back(Seconds(Clock::now() - t0) * 1e3);
  }
  std::sort(ms.begin(), ms.end());
  return Latencies{ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

// /healthz and a publish, each timed one at a time over keep-alive, first
// on a server that holds nothing else, then while it holds `held`
// connections (half idle, half sending a header a byte a second) and 100
// event streams that a reader drains. The benchmark raises its own
// RLIMIT_NOFILE (soft to hard) to hold them: both ends are in this process.
void BM_LatencyUnderHeldConnections(benchmark::State& state) {
  const int held = static_cast<int>(state.range(0));
  constexpr int kSamples = 1000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2 * static_cast<rlim_t>(held + kStreams) + 512) {
    state.SkipWithError("RLIMIT_NOFILE's hard limit is too low for the held connections");
    return;
  }
  state.SetLabel("RLIMIT_NOFILE raised to " + std::to_string(lim.rlim_cur));
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string publish =
      "POST /topics/lat/messages HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'p');
  Latencies idle_h, idle_p, load_h, load_p;
  bool failed = false;
  for (auto _ : state) {
    TempDir dir;
    auto broker = OpenBroker(dir.path());
    vantor::HTTPOptions o;
    o.Listen = "127.0.0.1:0";
    o.HeaderTimeout = std::chrono::seconds(600);
    o.IdleTimeout = std::chrono::seconds(600);
    auto s = vantor::ServeHTTP(*broker, o);
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    const int port = (*s)->Port();
    idle_h = Measure(port, health, 200, kSamples, &failed);
    idle_p = Measure(port, publish, 201, kSamples, &failed);

    std::vector<int> idle, dribbling, streams;
    for (int i = 0; i < held; ++i) {
      int fd = RawClient::Connect(port);
      if (fd < 0) {
        state.SkipWithError("cannot connect a held connection");
        return;
      }
      if (i % 2 == 0) {
        idle.push_back(fd);
      } else {
        static const std::string kStart = "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Slow: ";
        send(fd, kStart.data(), kStart.size(), MSG_NOSIGNAL);
        dribbling.push_back(fd);
      }
    }
    for (int i = 0; i < kStreams; ++i) {
      int fd = RawClient::Connect(port);
      static const std::string kEvents = "GET /topics/lat/events HTTP/1.1\r\nHost: a\r\n\r\n";
      send(fd, kEvents.data(), kEvents.size(), MSG_NOSIGNAL);
      streams.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread dribbler([&] {
      while (!stop.load()) {
        for (int fd : dribbling) send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 10 && !stop.load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::thread reader([&] {
      std::vector<pollfd> p;
      p.reserve(streams.size());
      for (int fd : streams) p.push_back(pollfd{fd, POLLIN, 0});
      char buf[65536];
      while (!stop.load()) {
        if (poll(p.data(), p.size(), 100) <= 0) continue;
        for (pollfd& q : p) {
          if ((q.revents & POLLIN) != 0) (void)recv(q.fd, buf, sizeof buf, MSG_DONTWAIT);
        }
      }
    });
    // Let the server take every held connection in.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    load_h = Measure(port, health, 200, kSamples, &failed);
    load_p = Measure(port, publish, 201, kSamples, &failed);
    stop.store(true);
    dribbler.join();
    reader.join();
    for (auto* v : {&idle, &dribbling, &streams}) {
      for (int fd : *v) close(fd);
    }
    (*s)->Stop();
  }
  if (failed) state.SkipWithError("a request was not answered as expected");
  state.counters["health_idle_p99_ms"] = idle_h.p99_ms;
  state.counters["health_held_p50_ms"] = load_h.p50_ms;
  state.counters["health_held_p99_ms"] = load_h.p99_ms;
  state.counters["publish_idle_p99_ms"] = idle_p.p99_ms;
  state.counters["publish_held_p50_ms"] = load_p.p50_ms;
  state.counters["publish_held_p99_ms"] = load_p.p99_ms;
  state.counters["health_p99_ratio"] = load_h.p99_ms / idle_h.p99_ms;
  state.counters["publish_p99_ratio"] = load_p.p99_ms / idle_p.p99_ms;
}
BENCHMARK(BM_LatencyUnderHeldConnections)
    ->Arg(5000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Writes `bytes` of logs under `dir` (topics of 1 KiB messages, segment
// files of the log's size) without a broker, which would sync each entry.
void WriteLogs(const std::string& dir, int64_t bytes) {
  const std::string payload(1024, 'v');
  const int topics = 4;
  int64_t per_topic = bytes / topics;
  for (int t = 0; t < topics; ++t) {
    std::string tdir = dir + "/topic" + std::to_string(t);
    fsys::create_directories(tdir);
    auto topic =
        std::make_shared<vantor::Topic>("topic" + std::to_string(t), 0, vantor::platform::Time::Now());
    uint64_t index = 1, first = 1;
    std::string seg;
    int64_t written = 0;
    auto flush = [&] {
      std::ofstream(tdir + "/" + vantor::seglog::segmentName(first), std::ios::binary) << seg;
      written += static_cast<int64_t>(seg.size());
      seg.clear();
      first = index;
    };
    while (written + static_cast<int64_t>(seg.size()) < per_topic) {
      vantor::Message m;
      m.ID = static_cast<int64_t>(index);
      m.Topic = topic;
      m.Payload = std::make_shared<const std::string>(payload);
      m.Created = vantor::platform::Time::Now();
      vantor::seglog::appendBinaryEntry(seg, *m.Bytes());
      ++index;
      if (static_cast<int64_t>(seg.size()) >= vantor::seglog::SegmentSize) flush();
    }
    flush();
  }
}

// Reads every file under `dir` front to back in 1 MiB reads.
int64_t RawRead(const std::string& dir) {
  int64_t total = 0;
  std::vector<char> buf(1 << 20);
  std::vector<std::string> files;
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) total += n;
    close(fd);
  }
  return total;
}

void BM_VerifyVsRawRead(benchmark::State& state) {
  TempDir dir;
  WriteLogs(dir.path(), state.range(0) << 20);
  double raw_s = 0, verify_s = 0;
  int64_t bytes = 0;
  vantor::platform::Result<std::vector<std::string>> topics = vantor::inspect::ListTopics(dir.path());
  if (!topics) {
    state.SkipWithError("cannot list the logs");
    return;
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    bytes = RawRead(dir.path());
    auto t1 = Clock::now();
    for (const std::string& t : *topics) {
      vantor::inspect::LogReport r = vantor::inspect::VerifyLog(dir.path() + "/" + t, t);
      if (!r.damage.empty()) state.SkipWithError("verify found damage");
    }
    auto t2 = Clock::now();
    raw_s += Seconds(t1 - t0);
    verify_s += Seconds(t2 - t1);
  }
  state.counters["raw_MiB_per_s"] =
      static_cast<double>(bytes) * static_cast<double>(state.iterations()) / raw_s / (1 << 20);
  state.counters["verify_MiB_per_s"] =
      static_cast<double>(bytes) * static_cast<double>(state.iterations()) / verify_s / (1 << 20);
  state.counters["ratio"] = raw_s / verify_s;
}
BENCHMARK(BM_VerifyVsRawRead)
    ->Arg(1024)
    ->ArgName("MiB")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// GET /topics/t/messages?from=&limit=1000 over keep-alive for 20,000 stored
// messages of 100 bytes, vs Read(1000) in process and the JSON of each
// message made from it (what the service would do with messages), taking
// turns round by round.
void BM_ReplayOverHTTPvsReadAndJSON(benchmark::State& state) {
  TempDir dir;
  auto broker = OpenBroker(dir.path());
  vantor::TopicPtr t = broker->NewTopic("t");
  constexpr int64_t kStored = 20000;
  for (int64_t i = 0; i < kStored; i += 1000) {
    std::vector<std::string> batch;
    for (int64_t k = 0; k < 1000; ++k)
      batch.push_back(std::string(100, static_cast<char>('a' + (i + k) % 26)));
    if (!broker->PublishBatch(t, batch).Error.ok()) abort();
  }
  auto server = Serve(*broker);
  httplib::Client cli("127.0.0.1", server->Port());
  cli.set_keep_alive(true);
  double http_s = 0, read_s = 0;
  size_t json_bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int64_t from = 1; from <= kStored; from += 1000) {
      auto res = cli.Get("/topics/t/messages?from=" + std::to_string(from) + "&limit=1000");
      if (!res || res->status != 200) abort();
      json_bytes = res->body.size();
      benchmark::DoNotOptimize(res->body.data());
    }
    auto t1 = Clock::now();
    for (int64_t from = 1; from <= kStored; from += 1000) {
      auto got = broker->Read(t, from, 1000);
      if (!got || got->size() != 1000) abort();
      std::string out;
      for (const vantor::Message& m : *got) out += vantor::http::MessageJSON(m);
      benchmark::DoNotOptimize(out.data());
    }
    auto t2 = Clock::now();
    http_s += Seconds(t1 - t0);
    read_s += Seconds(t2 - t1);
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["replay_msgs_per_s"] = static_cast<double>(kStored) * it / http_s;
  state.counters["read_json_msgs_per_s"] = static_cast<double>(kStored) * it / read_s;
  state.counters["response_bytes"] = static_cast<double>(json_bytes);
  state.counters["ratio"] = read_s / http_s;
}
BENCHMARK(BM_ReplayOverHTTPvsReadAndJSON)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
