// Benchmarks of what a restart costs and what a topic holds in memory, each
// against a baseline measured in the same run on the same disk:
//   - construction of a broker over N topics whose last segments are full
//     (20 MiB of 105-byte records), with and without the segments' index
//     files, vs. reading those files whole and vs. opening a SQLite store of
//     the same records and reading the newest 1024 of each topic, warm and
//     cold (the files' pages dropped from the page cache before each run,
//     with posix_fadvise, which needs no root);
//   - the first put on each restored topic vs. a later put;
//   - anonymous memory (RssAnon) after one put on each restored topic, and
//     how much of the segment files the page cache holds then; and the same
//     against RocksDB and SQLite stores of the same records, each opened,
//     its newest 1024 per topic read and one synced put per topic made, in
//     a process of its own;
//   - Read of a recent entry (held in memory) and of an old one (read from
//     the file with pread) vs. copying the bytes out of memory, and the old
//     one vs. copying it out of a read-only mapping of the file.
// N is 100, or $VANTOR_BENCH_TOPICS. The scratch directories live next to
// the binary (in the build tree, on a real disk), or under
// $SEGLOG_BENCH_DIR when set.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/error.h"
#include "platform/plain_mutex.h"
#include "platform/thread_annotations.h"
#include "seglog/log.h"
#include "seglog/segment.h"
#include "vantor/vantor.h"

namespace {

using vantor_bench::BenchRoot;
using vantor_bench::Clock;
using vantor_bench::Nanos;

int Topics() {
  const char* env = std::getenv("VANTOR_BENCH_TOPICS");
  return env != nullptr && *env != '\0' ? std::atoi(env) : 100;
}

// The topic directories, made once for the whole run: topic t<k> holds one
// full last segment of stored records of 105-byte payloads.
struct Topics100 {
  vantor::platform::testing::ScratchDir dir{BenchRoot()};
  std::vector<std::string> files;
  int64_t bytes = 0;
  uint64_t entries = 0;

  Topics100() {
    const int n = Topics();
    for (int t = 0; t < n; ++t) {
      std::string name = std::to_string(1000 + t);
      name.insert(0, 1, 't');
      std::string topic_dir = dir.path() + "/" + name;
      std::filesystem::create_directories(topic_dir);
      std::string file;
      file.reserve(static_cast<size_t>(vantor::seglog::SegmentSize));
      auto topic = std::make_shared<vantor::Topic>(name, 0, vantor::platform::Time::Unix(1650000000, 0));
      uint64_t id = 1;
      for (;; ++id) {
        vantor::Message m;
        m.ID = static_cast<int64_t>(id);
        m.Topic = topic;
        m.Payload = std::make_shared<const std::string>(105, 'p');
        m.Created = vantor::platform::Time::Unix(1650000000, static_cast<int64_t>(id));
        std::string record = m.Bytes().value();
        // Full but for room for the puts below, so that none of them rolls
        // the segment over.
        if (static_cast<int64_t>(file.size() + record.size() + 2) >= vantor::seglog::SegmentSize - (1 << 20))
          break;
        vantor::seglog::appendBinaryEntry(file, record);
      }
      entries = id - 1;
      std::string path = topic_dir + "/" + vantor::seglog::segmentName(1);
      std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
      files.push_back(path);
      bytes += static_cast<int64_t>(file.size());
    }
  }
  // Drops the pages of every file of the topics (segments and their
  // indexes) and of the SQLite store from the page cache.
  void Evict() const {
    auto evict = [](const std::string& f) {
      int fd = ::open(f.c_str(), O_RDONLY);
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    };
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (e.is_regular_file()) evict(e.path().string());
    }
    for (const auto& e : std::filesystem::directory_iterator(sqlite_dir.path())) {
      if (e.is_regular_file()) evict(e.path().string());
    }
  }
  // Makes every topic's last segment have an index file (a log writes one
  // when it is closed), or none.
  void SetIndexes(bool on) const {
    for (const std::string& f : files) {
      const std::string index = f + ".index";
      if (!on) {
        std::filesystem::remove(index);
      } else if (!std::filesystem::exists(index)) {
        auto log = vantor::seglog::Open(std::filesystem::path(f).parent_path().string());
        if (!log) std::abort();
      }
    }
  }

