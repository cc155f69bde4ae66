// The broker's costs, each beside a baseline measured in the same run:
//   - Put of a 12-byte payload against a raw write + fdatasync loop of the
//     same record size on the same disk (the floor any durable put pays);
//   - Put from several threads on separate topics (serialised by design);
//   - Get and NewMessage, with the lock watchdog on and off;
//   - restore of many topics, and of one long topic against a short one
//     (bounded by the replay window).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "vantor/vantor.h"

namespace {

using platform::Error;
namespace stdfs = std::filesystem;

// Scratch directories on the same disk as the build.
std::string Scratch(const std::string& name) {
  std::string dir =
      stdfs::temp_directory_path().string() + "/vantor-bench-" + std::to_string(getpid()) + "-" + name;
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  return dir;
}

vantor::Option At(const std::string& dir, int64_t max_queue = vantor::DefaultMaxQueueSize) {
  return [dir, max_queue](vantor::Options& o) {
    o.LogPath = dir;
    o.MaxQueueSize = max_queue;
    return Error();
  };
}

// Sorted per-operation latencies -> p50 and p99 counters, in microseconds.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

size_t RecordSize() {
  vantor::Message m;
  m.ID = 1;
  m.Topic = std::make_shared<vantor::Topic>("bench", 1, platform::Time::Now());
  m.Payload = std::make_shared<const std::string>("Hello World!");
  m.Created = platform::Time::Now();
  return m.Bytes().value().size();
}

void BM_RawWriteDataSync(benchmark::State& state) {
  std::string dir = Scratch("raw");
  int fd = open((dir + "/raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  std::string record(RecordSize() + 1, 'x');  // + the one-byte length prefix
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
      state.SkipWithError("write");
    if (fdatasync(fd) != 0) state.SkipWithError("fdatasync");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  close(fd);
  Percentiles(state, us);
  state.SetItemsProcessed(state.iterations());
  stdfs::remove_all(dir);
}
BENCHMARK(BM_RawWriteDataSync)->UseRealTime()->MinTime(2.0);

void BM_Put(benchmark::State& state) {
  std::string dir = Scratch("put");
  auto b = vantor::NewVantor({At(dir)}).value();
  vantor::TopicPtr t = b->NewTopic("bench");
  auto payload = std::make_shared<const std::string>("Hello World!");
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!b->Put(b->NewMessage(t, payload)).ok()) state.SkipWithError("put");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (auto m = b->Get(t); !m) state.SkipWithError("get");  // keep the queue short
  }
  Percentiles(state, us);
  state.SetItemsProcessed(state.iterations());
  stdfs::remove_all(dir);
}
BENCHMARK(BM_Put)->UseRealTime()->MinTime(2.0);

// Every thread puts on its own topic; the broker's lock serialises the puts.
struct Shared {
  std::string dir;
  std::unique_ptr<vantor::Vantor> broker;
};
Shared* shared = nullptr;

void BM_PutThreads(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared = new Shared;
    shared->dir = Scratch("threads");
    shared->broker = vantor::NewVantor({At(shared->dir)}).value();
  }
  // Google Benchmark starts the timed loop of all threads together, after
  // thread 0's setup above.
  auto payload = std::make_shared<const std::string>("Hello World!");
  vantor::TopicPtr t;
  for (auto _ : state) {
    if (!t) t = shared->broker->NewTopic("t" + std::to_string(state.thread_index()));
    if (!shared->broker->Put(shared->broker->NewMessage(t, payload)).ok()) state.SkipWithError("put");
    (void)shared->broker->Get(t);
  }
  state.SetItemsProcessed(state.iterations());
  // Every thread has left the timed loop (it ends on a barrier), so thread 0
  // can take the broker down.
  if (state.thread_index() == 0) {
    stdfs::remove_all(shared->dir);
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_PutThreads)->Threads(4)->Threads(16)->UseRealTime()->MinTime(2.0);

void BM_Get(benchmark::State& state) {
  platform::watchdog::SetEnabled(state.range(0) != 0);
  std::string dir = Scratch("get");
  auto b = vantor::NewVantor({At(dir, 0)}).value();
  vantor::TopicPtr t = b->NewTopic("bench");
  // Fill the queue through puts once, then measure gets; refill untimed.
  constexpr int kBatch = 2000;
  for (int i = 0; i < kBatch; ++i) (void)b->Put(b->NewMessage(t, "Hello World!"));
  int left = kBatch;
  for (auto _ : state) {
    auto m = b->Get(t);
    benchmark::DoNotOptimize(m);
    if (--left == 0) {
      state.PauseTiming();
      // Refilling needs no disk: the log is only read at restore.
      for (int i = 0; i < kBatch; ++i) (void)b->Put(b->NewMessage(t, "Hello World!"));
      left = kBatch;
      state.ResumeTiming();
    }
  }
  platform::watchdog::SetEnabled(true);
  stdfs::remove_all(dir);
}
BENCHMARK(BM_Get)->Arg(1)->Arg(0)->ArgName("watchdog")->Iterations(6000);

void BM_NewMessage(benchmark::State& state) {
  std::string dir = Scratch("newmessage");
  auto b = vantor::NewVantor({At(dir)}).value();
  vantor::TopicPtr t = b->NewTopic("bench");
  auto payload = std::make_shared<const std::string>("Hello World!");
  for (auto _ : state) benchmark::DoNotOptimize(b->NewMessage(t, payload));
  stdfs::remove_all(dir);
}
BENCHMARK(BM_NewMessage);

// Hand-made topic logs, so that set-up costs no syncs.
void WriteTopicLog(const std::string& dir, const std::string& name, int64_t n) {
  stdfs::create_directories(dir);
  std::string bytes;
  for (int64_t id = 1; id <= n; ++id) {
    vantor::Message m;
    m.ID = id;
    m.Topic = std::make_shared<vantor::Topic>(name, id, platform::Time::Now());
    m.Payload = std::make_shared<const std::string>("Hello World!");
    m.Created = platform::Time::Now();
    std::string r = m.Bytes().value();
    uint64_t len = r.size();
    while (len >= 0x80) {
      bytes.push_back(static_cast<char>((len & 0x7f) | 0x80));
      len >>= 7;
    }
    bytes.push_back(static_cast<char>(len));
    bytes += r;
  }
  FILE* f = fopen((dir + "/00000000000000000001").c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

void BM_RestoreManyTopics(benchmark::State& state) {
  std::string dir = Scratch("restore-many");
  for (int i = 0; i < 100; ++i) WriteTopicLog(dir + "/t" + std::to_string(i), "t" + std::to_string(i), 2000);
  for (auto _ : state) {
    auto b = vantor::NewVantor({At(dir)});
    if (!b) state.SkipWithError(b.error().Text().c_str());
  }
  state.counters["topics"] = 100;
  stdfs::remove_all(dir);
}
BENCHMARK(BM_RestoreManyTopics)->Unit(benchmark::kMillisecond);

// One topic of state.range(0) entries; the replay window bounds the cost.
void BM_RestoreOneTopic(benchmark::State& state) {
  std::string dir = Scratch("restore-one-" + std::to_string(state.range(0)));
  WriteTopicLog(dir + "/t", "t", state.range(0));
  for (auto _ : state) {
    auto b = vantor::NewVantor({At(dir)});
    if (!b) state.SkipWithError(b.error().Text().c_str());
  }
  stdfs::remove_all(dir);
}
BENCHMARK(BM_RestoreOneTopic)->Arg(1024)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
