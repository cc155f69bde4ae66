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

// "t<i>". (Built with append: g++ 12 warns falsely on "t" + std::to_string(i)
// at -O3.)
std::string TopicName(int i) {
  std::string name = "t";
  name.append(std::to_string(i));
  return name;
}

size_t RecordSize() {
  vantor::Message m;
  m.ID = 1;
  m.Topic = std::make_shared<vantor::Topic>("bench", 1, platform::Time::Now());
  m.Payload = std::make_shared<const std::string>("Hello World!");
  m.Created = platform::Time::Now();
  return m.Bytes().value().size();
}

// Put and the raw loop take turns, one operation each, so that both see the
// same disk and the same neighbours on this shared machine; the ratio is
// reported as counters (put_per_raw: >= 1 means Put is at least as fast).
void BM_PutVsRawWriteDataSync(benchmark::State& state) {
  std::string dir = Scratch("put");
  auto b = vantor::NewVantor({At(dir)}).value();
  vantor::TopicPtr t = b->NewTopic("bench");
  auto payload = std::make_shared<const std::string>("Hello World!");
  int fd = open((dir + "/raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  std::string record(RecordSize() + 1, 'x');  // + the one-byte length prefix
  std::vector<double> put_us, raw_us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
      state.SkipWithError("write");
    if (fdatasync(fd) != 0) state.SkipWithError("fdatasync");
    auto t1 = std::chrono::steady_clock::now();
    if (!b->Put(b->NewMessage(t, payload)).ok()) state.SkipWithError("put");
    auto t2 = std::chrono::steady_clock::now();
    raw_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    put_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    if (auto m = b->Get(t); !m) state.SkipWithError("get");  // keep the queue short
  }
  close(fd);
  double put_total = 0, raw_total = 0;
  for (double v : put_us) put_total += v;
  for (double v : raw_us) raw_total += v;
  std::sort(put_us.begin(), put_us.end());
  std::sort(raw_us.begin(), raw_us.end());
  auto p = [](const std::vector<double>& v, size_t pct) {
    return v[std::min(v.size() - 1, v.size() * pct / 100)];
  };
  if (!put_us.empty()) {
    state.counters["put_per_s"] = 1e6 * static_cast<double>(put_us.size()) / put_total;
    state.counters["raw_per_s"] = 1e6 * static_cast<double>(raw_us.size()) / raw_total;
    state.counters["put_per_raw"] = raw_total / put_total;
    state.counters["put_p50_us"] = p(put_us, 50);
    state.counters["raw_p50_us"] = p(raw_us, 50);
    state.counters["put_p99_us"] = p(put_us, 99);
    state.counters["raw_p99_us"] = p(raw_us, 99);
    state.counters["p99_put_over_raw"] = p(put_us, 99) / p(raw_us, 99);
  }
  stdfs::remove_all(dir);
}
BENCHMARK(BM_PutVsRawWriteDataSync)->UseRealTime()->Iterations(4000);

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
    if (!t) t = shared->broker->NewTopic(TopicName(state.thread_index()));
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
  for (int i = 0; i < 100; ++i) WriteTopicLog(dir + "/" + TopicName(i), TopicName(i), 2000);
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