  // The same records in one SQLite table keyed by topic and ID, made on
  // first use.
  vantor::platform::testing::ScratchDir sqlite_dir{BenchRoot()};
  std::string SqlitePath() {
    std::string path = sqlite_dir.path() + "/store.db";
    if (std::filesystem::exists(path)) return path;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                 "CREATE TABLE m(t INTEGER, id INTEGER, rec BLOB, PRIMARY KEY(t, id)) WITHOUT ROWID; BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO m VALUES(?, ?, ?)", -1, &ins, nullptr);
    for (size_t t = 0; t < files.size(); ++t) {
      std::ifstream in(files[t], std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string_view rest = bytes;
      for (int64_t id = 1; !rest.empty(); ++id) {
        uint64_t len = 0;
        size_t n = vantor::seglog::decodeUvarint(rest, &len);
        sqlite3_bind_int64(ins, 1, static_cast<int64_t>(t));
        sqlite3_bind_int64(ins, 2, id);
        sqlite3_bind_blob(ins, 3, rest.data() + n, static_cast<int>(len), SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
        sqlite3_reset(ins);
        rest.remove_prefix(n + len);
      }
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
  }
  // Opens the store and reads the newest 1024 records of each topic (what
  // a restore replays), copying each out; returns how many it read.
  int64_t SqliteOpen(const std::string& path) const { return SqliteRead(path, files.size()); }
  static int64_t SqliteRead(const std::string& path, size_t topics) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, rec FROM m WHERE t = ? ORDER BY id DESC LIMIT 1024", -1, &q, nullptr);
    int64_t n = 0;
    std::vector<std::string> recs;
    for (size_t t = 0; t < topics; ++t) {
      recs.clear();
      sqlite3_bind_int64(q, 1, static_cast<int64_t>(t));
      while (sqlite3_step(q) == SQLITE_ROW) {
        recs.emplace_back(static_cast<const char*>(sqlite3_column_blob(q, 1)),
                          static_cast<size_t>(sqlite3_column_bytes(q, 1)));
      }
      n += static_cast<int64_t>(recs.size());
      sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return n;
  }
  // The same records in a RocksDB store keyed by topic and ID (8 bytes
  // each, big-endian), made on first use: written in key order into one
  // table file and ingested, as a bulk load would.
  vantor::platform::testing::ScratchDir rocks_dir{BenchRoot()};
  static std::string RocksKey(uint64_t t, uint64_t id) {
    std::string k(16, '\0');
    for (int i = 0; i < 8; ++i) {
      k[static_cast<size_t>(7 - i)] = static_cast<char>(t >> (8 * i));
      k[static_cast<size_t>(15 - i)] = static_cast<char>(id >> (8 * i));
    }
    return k;
  }
  std::string RocksPath() {
    std::string path = rocks_dir.path() + "/db";
    if (std::filesystem::exists(path)) return path;
    rocksdb::Options o;
    o.create_if_missing = true;
    const std::string sst = rocks_dir.path() + "/load.sst";
    rocksdb::SstFileWriter w(rocksdb::EnvOptions(), o);
    if (!w.Open(sst).ok()) std::abort();
    for (size_t t = 0; t < files.size(); ++t) {
      std::ifstream in(files[t], std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string_view rest = bytes;
      for (uint64_t id = 1; !rest.empty(); ++id) {
        uint64_t len = 0;
        size_t n = vantor::seglog::decodeUvarint(rest, &len);
        if (!w.Put(RocksKey(t, id), rocksdb::Slice(rest.data() + n, static_cast<size_t>(len))).ok())
          std::abort();
        rest.remove_prefix(n + len);
      }
    }
    if (!w.Finish().ok()) std::abort();
    rocksdb::DB* db = nullptr;
    if (!rocksdb::DB::Open(o, path, &db).ok()) std::abort();
    if (!db->IngestExternalFile({sst}, rocksdb::IngestExternalFileOptions()).ok()) std::abort();
    delete db;
    std::filesystem::remove(sst);
    return path;
  }
  // Opens the store with the default options and reads the newest 1024
  // records of each of `topics` topics (copying each out, as SqliteOpen
  // does), then puts one synced record per topic after entry `entries`; the
  // store is left open.
  static rocksdb::DB* RocksOpenAndPut(const std::string& path, size_t topics, uint64_t entries) {
    rocksdb::Options o;
    rocksdb::DB* db = nullptr;
    if (!rocksdb::DB::Open(o, path, &db).ok()) std::abort();
    std::vector<std::string> recs;
    for (size_t t = 0; t < topics; ++t) {
      recs.clear();
      std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
      const std::string prefix = RocksKey(t, 0).substr(0, 8);
      for (it->SeekForPrev(RocksKey(t, UINT64_MAX)); it->Valid() && recs.size() < 1024; it->Prev()) {
        if (!it->key().starts_with(prefix)) break;
        recs.emplace_back(it->value().data(), it->value().size());
      }
    }
    rocksdb::WriteOptions wo;
    wo.sync = true;
    const std::string record(202, 'p');
    for (size_t t = 0; t < topics; ++t) {
      if (!db->Put(wo, RocksKey(t, entries + 1), record).ok()) std::abort();
    }
    return db;
  }
  // SqliteOpen, then one put per topic; the store is left open.
  static sqlite3* SqliteOpenAndPut(const std::string& path, size_t topics, uint64_t entries) {
    if (SqliteRead(path, topics) == 0) std::abort();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO m VALUES(?, ?, ?)", -1, &ins, nullptr);
    const std::string record(202, 'p');
    for (size_t t = 0; t < topics; ++t) {
      sqlite3_bind_int64(ins, 1, static_cast<int64_t>(t));
      sqlite3_bind_int64(ins, 2, static_cast<int64_t>(entries + 1));
      sqlite3_bind_blob(ins, 3, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    return db;
  }
  // Reads every file whole, in 1 MiB pieces: what any restore must at least
  // do with the same bytes.
  void RawRead() const {
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    for (const std::string& f : files) {
      int fd = ::open(f.c_str(), O_RDONLY);
      while (::read(fd, buf.get(), 1 << 20) > 0) {
      }
      ::close(fd);
    }
  }
  // How many bytes of the files the page cache holds.
  int64_t Resident() const {
    int64_t n = 0;
    long page = ::sysconf(_SC_PAGESIZE);
    for (const std::string& f : files) {
      int fd = ::open(f.c_str(), O_RDONLY);
      off_t size = ::lseek(fd, 0, SEEK_END);
      void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
      ::close(fd);
      if (p == MAP_FAILED) continue;
      std::vector<unsigned char> vec(static_cast<size_t>((size + page - 1) / page));
      if (::mincore(p, static_cast<size_t>(size), vec.data()) == 0) {
        for (unsigned char v : vec) n += (v & 1) ? page : 0;
      }
      ::munmap(p, static_cast<size_t>(size));
    }
    return n;
  }
};

// Made on first use and removed at exit (several gigabytes otherwise left
// behind by every run).
Topics100& Data() {
  static Topics100 data;
  return data;
}

int64_t RssAnon() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atoll(line.c_str() + 8) * 1024;
  }
  return -1;
}

vantor::Option At(const std::string& path) {
  return [path](vantor::Options& o) {
    o.LogPath = path;
    return vantor::platform::Error();
  };
}

// Construction over the topics vs. a raw read of their files and vs. the
// SQLite store's open, interleaved; `cold` drops the pages before each,
// `indexed` gives every last segment its index file (none otherwise: the
// broker's close writes them, so they are removed again before each round).
void Construction(benchmark::State& state, bool cold, bool indexed) {
  Topics100& d = Data();
  const std::string sqlite = d.SqlitePath();
  double brokerNs = 0, rawNs = 0, sqliteNs = 0;
  for (auto _ : state) {
    d.SetIndexes(indexed);
    if (cold) d.Evict();
    auto t0 = Clock::now();
    d.RawRead();
    rawNs += Nanos(Clock::now() - t0);
    if (cold) d.Evict();
    t0 = Clock::now();
    if (d.SqliteOpen(sqlite) == 0) std::abort();
    sqliteNs += Nanos(Clock::now() - t0);
    if (cold) d.Evict();
    t0 = Clock::now();
    auto b = vantor::NewVantor({At(d.dir.path())});
    if (!b) {
      state.SkipWithError(b.error().Text().c_str());
      return;
    }
    brokerNs += Nanos(Clock::now() - t0);
    (*b)->Close();
  }
  double it = static_cast<double>(state.iterations());
  state.counters["topics"] = static_cast<double>(d.files.size());
  state.counters["construction_ms"] = brokerNs / it / 1e6;
  state.counters["raw_read_ms"] = rawNs / it / 1e6;
  state.counters["sqlite_open_ms"] = sqliteNs / it / 1e6;
  state.counters["ratio"] = brokerNs / rawNs;
  state.counters["vs_sqlite"] = brokerNs / sqliteNs;
}
void BM_ConstructionWarm(benchmark::State& state) { Construction(state, false, true); }
void BM_ConstructionCold(benchmark::State& state) { Construction(state, true, true); }
void BM_ConstructionWarmNoIndexes(benchmark::State& state) { Construction(state, false, false); }
void BM_ConstructionColdNoIndexes(benchmark::State& state) { Construction(state, true, false); }
BENCHMARK(BM_ConstructionWarm)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructionCold)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructionWarmNoIndexes)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructionColdNoIndexes)->Iterations(3)->Unit(benchmark::kMillisecond);

