// The broker's costs, each beside a baseline measured in the same run, with
// the same threads and the same record size (the stored record of a 12-byte
// payload, about 105 bytes):
//   - one thread: Put and Publish against a raw write + fdatasync loop on
//     the same disk (the floor any durable put pays), one call of each in
//     turn so that all three see the same disk and the same neighbours;
//   - 16 threads on 16 topics against 16 raw writers on 16 files, and
//     against RocksDB (sync=true, one DB);
//   - 16 threads publishing on one topic against one thread publishing, and
//     against RocksDB with 16 threads;
//   - PublishBatch of 100 against a one-thread Put, in entries per second;
//   - one thread publishing 256 KiB payloads against a raw write+fdatasync
//     of as many bytes;
//   - Get and NewMessage against a mutex-guarded deque doing the same work;
//   - restore of many topics, and of one long topic against a short one.
// Multi-thread cases run their sides in alternating rounds, so that a noisy
// neighbour on this shared machine hits both sides alike. The table at the
// end gives every ratio with its target.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/times_reporter.h"
#include "broker/broker.h"
#include "platform/sync.h"
#include "vantor/vantor.h"

namespace {

using vantor::platform::Error;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr int kThreads = 16;
const char kPayload[] = "Hello World!";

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

// The size of a stored record of the payload on a topic "t<i>".
size_t RecordSize() {
  vantor::Message m;
  m.ID = 1;
  m.Topic = std::make_shared<vantor::Topic>("t10", 1, vantor::platform::Time::Now());
  m.Payload = std::make_shared<const std::string>(kPayload);
  m.Created = vantor::platform::Time::Now();
  return m.Bytes().value().size();
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, size_t pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

// What one side of a comparison did: entries stored, wall time, and the
// latency of every call.
struct Side {
  int64_t entries = 0;
  double seconds = 0;
  std::vector<double> lat_us;
  double Rate() const { return seconds > 0 ? static_cast<double>(entries) / seconds : 0; }
  double P99() const { return Percentile(lat_us, 99); }
};

// Runs call(thread, n) for n in [0, calls) on each of `threads` threads,
// all released at once; each call stores `entries` entries. A false return
// marks a failure.
Side RunThreads(int threads, int calls, int64_t entries, const std::function<bool(int, int)>& call,
                std::atomic<bool>* failed) {
  Side side;
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  std::latch start(threads + 1);
  std::vector<std::thread> ts;
  ts.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      lat[t].reserve(static_cast<size_t>(calls));
      start.arrive_and_wait();
      for (int n = 0; n < calls; ++n) {
        auto t0 = Clock::now();
        if (!call(t, n)) failed->store(true);
        lat[t].push_back(Micros(Clock::now() - t0));
      }
    });
  }
  auto t0 = Clock::now();
  start.arrive_and_wait();
  for (auto& t : ts) t.join();
  side.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  side.entries = static_cast<int64_t>(threads) * calls * entries;
  for (auto& v : lat) side.lat_us.insert(side.lat_us.end(), v.begin(), v.end());
  return side;
}

void Accumulate(Side& into, const Side& s) {
  into.entries += s.entries;
  into.seconds += s.seconds;
  into.lat_us.insert(into.lat_us.end(), s.lat_us.begin(), s.lat_us.end());
}

// The summary table printed after all benchmarks.
// A row without a target (`met` empty) is printed for reference.
struct Row {
  std::string what;
  double ratio;
  std::string target;
  std::optional<bool> met;
};
std::vector<Row>& Rows() {
  static std::vector<Row> rows;
  return rows;
}
void AddRow(const std::string& what, double ratio, const std::string& target, std::optional<bool> met) {
  Rows().push_back(Row{what, ratio, target, met});
}

