// The acknowledging consumer against a JetStream pull consumer with explicit
// acks, measured in the same run and reported as a ratio ("ratio" >= 1 means
// faster than JetStream): 16 worker threads fetching 10 at a time and
// acknowledging each message on its own, on one topic (one stream) of
// 16,000 messages of 100 bytes.
//
// What each acknowledgement promises differs, and the ratio is to be read
// with it:
//   - ours: AckConsumer::Ack returns once the ack is written to the
//     consumer's state file and synced (fdatasync), shared with the acks of
//     other threads in flight;
//   - JetStream, natsMsg_AckSync: returns once the server has received and
//     applied the ack; its file store syncs to disk on its own schedule (every
//     2 minutes by default), so an acknowledged message can come again after a
//     power cut;
//   - JetStream, natsMsg_Ack (the "ack_async" figure): returns once the ack is
//     handed to the client library; nothing confirms it.
// The nats-server is Debian's, started here on 127.0.0.1 with a free port
// and a store directory next to ours (the same disk); one connection per
// worker, as the Redis baseline of bench_ack_consumer has.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/replication/nats_server.h"
#include "vantor/vantor.h"

namespace {

using namespace std::chrono_literals;
using vantor_bench::Clock;
using vantor_bench::Nanos;
using vantor_bench::Scratch;

constexpr int kWorkers = 16;
constexpr int64_t kMessages = 16000;
const std::string kPayload(100, 'x');

void Check(natsStatus s, const char* what) {
  if (s != NATS_OK) {
    std::fprintf(stderr, "%s: %s\n", what, natsStatus_GetText(s));
    std::abort();
  }
}

double Ours() {
  Scratch dir;
  auto opened = vantor::NewVantor({[&](vantor::Options& o) {
    o.LogPath = dir.path();
    return vantor::Error();
  }});
  if (!opened) std::abort();
  vantor::Vantor& b = **opened;
  vantor::TopicPtr t = b.NewTopic("t");
  for (int64_t done = 0; done < kMessages; done += 1000) {
    if (!b.PublishBatch(t, std::vector<std::string>(1000, kPayload)).Error.ok()) std::abort();
  }
  auto c = b.AckConsumer(t, "bench");
  if (!c) std::abort();
  std::atomic<int64_t> acked{0};
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      while (acked.load() < kMessages) {
        auto got = (*c)->Fetch(10, 10ms);
        if (!got) std::abort();
        for (const vantor::Delivery& d : *got) {
          if (!(*c)->Ack(d).ok()) std::abort();
          acked.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& th : workers) th.join();
  return Nanos(Clock::now() - t0);
}

natsConnection* Connect(const std::string& url) {
  natsConnection* nc = nullptr;
  Check(natsConnection_ConnectTo(&nc, url.c_str()), "connect");
  return nc;
}

// 16 workers on a durable pull consumer with explicit acks; `sync` chooses
// natsMsg_AckSync over natsMsg_Ack.
double JetStream(bool sync) {
  Scratch dir;
  vantor::jetstream::testing::NatsServer server(dir.path());
  if (!server.Start()) std::abort();
  natsConnection* setup = Connect(server.url());
  jsCtx* js = nullptr;
  Check(natsConnection_JetStream(&js, setup, nullptr), "jetstream");
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = "S";
  const char* subjects[] = {"s"};
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  Check(js_AddStream(&si, js, &sc, nullptr, &jerr), "add stream");
  jsStreamInfo_Destroy(si);
  for (int64_t i = 0; i < kMessages; ++i) {
    Check(js_PublishAsync(js, "s", kPayload.data(), static_cast<int>(kPayload.size()), nullptr), "publish");
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  Check(js_PublishAsyncComplete(js, &po), "publish complete");
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = "g";
  cc.AckPolicy = js_AckExplicit;
  cc.AckWait = int64_t{30} * 1000000000;
  cc.MaxAckPending = 1000;  // our default
  jsConsumerInfo* ci = nullptr;
  Check(js_AddConsumer(&ci, js, "S", &cc, nullptr, &jerr), "add consumer");
  jsConsumerInfo_Destroy(ci);
  jsCtx_Destroy(js);
  natsConnection_Destroy(setup);

  std::atomic<int64_t> acked{0};
  std::vector<natsConnection*> conns;
  std::vector<jsCtx*> ctxs;
  std::vector<natsSubscription*> subs;
  for (int w = 0; w < kWorkers; ++w) {
    conns.push_back(Connect(server.url()));
    jsCtx* wjs = nullptr;
    Check(natsConnection_JetStream(&wjs, conns.back(), nullptr), "jetstream");
    ctxs.push_back(wjs);
    natsSubscription* sub = nullptr;
    jsErrCode e = static_cast<jsErrCode>(0);
    Check(js_PullSubscribe(&sub, wjs, "s", "g", nullptr, nullptr, &e), "pull subscribe");
    subs.push_back(sub);
  }
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      while (acked.load() < kMessages) {
        natsMsgList list{};
        jsErrCode e = static_cast<jsErrCode>(0);
        natsStatus s = natsSubscription_Fetch(&list, subs[w], 10, 20, &e);
        if (s == NATS_TIMEOUT) continue;
        Check(s, "fetch");
        for (int i = 0; i < list.Count; ++i) {
          Check(sync ? natsMsg_AckSync(list.Msgs[i], nullptr, &e) : natsMsg_Ack(list.Msgs[i], nullptr),
                "ack");
          acked.fetch_add(1);
        }
        natsMsgList_Destroy(&list);
      }
    });
  }
  for (std::thread& th : workers) th.join();
  double ns = Nanos(Clock::now() - t0);
  // The async acks must have reached the server before it counts as done:
  // a flush of each connection waits for that.
  for (natsConnection* nc : conns) Check(natsConnection_Flush(nc), "flush");
  if (!sync) ns = Nanos(Clock::now() - t0);
  for (natsSubscription* sub : subs) natsSubscription_Destroy(sub);
  for (jsCtx* c : ctxs) jsCtx_Destroy(c);
  for (natsConnection* nc : conns) natsConnection_Destroy(nc);
  server.Stop();
  return ns;
}

void BM_SixteenWorkersVsJetStreamPull(benchmark::State& state) {
  double oursNs = 0, syncNs = 0, asyncNs = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    oursNs += Ours();
    syncNs += JetStream(true);
    asyncNs += JetStream(false);
    ++rounds;
  }
  double n = static_cast<double>(kMessages * rounds);
  state.counters["ours_msgs_per_s"] = n / (oursNs / 1e9);
  state.counters["js_acksync_msgs_per_s"] = n / (syncNs / 1e9);
  state.counters["js_ack_msgs_per_s"] = n / (asyncNs / 1e9);
  state.counters["ratio"] = syncNs / oursNs;
  state.counters["ratio_vs_ack_async"] = asyncNs / oursNs;
}
BENCHMARK(BM_SixteenWorkersVsJetStreamPull)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