// Opening one topic's log (its scan: counting and indexing the entries of
// the last segment) vs. a raw read of the same file, warm, alternating; the
// fastest of many rounds of each, so that the ratio shows the scan's own
// cost on a busy machine.
void BM_OpenLogVsRawRead(benchmark::State& state) {
  Topics100& d = Data();
  const std::string dir = std::filesystem::path(d.files[0]).parent_path().string();
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  double openNs = 1e18, rawNs = 1e18;
  for (auto _ : state) {
    for (int round = 0; round < 30; ++round) {
      auto t0 = Clock::now();
      int fd = ::open(d.files[0].c_str(), O_RDONLY);
      while (::read(fd, buf.get(), 1 << 20) > 0) {
      }
      ::close(fd);
      auto t1 = Clock::now();
      auto log = vantor::seglog::Open(dir);
      auto t2 = Clock::now();
      if (!log) {
        state.SkipWithError(log.error().Text().c_str());
        return;
      }
      rawNs = std::min(rawNs, Nanos(t1 - t0));
      openNs = std::min(openNs, Nanos(t2 - t1));
    }
  }
  state.counters["open_ms"] = openNs / 1e6;
  state.counters["raw_read_ms"] = rawNs / 1e6;
  state.counters["ratio"] = openNs / rawNs;
}
BENCHMARK(BM_OpenLogVsRawRead)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first put on each restored topic vs. the later ones (the mean of
// rounds 2 to 5 of a put per topic), and the memory a restored broker holds
// once every topic has taken a put. The same for raw appends as a baseline:
// each file read whole and kept open (as a restore leaves it), then a
// write + fdatasync + fstat per file and round, so that the share of the
// file system in a first write shows. Each works on its own copy of the
// topics, so that the shared data stays unchanged.
void BM_FirstPutAfterRestart(benchmark::State& state) {
  Topics100& d = Data();
  constexpr int kRounds = 5;
  vantor::platform::testing::ScratchDir raw(BenchRoot()), copy(BenchRoot());
  std::filesystem::copy(d.dir.path(), raw.path(), std::filesystem::copy_options::recursive);
  std::filesystem::copy(d.dir.path(), copy.path(), std::filesystem::copy_options::recursive);
  // The copies' bytes on disk first, so that the first flush does not pay
  // for writing them.
  ::sync();
  double firstNs = 0, laterNs = 0, rawFirstNs = 0, rawLaterNs = 0;
  int64_t before = 0, after = 0, resident = 0;
  for (auto _ : state) {
    std::vector<int> fds;
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    for (const auto& e : std::filesystem::recursive_directory_iterator(raw.path())) {
      if (!e.is_regular_file()) continue;
      int fd = ::open(e.path().c_str(), O_RDWR);
      while (::read(fd, buf.get(), 1 << 20) > 0) {
      }
      fds.push_back(fd);
    }
    const std::string record(202, 'p');  // a put's entry: prefix and record
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = Clock::now();
      for (int fd : fds) {
        struct stat st;
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
            ::fdatasync(fd) != 0 || ::fstat(fd, &st) != 0) {
          std::abort();
        }
      }
      (round == 0 ? rawFirstNs : rawLaterNs) += Nanos(Clock::now() - t0);
    }
    for (int fd : fds) ::close(fd);

    before = RssAnon();
    auto b = vantor::NewVantor({At(copy.path())});
    if (!b) {
      state.SkipWithError(b.error().Text().c_str());
      return;
    }
    std::vector<vantor::TopicPtr> topics = (*b)->Topics();
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = Clock::now();
      for (const auto& t : topics) {
        if (!(*b)->Put((*b)->NewMessage(t, std::string(105, 'p'))).ok()) std::abort();
      }
      (round == 0 ? firstNs : laterNs) += Nanos(Clock::now() - t0);
    }
    after = RssAnon();
    resident = d.Resident();
  }
  double puts = static_cast<double>(state.iterations()) * static_cast<double>(d.files.size());
  double later = puts * (kRounds - 1);
  state.counters["first_put_us"] = firstNs / puts / 1e3;
  state.counters["later_put_us"] = laterNs / later / 1e3;
  state.counters["ratio"] = (firstNs / puts) / (laterNs / later);
  state.counters["raw_first_us"] = rawFirstNs / puts / 1e3;
  state.counters["raw_later_us"] = rawLaterNs / later / 1e3;
  state.counters["raw_ratio"] = (rawFirstNs / puts) / (rawLaterNs / later);
  state.counters["first_put_vs_raw_first"] = firstNs / rawFirstNs;
  state.counters["rss_anon_MiB"] = static_cast<double>(after) / (1 << 20);
  state.counters["rss_anon_growth_MiB"] = static_cast<double>(after - before) / (1 << 20);
  state.counters["page_cache_of_segments_MiB"] = static_cast<double>(resident) / (1 << 20);
  state.counters["segments_MiB"] = static_cast<double>(d.bytes) / (1 << 20);
}
BENCHMARK(BM_FirstPutAfterRestart)->Iterations(1)->Unit(benchmark::kMillisecond);