// 16 raw writers, each on its own file, or one file per thread index.
struct RawFiles {
  explicit RawFiles(const std::string& dir, int n) : record(RecordSize() + 1, 'x') {
    for (int i = 0; i < n; ++i) {
      fds.push_back(open((dir + "/raw" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640));
    }
  }
  ~RawFiles() {
    for (int fd : fds) close(fd);
  }
  bool Append(int i) {
    int fd = fds[static_cast<size_t>(i)];
    return write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()) &&
           fdatasync(fd) == 0;
  }
  std::string record;  // + the one-byte length prefix of a log entry
  std::vector<int> fds;
};

// RocksDB with every write synced, one DB for all threads.
struct Rocks {
  explicit Rocks(const std::string& dir) : value(RecordSize(), 'x') {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    rocksdb::Status s = rocksdb::DB::Open(o, dir + "/rocksdb", &raw);
    if (!s.ok()) std::fprintf(stderr, "rocksdb: %s\n", s.ToString().c_str());
    db.reset(raw);
    wo.sync = true;
  }
  bool Put(int thread, int n) {
    if (!db) return false;
    char key[32];
    int len = std::snprintf(key, sizeof key, "%02d-%012d", thread, n + 1000000 * round);
    return db->Put(wo, rocksdb::Slice(key, static_cast<size_t>(len)), value).ok();
  }
  std::unique_ptr<rocksdb::DB> db;
  rocksdb::WriteOptions wo;
  std::string value;
  int round = 0;
};

// One thread: raw write+fdatasync, Put and Publish take turns, one call each.
void BM_OneThread(benchmark::State& state) {
  std::string dir = Scratch("one");
  auto b = vantor::NewVantor({At(dir)}).value();
  vantor::TopicPtr put_topic = b->NewTopic("t10");
  vantor::TopicPtr pub_topic = b->NewTopic("t11");
  auto payload = std::make_shared<const std::string>(kPayload);
  RawFiles raw(dir, 1);
  std::vector<double> put_us, pub_us, raw_us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!raw.Append(0)) state.SkipWithError("raw");
    auto t1 = Clock::now();
    if (!b->Put(b->NewMessage(put_topic, payload)).ok()) state.SkipWithError("put");
    auto t2 = Clock::now();
    if (!b->Publish(pub_topic, kPayload)) state.SkipWithError("publish");
    auto t3 = Clock::now();
    raw_us.push_back(Micros(t1 - t0));
    put_us.push_back(Micros(t2 - t1));
    pub_us.push_back(Micros(t3 - t2));
  }
  auto sum = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
  };
  double put_ratio = sum(raw_us) / sum(put_us), pub_ratio = sum(raw_us) / sum(pub_us);
  double put_p99 = Percentile(put_us, 99) / Percentile(raw_us, 99);
  double pub_p99 = Percentile(pub_us, 99) / Percentile(raw_us, 99);
  state.counters["raw_per_s"] = 1e6 * static_cast<double>(raw_us.size()) / sum(raw_us);
  state.counters["put_per_raw"] = put_ratio;
  state.counters["publish_per_raw"] = pub_ratio;
  state.counters["raw_p99_us"] = Percentile(raw_us, 99);
  state.counters["put_p99_over_raw"] = put_p99;
  state.counters["publish_p99_over_raw"] = pub_p99;
  AddRow("1 thread Put / raw write+fdatasync", put_ratio, ">= 0.95", put_ratio >= 0.95);
  AddRow("1 thread Put p99 / raw p99", put_p99, "<= 1.2", put_p99 <= 1.2);
  AddRow("1 thread Publish / raw write+fdatasync", pub_ratio, ">= 0.95", pub_ratio >= 0.95);
  AddRow("1 thread Publish p99 / raw p99", pub_p99, "<= 1.2", pub_p99 <= 1.2);
  stdfs::remove_all(dir);
}
BENCHMARK(BM_OneThread)->UseRealTime()->Iterations(3000);

