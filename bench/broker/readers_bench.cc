// Benchmarks of the broker's readers, each against a baseline measured in
// the same run on the same disk, reported as a ratio ("ratio" >= 1 means
// faster than the baseline):
//   - Read of 100k stored messages across segments vs. reading the same
//     segment files and copying every entry out by hand;
//   - the same 100k through Read(1000), Visit(1000), Scan and a durable
//     consumer's Fetch(1000), each vs. that raw walk and vs. an LMDB cursor over the
//     same records (each value copied out, and each decoded into a
//     Message), taking turns round by round;
//   - Fetch of 100 plus Commit, repeated, vs. Read of 100 plus one raw
//     write + fsync + rename + directory fsync, and vs. Read of 100 plus a
//     raw rewrite of a position in place with one fdatasync;
//   - the wake-up of a waiting Fetch after a Put returns vs. a bare
//     condition-variable hand-off between two threads (p50 and p99);
//   - a lossless subscriber 100k messages behind catching up vs. Read;
//   - Put latency while a reader scans older segments vs. Put alone.
// The scratch directories live next to the binary (in the build tree, on a
// real disk), or under $VANTOR_BENCH_DIR when set.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/fs.h"
#include "seglog/segment.h"
#include "vantor/record.h"
#include "vantor/vantor.h"

namespace {

using vantor_bench::Clock;
using vantor_bench::Nanos;
using vantor_bench::Percentile;
using vantor_bench::Scratch;
using namespace std::chrono_literals;

constexpr int64_t kMessages = 100000;
constexpr int64_t kSegmentBytes = 1 << 20;

std::string RecordOf(int64_t id, const std::string& topic) {
  vantor::Message m;
  m.ID = id;
  m.Topic = std::make_shared<vantor::Topic>(topic, id, vantor::platform::Time::Now());
  m.Payload = std::make_shared<const std::string>(std::string(100, 'a' + id % 26));
  m.Created = vantor::platform::Time::Now();
  return m.Bytes().value();
}

// A topic directory "t" holding messages 1..kMessages in segments of about
// 1 MiB, written by hand (a put per message would take minutes of syncs);
// returns the segment file paths.
std::vector<std::string> WriteLog(const std::string& root) {
  std::string dir = root + "/t";
  std::filesystem::create_directories(dir);
  std::vector<std::string> files;
  std::string bytes;
  uint64_t first = 1;
  auto flush = [&](uint64_t next) {
    std::string path = dir + "/" + vantor::seglog::segmentName(first);
    std::ofstream(path, std::ios::binary) << bytes;
    files.push_back(path);
    bytes.clear();
    first = next;
  };
  for (int64_t id = 1; id <= kMessages; ++id) {
    vantor::seglog::appendBinaryEntry(bytes, RecordOf(id, "t"));
    if (static_cast<int64_t>(bytes.size()) >= kSegmentBytes) flush(static_cast<uint64_t>(id) + 1);
  }
  flush(first);
  return files;
}

std::unique_ptr<vantor::Vantor> OpenBroker(const std::string& root) {
  auto b = vantor::NewVantor({[root](vantor::Options& o) {
    o.LogPath = root;
    o.SegmentSize = kSegmentBytes;
    return vantor::platform::Error();
  }});
  if (!b) std::abort();
  return std::move(*b);
}

// The whole topic through Read, 1000 at a time, vs. each segment file read
// whole and every entry copied out.
void BM_ReadAcrossSegments(benchmark::State& state) {
  Scratch dir;
  std::vector<std::string> files = WriteLog(dir.path());
  auto b = OpenBroker(dir.path());
  vantor::TopicPtr t = b->NewTopic("t");
  double readNs = 0, rawNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int64_t n = 0;
    for (const std::string& f : files) {
      auto data = vantor::platform::fs::Default().ReadFile(f);
      if (!data) std::abort();
      std::string_view rest = *data;
      while (!rest.empty()) {
        auto len = vantor::seglog::loadNextBinaryEntry(rest);
        if (!len) std::abort();
        std::string entry(rest.substr(0, static_cast<size_t>(*len)));
        benchmark::DoNotOptimize(entry);
        rest.remove_prefix(static_cast<size_t>(*len));
        ++n;
      }
    }
    rawNs += Nanos(Clock::now() - t0);
    if (n != kMessages) std::abort();

    t0 = Clock::now();
    int64_t next = 1;
    for (;;) {
      auto got = b->Read(t, next, 1000);
      if (!got) std::abort();
      if (got->empty()) break;
      next = got->back().ID + 1;
    }
    readNs += Nanos(Clock::now() - t0);
    if (next != kMessages + 1) std::abort();
  }
  double it = static_cast<double>(state.iterations());
  state.counters["read_entries_per_s"] = static_cast<double>(kMessages) * it / (readNs / 1e9);
  state.counters["raw_entries_per_s"] = static_cast<double>(kMessages) * it / (rawNs / 1e9);
  state.counters["ratio"] = rawNs / readNs;
}
BENCHMARK(BM_ReadAcrossSegments)->Iterations(5)->Unit(benchmark::kMillisecond);

