// Replication through NATS JetStream, each case beside the NATS client alone
// measured in the same run against the same server:
//   - forwarding throughput: a broker forwarding a topic of N stored
//     messages, against libnats asynchronous JetStream publishing of the
//     same N records (same size, same de-duplication IDs);
//   - replicated-acknowledgement Publish from 16 threads, against libnats
//     synchronous JetStream publishing from 16 threads;
//   - local Publish with forwarding on, against forwarding off;
//   (the last two pairs run interleaved within each iteration, see
//   g_part_ns);
//   - end-to-end latency from an origin's Publish to a follower's waiting
//     Fetch, p50 and p99 (reported, no baseline).
// The benchmark starts its own nats-server on a free loopback port.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/times_reporter.h"
#include "replication/jetstream.h"
#include "replication/names.h"
#include "tests/replication/nats_server.h"
#include "vantor/consumer.h"
#include "vantor/vantor.h"

namespace {

using vantor::platform::Error;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kForwardN = 10000;
constexpr int kThreads = 16;
constexpr int kPerThread = 100;
constexpr int kLocalN = 300;
constexpr int kLatencyN = 500;

vantor::jetstream::testing::NatsServer* g_server = nullptr;
std::string g_root;
int g_seq = 0;

std::string Fresh(const std::string& what) {
  std::string dir = g_root + "/" + what + "-" + std::to_string(++g_seq);
  stdfs::create_directories(dir);
  return dir;
}

std::string Payload() { return std::string(100, 'x'); }

vantor::Option At(const std::string& dir) {
  return [dir](vantor::Options& o) {
    o.LogPath = dir;
    return Error();
  };
}

vantor::jetstream::Options JsOptions() {
  vantor::jetstream::Options js;
  js.Url = g_server->url();
  return js;
}

// libnats alone: a connection and JetStream context, and a stream.
struct Nats {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  explicit Nats(const std::string& stream) {
    natsConnection_ConnectTo(&nc, g_server->url().c_str());
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = 4096;
    natsConnection_JetStream(&js, nc, &jo);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    std::string subject = "bench." + stream;
    const char* subjects[1] = {subject.c_str()};
    cfg.Name = stream.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Duplicates = std::chrono::nanoseconds(2min).count();
    jsStreamInfo* si = nullptr;
    if (js_AddStream(&si, js, &cfg, nullptr, nullptr) == NATS_OK) jsStreamInfo_Destroy(si);
  }
  ~Nats() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
};

// Asynchronous JetStream publishing of kForwardN records with IDs.
void BM_LibnatsAsyncPublish(benchmark::State& state) {
  std::string payload = Payload();
  for (auto _ : state) {
    std::string stream = "async" + std::to_string(++g_seq);
    state.PauseTiming();
    Nats n(stream);
    std::string subject = "bench." + stream;
    state.ResumeTiming();
    for (int i = 1; i <= kForwardN; ++i) {
      std::string id = vantor::jetstream::MsgIdFor("t", i);
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MsgId = id.c_str();
      js_PublishAsync(n.js, subject.c_str(), payload.data(), static_cast<int>(payload.size()), &po);
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 60000;
    if (js_PublishAsyncComplete(n.js, &po) != NATS_OK) state.SkipWithError("publish incomplete");
  }
  state.SetItemsProcessed(state.iterations() * kForwardN);
}
BENCHMARK(BM_LibnatsAsyncPublish)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int64_t Forwarded(vantor::Vantor& b, const std::string& topic) {
  for (const auto& s : vantor::jetstream::ForwardingOf(b)) {
    if (s.Topic == topic) return s.Forwarded;
  }
  return 0;
}

// A broker opened over a topic of kForwardN stored messages forwards them.
void BM_Forwarding(benchmark::State& state) {
  std::vector<std::string> payloads(kForwardN, Payload());
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = Fresh("fwd");
    {
      auto b = vantor::NewVantor({At(dir)});
      auto r = (*b)->PublishBatch((*b)->NewTopic("t"), payloads);
      if (!r.Error.ok()) state.SkipWithError(r.Error.Text().c_str());
    }
    vantor::jetstream::Options js = JsOptions();
    js.StreamPrefix = "fwd" + std::to_string(g_seq) + "_";
    js.SubjectPrefix = "fwd" + std::to_string(g_seq);
    state.ResumeTiming();
    auto b = vantor::NewVantor({At(dir), vantor::jetstream::Replicate(js)});
    if (!b) {
      state.SkipWithError(b.error().Text().c_str());
      break;
    }
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Forwarded(**b, "t") < kForwardN) {
      if (std::chrono::steady_clock::now() > deadline) {
        for (const auto& s : vantor::jetstream::ForwardingOf(**b)) {
          fprintf(stderr, "stuck: %s forwarded %lld of %lld: %s\n", s.Topic.c_str(), (long long)s.Forwarded,
                  (long long)s.LocalLast, s.Error.c_str());
        }
        state.SkipWithError("forwarding stalled");
        return;
      }
      std::this_thread::sleep_for(100us);
    }
    state.PauseTiming();
    b->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kForwardN);
}
BENCHMARK(BM_Forwarding)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The cases compared below run interleaved, part by part within each
// iteration and in a rotating order, so that a machine whose load drifts
// during the run weighs on both sides of a ratio alike. Each part's time is
// summed here, by case and part.
std::map<std::string, std::map<std::string, double>> g_part_ns;