// 16 threads, each on its own topic (NewMessage + Put), against 16 raw
// writers on 16 files and RocksDB with 16 threads.
void BM_SixteenTopics(benchmark::State& state) {
  constexpr int kCalls = 75, kRounds = 8;
  std::string dir = Scratch("topics");
  auto b = vantor::NewVantor({At(dir + "/logs")});
  if (!b) {
    stdfs::create_directories(dir + "/logs");
    b = vantor::NewVantor({At(dir + "/logs")});
  }
  vantor::Vantor& broker = **b;
  std::vector<vantor::TopicPtr> topics;
  topics.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) topics.push_back(broker.NewTopic(TopicName(10 + i)));
  auto payload = std::make_shared<const std::string>(kPayload);
  RawFiles raw(dir, kThreads);
  Rocks rocks(dir);
  std::atomic<bool> failed{false};
  Side v, r, k;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Accumulate(r, RunThreads(
                        kThreads, kCalls, 1, [&](int t, int) { return raw.Append(t); }, &failed));
      Accumulate(v, RunThreads(
                        kThreads, kCalls, 1,
                        [&](int t, int) { return broker.Put(broker.NewMessage(topics[t], payload)).ok(); },
                        &failed));
      rocks.round = round;
      Accumulate(k, RunThreads(
                        kThreads, kCalls, 1, [&](int t, int n) { return rocks.Put(t, n); }, &failed));
    }
  }
  if (failed) state.SkipWithError("a call failed");
  state.counters["vantor_per_s"] = v.Rate();
  state.counters["raw_per_s"] = r.Rate();
  state.counters["rocksdb_per_s"] = k.Rate();
  state.counters["vantor_p99_us"] = v.P99();
  state.counters["raw_p99_us"] = r.P99();
  double ratio = v.Rate() / r.Rate(), p99 = v.P99() / r.P99();
  AddRow("16 threads, 16 topics / 16 raw writers", ratio, ">= 0.9", ratio >= 0.9);
  AddRow("16 threads, 16 topics p99 / raw p99", p99, "<= 2", p99 <= 2);
  AddRow("16 threads, 16 topics / RocksDB 16 threads", v.Rate() / k.Rate(), "(reference)", std::nullopt);
  stdfs::remove_all(dir);
}
BENCHMARK(BM_SixteenTopics)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One thread publishing 256 KiB payloads against a raw write + fdatasync of
// as many bytes, taking turns: where the payload's copies on its way to the
// file show beside the sync.
void BM_LargePublish(benchmark::State& state) {
  constexpr size_t kLarge = 256 << 10;
  std::string dir = Scratch("large");
  auto b = vantor::NewVantor({At(dir, 4)}).value();
  vantor::TopicPtr topic = b->NewTopic("t10");
  const std::string payload(kLarge, 'p');
  const std::string raw_record(kLarge + 100, 'x');
  int fd = open((dir + "/raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  double raw_s = 0, pub_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (write(fd, raw_record.data(), raw_record.size()) != static_cast<ssize_t>(raw_record.size()) ||
        fdatasync(fd) != 0) {
      state.SkipWithError("raw");
    }
    auto t1 = Clock::now();
    if (!b->Publish(topic, payload)) state.SkipWithError("publish");
    auto t2 = Clock::now();
    raw_s += std::chrono::duration<double>(t1 - t0).count();
    pub_s += std::chrono::duration<double>(t2 - t1).count();
  }
  close(fd);
  double ratio = raw_s / pub_s;
  state.counters["publish_per_raw"] = ratio;
  AddRow("1 thread Publish 256 KiB / raw write+fdatasync", ratio, "(reference)", std::nullopt);
  stdfs::remove_all(dir);
}
BENCHMARK(BM_LargePublish)->UseRealTime()->Iterations(400);