// The raw walk of BM_ReadAcrossSegments: each segment file read whole and
// every entry copied out; returns how many entries it found.
int64_t RawWalk(const std::vector<std::string>& files) {
  int64_t n = 0;
  for (const std::string& f : files) {
    auto data = vantor::platform::fs::Default().ReadFile(f);
    if (!data) std::abort();
    std::string_view rest = *data;
    while (!rest.empty()) {
      auto len = vantor::seglog::loadNextBinaryEntry(rest);
      if (!len) std::abort();
      std::string entry(rest.substr(0, static_cast<size_t>(*len)));
      benchmark::DoNotOptimize(entry);
      rest.remove_prefix(static_cast<size_t>(*len));
      ++n;
    }
  }
  return n;
}

// The same records in an LMDB store (one database, keys the IDs in
// big-endian order), read with a cursor in read transactions of 1000.
class LmdbStore {
 public:
  LmdbStore(const std::string& dir, const std::vector<std::string>& files) {
    std::filesystem::create_directories(dir);
    if (mdb_env_create(&env_) != 0 || mdb_env_set_mapsize(env_, size_t{1} << 30) != 0 ||
        mdb_env_open(env_, dir.c_str(), MDB_NOSYNC, 0640) != 0)
      std::abort();
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi_) != 0) std::abort();
    uint64_t id = 1;
    for (const std::string& f : files) {
      auto data = vantor::platform::fs::Default().ReadFile(f);
      if (!data) std::abort();
      std::string_view rest = *data;
      while (!rest.empty()) {
        uint64_t len = 0;
        size_t n = vantor::seglog::decodeUvarint(rest, &len);
        uint64_t key = __builtin_bswap64(id++);
        MDB_val k{sizeof(key), &key};
        MDB_val v{static_cast<size_t>(len), const_cast<char*>(rest.data() + n)};
        if (mdb_put(txn, dbi_, &k, &v, MDB_APPEND) != 0) std::abort();
        rest.remove_prefix(n + static_cast<size_t>(len));
      }
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
  }
  ~LmdbStore() { mdb_env_close(env_); }
  LmdbStore(const LmdbStore&) = delete;
  LmdbStore& operator=(const LmdbStore&) = delete;

  // Every record from ID 1 on, 1000 per read transaction, each handed to
  // `use`; returns how many there were.
  template <class F>
  int64_t Walk(F&& use) {
    int64_t n = 0;
    for (bool more = true; more;) {
      MDB_txn* txn = nullptr;
      MDB_cursor* cur = nullptr;
      if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != 0 || mdb_cursor_open(txn, dbi_, &cur) != 0)
        std::abort();
      uint64_t key = __builtin_bswap64(static_cast<uint64_t>(n + 1));
      MDB_val k{sizeof(key), &key}, v{};
      int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
      int got = 0;
      for (; rc == 0 && got < 1000; ++got, rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        use(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
      }
      n += got;
      more = got == 1000 && rc == 0;
      mdb_cursor_close(cur);
      mdb_txn_abort(txn);
    }
    return n;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// The 100k messages through Read(1000), Visit(1000) (views, nothing
// copied), Scan and a durable consumer's Fetch(1000) (a new consumer each
// round, never committed), vs. the raw
// walk and the LMDB cursor (values copied out; and decoded into Messages
// with LoadMessage, what a store of records would have to do to give
// messages back), all taking turns round by round.
void BM_ReadPaths(benchmark::State& state) {
  Scratch dir;
  std::vector<std::string> files = WriteLog(dir.path());
  LmdbStore lmdb(dir.path() + "/lmdb", files);
  auto b = OpenBroker(dir.path());
  vantor::TopicPtr t = b->NewTopic("t");
  double rawNs = 0, lmdbNs = 0, lmdbDecodeNs = 0, readNs = 0, visitNs = 0, scanNs = 0, fetchNs = 0;
  int round = 0;
  auto timed = [](double& ns, auto&& fn) {
    auto t0 = Clock::now();
    int64_t n = fn();
    ns += Nanos(Clock::now() - t0);
    if (n != kMessages) std::abort();
  };
  for (auto _ : state) {
    timed(rawNs, [&] { return RawWalk(files); });
    timed(lmdbNs, [&] {
      return lmdb.Walk([](std::string_view v) {
        std::string copy(v);
        benchmark::DoNotOptimize(copy);
      });
    });
    timed(lmdbDecodeNs, [&] {
      std::vector<vantor::Message> batch;
      batch.reserve(1000);
      return lmdb.Walk([&](std::string_view v) {
        if (batch.size() == 1000) batch.clear();
        auto m = vantor::LoadMessage(v);
        if (!m) std::abort();
        batch.push_back(std::move(*m));
      });
    });
    timed(readNs, [&] {
      int64_t next = 1, n = 0;
      for (;;) {
        auto got = b->Read(t, next, 1000);
        if (!got) std::abort();
        if (got->empty()) return n;
        n += static_cast<int64_t>(got->size());
        next = got->back().ID + 1;
      }
    });
    timed(visitNs, [&] {
      int64_t next = 1, n = 0;
      for (;;) {
        int64_t last = 0;
        auto got = b->Visit(t, next, 1000, [&](const vantor::MessageView& v) {
          benchmark::DoNotOptimize(v.Payload.data());
          last = v.ID;
          return true;
        });
        if (!got) std::abort();
        if (*got == 0) return n;
        n += static_cast<int64_t>(*got);
        next = last + 1;
      }
    });
    timed(scanNs, [&] {
      auto it = b->Scan(t, 1);
      if (!it) std::abort();
      int64_t n = 0;
      for (;;) {
        auto m = (*it)->Next();
        if (!m) std::abort();
        if (!m->has_value()) return n;
        benchmark::DoNotOptimize(**m);
        ++n;
      }
    });
    timed(fetchNs, [&] {
      auto c = b->Consumer(t, "round" + std::to_string(round++));
      if (!c) std::abort();
      int64_t n = 0;
      for (;;) {
        auto got = (*c)->Fetch(1000, std::chrono::nanoseconds(0));
        if (!got) std::abort();
        if (got->empty()) return n;
        n += static_cast<int64_t>(got->size());
      }
    });
  }
  double it = static_cast<double>(state.iterations());
  auto per_s = [&](double ns) { return static_cast<double>(kMessages) * it / (ns / 1e9); };
  state.counters["raw_msgs_per_s"] = per_s(rawNs);
  state.counters["lmdb_msgs_per_s"] = per_s(lmdbNs);
  state.counters["read_msgs_per_s"] = per_s(readNs);
  state.counters["read_vs_raw"] = rawNs / readNs;
  state.counters["read_vs_lmdb"] = lmdbNs / readNs;
  state.counters["read_vs_lmdb_decoded"] = lmdbDecodeNs / readNs;
  state.counters["visit_vs_raw"] = rawNs / visitNs;
  state.counters["visit_vs_lmdb"] = lmdbNs / visitNs;
  state.counters["scan_vs_raw"] = rawNs / scanNs;
  state.counters["scan_vs_lmdb"] = lmdbNs / scanNs;
  state.counters["scan_vs_lmdb_decoded"] = lmdbDecodeNs / scanNs;
  state.counters["fetch_vs_raw"] = rawNs / fetchNs;
}
BENCHMARK(BM_ReadPaths)->Iterations(10)->Unit(benchmark::kMillisecond);

// Batches of 100: Fetch + Commit vs. Read + a raw durable replace of a small
// file (write, fsync, rename, directory fsync), taking turns batch by batch.
void BM_FetchCommitEvery100(benchmark::State& state) {
  Scratch dir;
  WriteLog(dir.path());
  auto b = OpenBroker(dir.path());
  vantor::TopicPtr t = b->NewTopic("t");
  auto c = b->Consumer(t, "bench");
  if (!c) std::abort();
  std::string rawDir = dir.path() + "/raw";
  std::filesystem::create_directories(rawDir);
  int dirfd = ::open(rawDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int64_t next = 1;
  double oursNs = 0, baseNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = b->Read(t, next, 100);
    if (!got || got->size() != 100) std::abort();
    std::string line = "position " + std::to_string(got->back().ID) + "\n";
    int fd = ::open((rawDir + "/p.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0)
      std::abort();
    ::close(fd);
    if (::rename((rawDir + "/p.tmp").c_str(), (rawDir + "/p").c_str()) != 0 || ::fsync(dirfd) != 0)
      std::abort();
    baseNs += Nanos(Clock::now() - t0);
    next = got->back().ID + 1;

    t0 = Clock::now();
    auto fetched = (*c)->Fetch(100, 0s);
    if (!fetched || fetched->size() != 100) std::abort();
    if (!(*c)->Commit(fetched->back().ID).ok()) std::abort();
    oursNs += Nanos(Clock::now() - t0);
  }
  ::close(dirfd);
  double it = static_cast<double>(state.iterations());
  state.counters["fetch_commit_msgs_per_s"] = 100 * it / (oursNs / 1e9);
  state.counters["baseline_msgs_per_s"] = 100 * it / (baseNs / 1e9);
  state.counters["ratio"] = baseNs / oursNs;
}
BENCHMARK(BM_FetchCommitEvery100)->Iterations(300)->Unit(benchmark::kMicrosecond);

// Batches of 100: Fetch + Commit vs. Read + a raw rewrite of a position line
// at offset 0 of an open file with one fdatasync (the least a durable
// position costs), taking turns batch by batch.
void BM_FetchCommitVsRawRewrite(benchmark::State& state) {
  Scratch dir;
  WriteLog(dir.path());
  auto b = OpenBroker(dir.path());
  vantor::TopicPtr t = b->NewTopic("t");
  auto c = b->Consumer(t, "bench");
  if (!c) std::abort();
  std::string rawDir = dir.path() + "/raw";
  std::filesystem::create_directories(rawDir);
  int fd = ::open((rawDir + "/p").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) std::abort();
  // The same length every time, so the file's size never changes.
  auto line = [](int64_t id) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "position %019lld\n", static_cast<long long>(id));
    return std::string(buf, static_cast<size_t>(n));
  };
  if (::pwrite(fd, line(0).data(), line(0).size(), 0) < 0 || ::fsync(fd) != 0) std::abort();
  // The consumer's first commit writes its file whole; the ones measured
  // rewrite it.
  {
    auto first = (*c)->Fetch(1, 0s);
    if (!first || first->empty() || !(*c)->Commit(first->back().ID).ok()) std::abort();
  }
  int64_t next = 2;
  double oursNs = 0, baseNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = b->Read(t, next, 100);
    if (!got || got->size() != 100) std::abort();
    std::string l = line(got->back().ID);
    if (::pwrite(fd, l.data(), l.size(), 0) != static_cast<ssize_t>(l.size()) || ::fdatasync(fd) != 0)
      std::abort();
    baseNs += Nanos(Clock::now() - t0);
    next = got->back().ID + 1;

    t0 = Clock::now();
    auto fetched = (*c)->Fetch(100, 0s);
    if (!fetched || fetched->size() != 100) std::abort();
    if (!(*c)->Commit(fetched->back().ID).ok()) std::abort();
    oursNs += Nanos(Clock::now() - t0);
  }
  ::close(fd);
  double it = static_cast<double>(state.iterations());
  state.counters["fetch_commit_msgs_per_s"] = 100 * it / (oursNs / 1e9);
  state.counters["baseline_msgs_per_s"] = 100 * it / (baseNs / 1e9);
  state.counters["ratio"] = baseNs / oursNs;
}
BENCHMARK(BM_FetchCommitVsRawRewrite)->Iterations(300)->Unit(benchmark::kMicrosecond);