// RssAnon of a fresh process of this benchmark (run again with
// VANTOR_MEM_CHILD set, see main) that does the work of `kind` ("vantor",
// "rocksdb" or "sqlite") on the store at `path`: at its start and once the
// work is done, in bytes. A process of its own, so that no heap left by
// earlier benchmarks is reused and the figures are the work's own.
struct RssPair {
  int64_t before = 0, after = 0;
};
RssPair RssOfProcess(const std::string& kind, const std::string& path, size_t topics, uint64_t entries) {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) std::abort();
  exe[n] = '\0';
  const std::string cmd = "VANTOR_MEM_CHILD=" + kind + " VANTOR_MEM_PATH='" + path +
                          "' VANTOR_MEM_TOPICS=" + std::to_string(topics) +
                          " VANTOR_MEM_ENTRIES=" + std::to_string(entries) + " '" + exe + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) std::abort();
  long long before = 0, after = 0;
  int got = std::fscanf(p, "%lld %lld", &before, &after);
  if (::pclose(p) != 0 || got != 2) std::abort();
  return RssPair{before, after};
}

// The child's side of RssOfProcess: the work, then both figures on stdout.
// The store is left open: the process ends at once.
int MemoryChild(const std::string& kind) {
  const std::string path = std::getenv("VANTOR_MEM_PATH");
  const auto topics = static_cast<size_t>(std::atoll(std::getenv("VANTOR_MEM_TOPICS")));
  const auto entries = static_cast<uint64_t>(std::atoll(std::getenv("VANTOR_MEM_ENTRIES")));
  const int64_t before = RssAnon();
  if (kind == "vantor") {
    auto b = vantor::NewVantor({At(path)});
    if (!b) std::abort();
    for (const auto& t : (*b)->Topics()) {
      if (!(*b)->Put((*b)->NewMessage(t, std::string(105, 'p'))).ok()) std::abort();
    }
    (void)(*b).release();
  } else if (kind == "rocksdb") {
    (void)Topics100::RocksOpenAndPut(path, topics, entries);
  } else if (kind == "sqlite") {
    (void)Topics100::SqliteOpenAndPut(path, topics, entries);
  } else {
    return 2;
  }
  std::printf("%lld %lld\n", static_cast<long long>(before), static_cast<long long>(RssAnon()));
  std::fflush(stdout);
  ::_exit(0);
}