// 16 threads publishing on one topic, against one thread publishing and
// RocksDB with 16 threads.
void BM_OneTopicPublish(benchmark::State& state) {
  constexpr int kCalls = 75, kRounds = 8;
  std::string dir = Scratch("onetopic");
  stdfs::create_directories(dir + "/logs");
  auto broker = vantor::NewVantor({At(dir + "/logs")}).value();
  vantor::TopicPtr many = broker->NewTopic("t10");
  vantor::TopicPtr one = broker->NewTopic("t11");
  Rocks rocks(dir);
  std::atomic<bool> failed{false};
  Side v16, v1, k16;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Accumulate(v16, RunThreads(
                          kThreads, kCalls, 1,
                          [&](int, int) { return broker->Publish(many, kPayload).has_value(); }, &failed));
      Accumulate(v1, RunThreads(
                         1, kCalls * 4, 1,
                         [&](int, int) { return broker->Publish(one, kPayload).has_value(); }, &failed));
      rocks.round = round;
      Accumulate(k16, RunThreads(
                          kThreads, kCalls, 1, [&](int t, int n) { return rocks.Put(t, n); }, &failed));
    }
  }
  if (failed) state.SkipWithError("a call failed");
  state.counters["vantor16_per_s"] = v16.Rate();
  state.counters["vantor1_per_s"] = v1.Rate();
  state.counters["rocksdb16_per_s"] = k16.Rate();
  double self = v16.Rate() / v1.Rate(), rocks_ratio = v16.Rate() / k16.Rate();
  AddRow("16 threads Publish, 1 topic / vantor 1 thread", self, ">= 5", self >= 5);
  AddRow("16 threads Publish, 1 topic / RocksDB 16 threads", rocks_ratio, ">= 1.5", rocks_ratio >= 1.5);
  stdfs::remove_all(dir);
}
BENCHMARK(BM_OneTopicPublish)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// PublishBatch of 100 records against Put of one, entries per second.
void BM_PublishBatch(benchmark::State& state) {
  constexpr int kRounds = 8;
  std::string dir = Scratch("batch");
  stdfs::create_directories(dir + "/logs");
  auto broker = vantor::NewVantor({At(dir + "/logs")}).value();
  vantor::TopicPtr batch_topic = broker->NewTopic("t10");
  vantor::TopicPtr put_topic = broker->NewTopic("t11");
  auto payload = std::make_shared<const std::string>(kPayload);
  std::atomic<bool> failed{false};
  Side batch, put;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Accumulate(batch, RunThreads(
                            1, 25, 100,
                            [&](int, int) {
                              std::vector<std::string> payloads(100, kPayload);
                              vantor::BatchResult r = broker->PublishBatch(batch_topic, std::move(payloads));
                              return r.Error.ok() && r.Stored.size() == 100;
                            },
                            &failed));
      Accumulate(put, RunThreads(
                          1, 150, 1,
                          [&](int, int) { return broker->Put(broker->NewMessage(put_topic, payload)).ok(); },
                          &failed));
    }
  }
  if (failed) state.SkipWithError("a call failed");
  state.counters["batch_entries_per_s"] = batch.Rate();
  state.counters["put_per_s"] = put.Rate();
  double ratio = batch.Rate() / put.Rate();
  AddRow("PublishBatch(100) entries/s / 1 thread Put", ratio, ">= 50", ratio >= 50);
  stdfs::remove_all(dir);
}
BENCHMARK(BM_PublishBatch)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Get(benchmark::State& state) {
  vantor::platform::watchdog::SetEnabled(state.range(0) != 0);
  std::string dir = Scratch("get");
  auto b = vantor::NewVantor({At(dir, 0)}).value();
  vantor::TopicPtr t = b->NewTopic("bench");
  // Fill the queue through puts once, then measure gets; refill untimed.
  constexpr int kBatch = 2000;
  auto fill = [&] {
    std::vector<std::string> payloads(kBatch, kPayload);
    (void)b->PublishBatch(t, std::move(payloads));
  };
  fill();
  int left = kBatch;
  for (auto _ : state) {
    auto m = b->Get(t);
    benchmark::DoNotOptimize(m);
    if (--left == 0) {
      state.PauseTiming();
      fill();
      left = kBatch;
      state.ResumeTiming();
    }
  }
  vantor::platform::watchdog::SetEnabled(true);
  stdfs::remove_all(dir);
}
BENCHMARK(BM_Get)->Arg(1)->Arg(0)->ArgName("watchdog")->Iterations(6000);