// From the moment Put returns (its sync done) to the moment a Fetch waiting
// on another thread returns the message; vs. the moment a thread is about
// to set a flag and notify a condition variable to the moment the waiting
// thread runs (timed from before the notify: timed from after it, the
// waiter often ran first and the hand-off measured 0). Put wakes the Fetch
// just before it returns, so an early wake-up is clamped to 0 there. The two
// take turns round by round.
void BM_WakeUpLatency(benchmark::State& state) {
  Scratch dir;
  auto b = OpenBroker(dir.path());
  vantor::TopicPtr t = b->NewTopic("t");
  auto c = b->Consumer(t, "waiter");
  if (!c) std::abort();

  std::atomic<int64_t> woke_ns{0};
  std::atomic<int64_t> got{0};
  std::atomic<bool> stop{false};
  std::thread fetcher([&] {
    while (!stop.load()) {
      auto ms = (*c)->Fetch(1, 200ms);
      if (!ms) std::abort();
      if (ms->empty()) continue;
      woke_ns.store(Clock::now().time_since_epoch().count());
      got.store(ms->back().ID);
    }
  });

  std::mutex mu;
  std::condition_variable cv;
  uint64_t round = 0, seen = 0;
  std::atomic<int64_t> cv_woke_ns{0};
  std::atomic<uint64_t> cv_got{0};
  std::thread cvwaiter([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return round != seen || stop.load(); });
      if (stop.load()) return;
      seen = round;
      cv_woke_ns.store(Clock::now().time_since_epoch().count());
      cv_got.store(seen);
    }
  });

  std::vector<double> ours, base;
  for (auto _ : state) {
    vantor::Message m = b->NewMessage(t, "wake");
    if (!b->Put(m).ok()) std::abort();
    int64_t put_done = Clock::now().time_since_epoch().count();
    while (got.load() != m.ID) std::this_thread::yield();
    ours.push_back(std::max<double>(0, static_cast<double>(woke_ns.load() - put_done)));

    uint64_t r = 0;
    int64_t notified = Clock::now().time_since_epoch().count();
    {
      std::lock_guard lock(mu);
      r = ++round;
    }
    cv.notify_one();
    while (cv_got.load() != r) std::this_thread::yield();
    base.push_back(std::max<double>(0, static_cast<double>(cv_woke_ns.load() - notified)));
  }
  stop = true;
  { std::lock_guard lock(mu); }
  cv.notify_all();
  fetcher.join();
  cvwaiter.join();
  state.counters["fetch_p50_us"] = Percentile(ours, 0.5) / 1e3;
  state.counters["fetch_p99_us"] = Percentile(ours, 0.99) / 1e3;
  state.counters["cv_p50_us"] = Percentile(base, 0.5) / 1e3;
  state.counters["cv_p99_us"] = Percentile(base, 0.99) / 1e3;
  // Here the ratio is ours over the baseline: lower is better.
  state.counters["p50_x_cv"] = Percentile(ours, 0.5) / std::max(1.0, Percentile(base, 0.5));
  state.counters["p99_x_cv"] = Percentile(ours, 0.99) / std::max(1.0, Percentile(base, 0.99));
}
BENCHMARK(BM_WakeUpLatency)->Iterations(500)->Unit(benchmark::kMicrosecond);