// The memory the broker holds once restored and each topic has taken a put,
// against RocksDB and SQLite stores of the same records after the same work
// (an open, the newest 1024 of each topic read, one synced put per topic),
// each as RssAnon of a fresh process; rounds interleaved, the medians
// reported and the ratios' range over the rounds. The broker's figure covers
// its queues (the newest 1024 messages of each topic) and logs; the stores'
// their caches and indexes; each includes the process's own start
// (process_start_MiB, the same binary for all three).
void BM_MemoryVsStores(benchmark::State& state) {
  Topics100& d = Data();
  const std::string sqlite = d.SqlitePath(), rocks = d.RocksPath();
  vantor::platform::testing::ScratchDir copy(BenchRoot());
  std::filesystem::copy(d.dir.path(), copy.path(), std::filesystem::copy_options::recursive);
  ::sync();
  constexpr int kRounds = 3;
  std::vector<double> ours, vs_rocks, vs_sqlite, rocks_mib, sqlite_mib, start_mib;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      RssPair v = RssOfProcess("vantor", copy.path(), d.files.size(), d.entries);
      RssPair r = RssOfProcess("rocksdb", rocks, d.files.size(), d.entries);
      RssPair q = RssOfProcess("sqlite", sqlite, d.files.size(), d.entries);
      const double vg = static_cast<double>(v.after), rg = static_cast<double>(r.after),
                   qg = static_cast<double>(q.after);
      start_mib.push_back(static_cast<double>(v.before) / (1 << 20));
      ours.push_back(vg / (1 << 20));
      rocks_mib.push_back(rg / (1 << 20));
      sqlite_mib.push_back(qg / (1 << 20));
      vs_rocks.push_back(vg / rg);
      vs_sqlite.push_back(vg / qg);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["rss_anon_MiB"] = median(ours);
  state.counters["process_start_MiB"] = median(start_mib);
  state.counters["rocksdb_MiB"] = median(rocks_mib);
  state.counters["sqlite_MiB"] = median(sqlite_mib);
  state.counters["vs_rocksdb"] = median(vs_rocks);
  state.counters["vs_rocksdb_min"] = *std::min_element(vs_rocks.begin(), vs_rocks.end());
  state.counters["vs_rocksdb_max"] = *std::max_element(vs_rocks.begin(), vs_rocks.end());
  state.counters["vs_sqlite"] = median(vs_sqlite);
  state.counters["per_topic_KiB"] = median(ours) * 1024 / static_cast<double>(d.files.size());
}
BENCHMARK(BM_MemoryVsStores)->Iterations(1)->Unit(benchmark::kMillisecond);