// The baseline of Get: a pop from a deque of messages under a mutex.
void BM_MutexDequePop(benchmark::State& state) {
  std::mutex mu;
  std::deque<vantor::Message> q;
  auto topic = std::make_shared<vantor::Topic>("bench", 0, vantor::platform::Time::Now());
  constexpr int kBatch = 2000;
  auto fill = [&] {
    for (int i = 0; i < kBatch; ++i) {
      vantor::Message m;
      m.ID = topic->NextID();
      m.Topic = topic;
      m.Payload = std::make_shared<const std::string>(kPayload);
      q.push_back(std::move(m));
    }
  };
  fill();
  int left = kBatch;
  for (auto _ : state) {
    std::optional<vantor::Message> m;
    {
      std::lock_guard lock(mu);
      m = std::move(q.front());
      q.pop_front();
    }
    benchmark::DoNotOptimize(m);
    if (--left == 0) {
      state.PauseTiming();
      fill();
      left = kBatch;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_MutexDequePop)->Iterations(6000);

void BM_NewMessage(benchmark::State& state) {
  std::string dir = Scratch("newmessage");
  auto b = vantor::NewVantor({At(dir)}).value();
  vantor::TopicPtr t = b->NewTopic("bench");
  auto payload = std::make_shared<const std::string>(kPayload);
  for (auto _ : state) benchmark::DoNotOptimize(b->NewMessage(t, payload));
  stdfs::remove_all(dir);
}
BENCHMARK(BM_NewMessage);

// The baseline of NewMessage: the same message made and pushed onto a deque
// under a mutex (and popped again, to keep the deque small).
void BM_MutexDequePush(benchmark::State& state) {
  std::mutex mu;
  std::deque<vantor::Message> q;
  auto topic = std::make_shared<vantor::Topic>("bench", 0, vantor::platform::Time::Now());
  auto payload = std::make_shared<const std::string>(kPayload);
  for (auto _ : state) {
    vantor::Message m;
    m.Created = vantor::platform::Time::Now();
    m.Payload = payload;
    m.ID = topic->NextID();
    m.Topic = topic;
    std::lock_guard lock(mu);
    q.push_back(std::move(m));
    if (q.size() > 1024) q.pop_front();
  }
}
BENCHMARK(BM_MutexDequePush);

// Hand-made topic logs, so that set-up costs no syncs.
void WriteTopicLog(const std::string& dir, const std::string& name, int64_t n) {
  stdfs::create_directories(dir);
  std::string bytes;
  for (int64_t id = 1; id <= n; ++id) {
    vantor::Message m;
    m.ID = id;
    m.Topic = std::make_shared<vantor::Topic>(name, id, vantor::platform::Time::Now());
    m.Payload = std::make_shared<const std::string>(kPayload);
    m.Created = vantor::platform::Time::Now();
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vantor_bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto base = [&](const std::string& ours, const std::string& baseline, const std::string& what) {
    double a = reporter.Time(ours), b = reporter.Time(baseline);
    // The target is a comparison with a build from before the writers, so
    // the row only gives the figure to compare.
    if (a > 0 && b > 0) AddRow(what, a / b, "(time; compare with the old build)", std::nullopt);
  };
  base("BM_Get/watchdog:1/iterations:6000", "BM_MutexDequePop/iterations:6000",
       "Get (watchdog on) / mutex+deque pop");
  base("BM_Get/watchdog:0/iterations:6000", "BM_MutexDequePop/iterations:6000",
       "Get (watchdog off) / mutex+deque pop");
  base("BM_NewMessage", "BM_MutexDequePush", "NewMessage / mutex+deque push");
  std::printf("\n%-52s %8s  %-34s %s\n", "case", "ratio", "target", "met");
  for (const Row& r : Rows()) {
    std::printf("%-52s %8.2f  %-34s %s\n", r.what.c_str(), r.ratio, r.target.c_str(),
                !r.met   ? "-"
                : *r.met ? "yes"
                         : "NO");
  }
  benchmark::Shutdown();
  return 0;
}