// A lossless subscription starting at ID 1 of 100k stored messages takes
// them all through Next vs. Read of 512 at a time.
void BM_LosslessCatchUp(benchmark::State& state) {
  Scratch dir;
  WriteLog(dir.path());
  auto b = OpenBroker(dir.path());
  vantor::TopicPtr t = b->NewTopic("t");
  double subNs = 0, readNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int64_t next = 1;
    for (;;) {
      auto got = b->Read(t, next, 512);
      if (!got) std::abort();
      if (got->empty()) break;
      next = got->back().ID + 1;
    }
    readNs += Nanos(Clock::now() - t0);

    t0 = Clock::now();
    auto s = b->SubscribeFrom(t, 1);
    if (!s) std::abort();
    int64_t n = 0;
    for (;;) {
      auto m = (*s)->Next(0s);
      if (!m) std::abort();
      if (!m->has_value()) break;
      ++n;
    }
    subNs += Nanos(Clock::now() - t0);
    if (n != kMessages) std::abort();
  }
  double it = static_cast<double>(state.iterations());
  state.counters["catch_up_msgs_per_s"] = static_cast<double>(kMessages) * it / (subNs / 1e9);
  state.counters["read_msgs_per_s"] = static_cast<double>(kMessages) * it / (readNs / 1e9);
  state.counters["ratio"] = readNs / subNs;
}
BENCHMARK(BM_LosslessCatchUp)->Iterations(5)->Unit(benchmark::kMillisecond);