// The read of a log that held its last segment in memory, as the log did
// before it kept its entries in the file: under the read lock, the entry's
// span from a position per entry, its prefix decoded and its data copied.
// A baseline only, over the same file's bytes.
class HeldSegment {
 public:
  explicit HeldSegment(std::string bytes) : bytes_(std::move(bytes)) {
    std::string_view rest = bytes_;
    int64_t pos = 0;
    while (!rest.empty()) {
      vantor::platform::Result<int64_t> n = vantor::seglog::loadNextBinaryEntry(rest);
      if (!n) break;
      spans_.push_back(vantor::seglog::EntrySpan{pos, pos + *n});
      pos += *n;
      rest.remove_prefix(static_cast<size_t>(*n));
    }
    last_ = spans_.size();
  }
  vantor::platform::Result<std::string> Read(uint64_t index) {
    vantor::platform::PlainReadLock lock(mu_);
    if (index == 0 || index > last_) return vantor::seglog::ErrNotFound;
    const vantor::seglog::EntrySpan& span = spans_[index - 1];
    std::string_view entry = std::string_view(bytes_).substr(static_cast<size_t>(span.pos),
                                                             static_cast<size_t>(span.end - span.pos));
    uint64_t len = 0;
    size_t n = vantor::seglog::decodeUvarint(entry, &len);
    if (n == 0 || len > entry.size() - n) return vantor::seglog::ErrCorrupt;
    return std::string(entry.substr(n, static_cast<size_t>(len)));
  }