template <class F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

vantor::Option ReplicatedAck() {
  return [](vantor::Options& o) {
    o.ReplicatedAck = true;
    return Error();
  };
}

vantor::jetstream::Options FreshJs(const std::string& what) {
  vantor::jetstream::Options js = JsOptions();
  js.StreamPrefix = what + std::to_string(++g_seq) + "_";
  js.SubjectPrefix = what + std::to_string(g_seq);
  return js;
}

// `threads` threads each running `per_thread` calls of `one`; the failures.
template <class F>
int onThreads(int threads, int per_thread, F&& one) {
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  ts.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        if (!one(t, i)) ++failures;
      }
    });
  }
  for (auto& th : ts) th.join();
  return failures.load();
}

// 16 threads each publishing and waiting for its acknowledgement, three
// ways: libnats synchronous JetStream publishing (the baseline), a broker
// with replicated acknowledgements (local sync, then JetStream's
// acknowledgement), and for reference a broker with local ones only.
void BM_Publish16(benchmark::State& state) {
  const std::string payload = Payload();
  auto& ns = g_part_ns["x16"];
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string stream = "sync" + std::to_string(++g_seq);
    Nats n(stream);
    std::string subject = "bench." + stream;
    auto rep =
        vantor::NewVantor({At(Fresh("rep")), vantor::jetstream::Replicate(FreshJs("rep")), ReplicatedAck()});
    auto loc = vantor::NewVantor({At(Fresh("loc16"))});
    if (!rep || !loc) {
      state.SkipWithError("broker");
      return;
    }
    vantor::TopicPtr rt = (*rep)->NewTopic("t"), lt = (*loc)->NewTopic("t");
    // Streams and logs are made on first use; not part of the measure.
    (void)(*rep)->Publish(rt, payload);
    (void)(*loc)->Publish(lt, payload);
    state.ResumeTiming();
    int failures = 0;
    auto libnats = [&] {
      failures += onThreads(kThreads, kPerThread, [&](int t, int i) {
        std::string id = std::to_string(round) + "." + std::to_string(t) + ":" + std::to_string(i);
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = id.c_str();
        jsPubAck* pa = nullptr;
        bool ok = js_Publish(&pa, n.js, subject.c_str(), payload.data(), static_cast<int>(payload.size()),
                             &po, nullptr) == NATS_OK;
        jsPubAck_Destroy(pa);
        return ok;
      });
    };
    auto replicated = [&] {
      failures +=
          onThreads(kThreads, kPerThread, [&](int, int) { return (*rep)->Publish(rt, payload).has_value(); });
    };
    auto local = [&] {
      failures +=
          onThreads(kThreads, kPerThread, [&](int, int) { return (*loc)->Publish(lt, payload).has_value(); });
    };
    std::vector<std::pair<const char*, std::function<void()>>> parts = {
        {"libnats", libnats}, {"replicated", replicated}, {"local", local}};
    std::rotate(parts.begin(), parts.begin() + round % 3, parts.end());
    for (auto& [name, run] : parts) ns[name] += timed(run);
    if (failures > 0) state.SkipWithError("publish failed");
    state.PauseTiming();
    rep->reset();
    loc->reset();
    state.ResumeTiming();
    ++round;
  }
  for (const char* part : {"libnats", "replicated", "local"})
    state.counters[std::string(part) + "_per_s"] =
        state.iterations() * kThreads * kPerThread / (ns[part] / 1e9);
}
BENCHMARK(BM_Publish16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// One thread's local Publish (synced, not waiting for JetStream) on a
// broker without and with forwarding, kLocalN publishes each per iteration.
void BM_LocalPublishForwardingOffOn(benchmark::State& state) {
  const std::string payload = Payload();
  auto& ns = g_part_ns["local"];
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto off = vantor::NewVantor({At(Fresh("off"))});
    auto on = vantor::NewVantor({At(Fresh("on")), vantor::jetstream::Replicate(FreshJs("loc"))});
    if (!off || !on) {
      state.SkipWithError("broker");
      return;
    }
    vantor::TopicPtr offt = (*off)->NewTopic("t"), ont = (*on)->NewTopic("t");
    (void)(*off)->Publish(offt, payload);
    (void)(*on)->Publish(ont, payload);
    state.ResumeTiming();
    bool failed = false;
    auto run = [&](vantor::Vantor& b, const vantor::TopicPtr& t) {
      for (int i = 0; i < kLocalN; ++i) failed = failed || !b.Publish(t, payload);
    };
    if (round % 2 == 0) {
      ns["off"] += timed([&] { run(**off, offt); });
      ns["on"] += timed([&] { run(**on, ont); });
    } else {
      ns["on"] += timed([&] { run(**on, ont); });
      ns["off"] += timed([&] { run(**off, offt); });
    }
    if (failed) state.SkipWithError("publish failed");
    state.PauseTiming();
    off->reset();
    on->reset();
    state.ResumeTiming();
    ++round;
  }
  for (const char* part : {"off", "on"})
    state.counters[std::string(part) + "_per_s"] = state.iterations() * kLocalN / (ns[part] / 1e9);
}
BENCHMARK(BM_LocalPublishForwardingOffOn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Origin Publish -> follower's waiting Fetch, one message at a time.
void BM_EndToEndLatency(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    std::string origin_dir = Fresh("origin"), follower_dir = Fresh("follower");
    vantor::jetstream::Options js = JsOptions();
    js.StreamPrefix = "e2e" + std::to_string(g_seq) + "_";
    js.SubjectPrefix = "e2e" + std::to_string(g_seq);
    auto origin = vantor::NewVantor({At(origin_dir), vantor::jetstream::Replicate(js)});
    vantor::jetstream::Options fjs = js;
    fjs.Forward = false;
    fjs.Name = "follower" + std::to_string(g_seq);
    fjs.Following = {{"t", "t"}};
    auto follower = vantor::NewVantor({At(follower_dir), vantor::jetstream::Replicate(fjs)});
    if (!origin || !follower) {
      state.SkipWithError("broker");
      break;
    }
    vantor::TopicPtr ot = (*origin)->NewTopic("t");
    vantor::TopicPtr ft = (*follower)->NewTopic("t");
    auto consumer = (*follower)->Consumer(ft, "reader");
    if (!consumer) {
      state.SkipWithError(consumer.error().Text().c_str());
      break;
    }
    for (int i = 0; i < kLatencyN; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (!(*origin)->Publish(ot, Payload())) state.SkipWithError("publish");
      auto got = (*consumer)->Fetch(1, 10s);
      if (!got || got->empty()) {
        state.SkipWithError("follower got nothing");
        break;
      }
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}
BENCHMARK(BM_EndToEndLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_root = stdfs::temp_directory_path().string() + "/vantor-bench-replication-" + std::to_string(getpid());
  stdfs::create_directories(g_root + "/nats");
  vantor::jetstream::testing::NatsServer server(g_root + "/nats");
  if (!server.Start()) return 1;
  g_server = &server;
  vantor_bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* what, const char* ours, const char* base, double target) {
    double o = reporter.Time(ours), b = reporter.Time(base);
    if (o <= 0 || b <= 0) return;
    if (target > 0) {
      printf("%-62s %.2fx (target >= %.1fx)\n", what, b / o, target);
    } else {
      printf("%-62s %.2fx\n", what, b / o);
    }
  };
  printf("\nratios, throughput against the baseline measured above:\n");
  ratio("forwarding vs libnats async publishing", "BM_Forwarding/iterations:5/real_time",
        "BM_LibnatsAsyncPublish/iterations:5/real_time", 0.8);
  // Interleaved parts: throughput ratio = baseline time / our time.
  auto part_ratio = [&](const char* what, const char* c, const char* ours, const char* base, double target) {
    double o = g_part_ns[c][ours], b = g_part_ns[c][base];
    if (o <= 0 || b <= 0) return;
    if (target > 0) {
      printf("%-62s %.2fx (target >= %.1fx)\n", what, b / o, target);
    } else {
      printf("%-62s %.2fx\n", what, b / o);
    }
  };
  part_ratio("replicated-ack Publish x16 vs libnats sync publish x16", "x16", "replicated", "libnats", 0.8);
  part_ratio("(reference) local Publish x16 vs libnats sync publish x16", "x16", "local", "libnats", 0);
  part_ratio("(reference) replicated-ack vs local Publish x16", "x16", "replicated", "local", 0);
  part_ratio("local Publish, forwarding on vs off", "local", "on", "off", 0.9);
  g_server = nullptr;
  server.Stop();
  stdfs::remove_all(g_root);
  return 0;
}