// Put latency on a second topic while a reader scans the 100k-message topic
// from its start over and over, vs. the same puts with no reader; the two
// phases alternate every 50 puts.
void BM_PutWhileReadingOlderSegments(benchmark::State& state) {
  Scratch dir;
  WriteLog(dir.path());
  auto b = OpenBroker(dir.path());
  vantor::TopicPtr t = b->NewTopic("t"), w = b->NewTopic("w");
  std::atomic<bool> reading{false}, stop{false};
  std::thread reader([&] {
    int64_t next = 1;
    while (!stop.load()) {
      if (!reading.load()) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      auto got = b->Read(t, next, 500);
      if (!got) std::abort();
      next = got->empty() ? 1 : got->back().ID + 1;
    }
  });
  std::vector<double> alone, busy;
  int64_t i = 0;
  for (auto _ : state) {
    bool phase = (i++ / 50) % 2 == 1;
    reading.store(phase);
    auto t0 = Clock::now();
    if (!b->Put(b->NewMessage(w, "x")).ok()) std::abort();
    (phase ? busy : alone).push_back(Nanos(Clock::now() - t0));
  }
  stop = true;
  reader.join();
  state.counters["alone_p50_us"] = Percentile(alone, 0.5) / 1e3;
  state.counters["reading_p50_us"] = Percentile(busy, 0.5) / 1e3;
  state.counters["alone_p99_us"] = Percentile(alone, 0.99) / 1e3;
  state.counters["reading_p99_us"] = Percentile(busy, 0.99) / 1e3;
  // Ours (with the reader) over the baseline (alone): lower is better.
  state.counters["p50_x_alone"] = Percentile(busy, 0.5) / Percentile(alone, 0.5);
  state.counters["p99_x_alone"] = Percentile(busy, 0.99) / Percentile(alone, 0.99);
}
BENCHMARK(BM_PutWhileReadingOlderSegments)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