 private:
  vantor::platform::PlainRWMutex mu_;
  const std::string bytes_;
  std::vector<vantor::seglog::EntrySpan> spans_;
  uint64_t last_ GUARDED_BY(mu_) = 0;
};

// Reads of one topic's log: the newest 500 entries (in the log's tail) and
// the oldest 500 (read from the file), against the read of a log holding
// its last segment in memory (HeldSegment), against copying an entry's
// bytes out of memory, and the old ones also against copying them out of a
// read-only mapping of the same file; the fastest of 200 rounds of each.
void BM_ReadRecentAndOld(benchmark::State& state) {
  Topics100& d = Data();
  auto log = vantor::seglog::Open(std::filesystem::path(d.files[0]).parent_path().string());
  if (!log) {
    state.SkipWithError(log.error().Text().c_str());
    return;
  }
  const uint64_t last = *(*log)->LastIndex();
  constexpr uint64_t kWindow = 500;
  std::string first;  // the entry size the copies use
  if (auto e = (*log)->Read(1)) first = *e;
  const size_t len = first.size();
  std::string mem(kWindow * (len + 2), 'p');
  int fd = ::open(d.files[0].c_str(), O_RDONLY);
  size_t size = static_cast<size_t>(::lseek(fd, 0, SEEK_END));
  const char* map = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
  ::close(fd);
  // The offsets of the oldest entries, for the mapping's copies.
  std::vector<size_t> offs;
  for (size_t off = 0; offs.size() < kWindow;) {
    uint64_t n = 0;
    size_t p = vantor::seglog::decodeUvarint(std::string_view(map + off, size - off), &n);
    offs.push_back(off + p);
    off += p + n;
  }
  HeldSegment held{std::string(map, size)};
  // The fastest of the rounds of each kind, so that the ratios hold on a
  // busy machine.
  double recentNs = 1e18, oldNs = 1e18, memNs = 1e18, mapNs = 1e18, heldNs = 1e18;
  const int kRounds = 200;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = Clock::now();
      for (uint64_t i = 0; i < kWindow; ++i) {
        std::string s(mem.data() + i * (len + 2) + 2, len);
        benchmark::DoNotOptimize(s);
      }
      auto t1 = Clock::now();
      for (uint64_t i = 0; i < kWindow; ++i) {
        auto e = (*log)->Read(last - kWindow + 1 + i);
        benchmark::DoNotOptimize(e);
      }
      auto t2 = Clock::now();
      for (uint64_t i = 0; i < kWindow; ++i) {
        auto e = (*log)->Read(1 + i);
        benchmark::DoNotOptimize(e);
      }
      auto t3 = Clock::now();
      for (uint64_t i = 0; i < kWindow; ++i) {
        std::string s(map + offs[i], len);
        benchmark::DoNotOptimize(s);
      }
      auto t4 = Clock::now();
      for (uint64_t i = 0; i < kWindow; ++i) {
        auto e = held.Read(last - kWindow + 1 + i);
        benchmark::DoNotOptimize(e);
      }
      auto t5 = Clock::now();
      heldNs = std::min(heldNs, Nanos(t5 - t4));
      memNs = std::min(memNs, Nanos(t1 - t0));
      recentNs = std::min(recentNs, Nanos(t2 - t1));
      oldNs = std::min(oldNs, Nanos(t3 - t2));
      mapNs = std::min(mapNs, Nanos(t4 - t3));
    }
  }
  ::munmap(const_cast<char*>(map), size);
  const double reads = kWindow;
  state.counters["memory_copy_ns"] = memNs / reads;
  state.counters["recent_read_ns"] = recentNs / reads;
  state.counters["old_read_ns"] = oldNs / reads;
  state.counters["mmap_copy_ns"] = mapNs / reads;
  state.counters["held_segment_read_ns"] = heldNs / reads;
  state.counters["recent_vs_held_segment_ratio"] = recentNs / heldNs;
  state.counters["recent_ratio"] = recentNs / memNs;
  state.counters["old_ratio"] = oldNs / memNs;
  state.counters["old_vs_mmap_ratio"] = oldNs / mapNs;
}
BENCHMARK(BM_ReadRecentAndOld)->Iterations(1)->Unit(benchmark::kMillisecond);

// The broker's Read of one recent message on a restored topic vs. the same
// over a log holding its last segment in memory: HeldSegment's read and the
// record's decoding (LoadMessage). The newest 500 messages one by one, the
// fastest of 200 rounds of each.
void BM_BrokerReadRecent(benchmark::State& state) {
  Topics100& d = Data();
  vantor::platform::testing::ScratchDir copy(BenchRoot());
  const std::filesystem::path topic_dir = std::filesystem::path(d.files[0]).parent_path();
  std::filesystem::copy(topic_dir, copy.path() + "/" + topic_dir.filename().string(),
                        std::filesystem::copy_options::recursive);
  auto b = vantor::NewVantor({At(copy.path())});
  if (!b || (*b)->Topics().empty()) {
    state.SkipWithError(b ? "no topic restored" : b.error().Text().c_str());
    return;
  }
  vantor::TopicPtr topic = (*b)->Topics()[0];
  const int64_t last = topic->Sequence.load();
  std::ifstream in(d.files[0], std::ios::binary);
  HeldSegment held{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
  constexpr int64_t kWindow = 500;
  auto r = (*b)->Read(topic, last, 1);
  if (!r || r->size() != 1) {
    state.SkipWithError("Read gave no message");
    return;
  }
  double brokerNs = 1e18, heldNs = 1e18;
  for (auto _ : state) {
    for (int round = 0; round < 200; ++round) {
      auto t0 = Clock::now();
      for (int64_t i = 0; i < kWindow; ++i) {
        auto m = (*b)->Read(topic, last - kWindow + 1 + i, 1);
        benchmark::DoNotOptimize(m);
      }
      auto t1 = Clock::now();
      for (int64_t i = 0; i < kWindow; ++i) {
        auto e = held.Read(static_cast<uint64_t>(last - kWindow + 1 + i));
        auto m = vantor::LoadMessage(*e);
        benchmark::DoNotOptimize(m);
      }
      auto t2 = Clock::now();
      brokerNs = std::min(brokerNs, Nanos(t1 - t0));
      heldNs = std::min(heldNs, Nanos(t2 - t1));
    }
  }
  state.counters["broker_read_ns"] = brokerNs / kWindow;
  state.counters["held_segment_read_and_decode_ns"] = heldNs / kWindow;
  state.counters["ratio"] = brokerNs / heldNs;
}
BENCHMARK(BM_BrokerReadRecent)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* kind = std::getenv("VANTOR_MEM_CHILD")) return MemoryChild(kind);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
