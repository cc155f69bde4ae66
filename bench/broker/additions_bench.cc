// What the record's additions cost, each side by side with the plain case
// in the same run on the same disk, in alternating rounds so that a noisy
// neighbour hits both alike ("ratio" = plain time / time with the addition;
// 1 means no cost, above 1 faster):
//   - Publish with checksums vs plain Publish (one thread, one call of each
//     in turn);
//   - Read of 100k checksummed records vs 100k plain ones;
//   - the CRC-32C itself, instruction vs tables, in bytes per second;
//   - Publish with a 64-byte header set vs without;
//   - with a full duplicate window (100,000 keyed messages): the restore vs
//     the restore of as many messages without keys, the first idempotent
//     publish after it (which rebuilds the window from the log) vs a first
//     plain one, and idempotent publishes of new keys vs plain ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "broker/message_record.h"
#include "platform/crc32c.h"
#include "seglog/segment.h"
#include "vantor/vantor.h"

namespace {

using vantor_bench::Clock;
using vantor_bench::Nanos;
using vantor_bench::Scratch;

const std::string kPayload = "Hello World!";

std::unique_ptr<vantor::Vantor> Open(const std::string& dir, bool checksums) {
  auto b = vantor::NewVantor({[&](vantor::Options& o) {
    o.LogPath = dir;
    o.Checksums = checksums;
    return vantor::Error();
  }});
  if (!b) std::abort();
  return std::move(*b);
}

void BM_PublishChecksummedVsPlain(benchmark::State& state) {
  Scratch plain_dir, summed_dir;
  auto plain = Open(plain_dir.path(), false);
  auto summed = Open(summed_dir.path(), true);
  vantor::TopicPtr pt = plain->NewTopic("t"), st = summed->NewTopic("t");
  double plain_ns = 0, summed_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!plain->Publish(pt, kPayload)) std::abort();
    auto t1 = Clock::now();
    if (!summed->Publish(st, kPayload)) std::abort();
    auto t2 = Clock::now();
    plain_ns += Nanos(t1 - t0);
    summed_ns += Nanos(t2 - t1);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["plain_us"] = plain_ns / n / 1e3;
  state.counters["checksummed_us"] = summed_ns / n / 1e3;
  state.counters["ratio"] = plain_ns / summed_ns;
}
BENCHMARK(BM_PublishChecksummedVsPlain)->UseRealTime()->Iterations(3000);

constexpr int64_t kMessages = 100000;

// A topic "t" under `root` holding messages 1..kMessages with 100-byte
// payloads in segments of about 1 MiB, written by hand.
void WriteLog(const std::string& root, bool checksums) {
  std::string dir = root + "/t";
  std::filesystem::create_directories(dir);
  std::string bytes;
  uint64_t first = 1;
  auto flush = [&](uint64_t next) {
    std::ofstream(dir + "/" + vantor::seglog::segmentName(first), std::ios::binary) << bytes;
    bytes.clear();
    first = next;
  };
  auto topic = std::make_shared<vantor::Topic>("t", 0, vantor::platform::Time::Now());
  for (int64_t id = 1; id <= kMessages; ++id) {
    vantor::Message m;
    m.ID = id;
    m.Topic = topic;
    m.Payload = std::make_shared<const std::string>(std::string(100, static_cast<char>('a' + id % 26)));
    m.Created = vantor::platform::Time::Now();
    vantor::seglog::appendBinaryEntry(bytes, vantor::EncodeRecord(m, checksums).value());
    if (bytes.size() >= (size_t{1} << 20)) flush(static_cast<uint64_t>(id) + 1);
  }
  flush(first);
}

double ReadAll(vantor::Vantor& b, const vantor::TopicPtr& t) {
  auto t0 = Clock::now();
  int64_t next = 1;
  for (;;) {
    auto got = b.Read(t, next, 1000);
    if (!got) std::abort();
    if (got->empty()) break;
    next = got->back().ID + 1;
  }
  if (next != kMessages + 1) std::abort();
  return Nanos(Clock::now() - t0);
}

void BM_ReadChecksummedVsPlain(benchmark::State& state) {
  Scratch plain_dir, summed_dir;
  WriteLog(plain_dir.path(), false);
  WriteLog(summed_dir.path(), true);
  auto plain = Open(plain_dir.path(), false);
  auto summed = Open(summed_dir.path(), false);
  vantor::TopicPtr pt = plain->NewTopic("t"), st = summed->NewTopic("t");
  double plain_ns = 0, summed_ns = 0;
  for (auto _ : state) {
    plain_ns += ReadAll(*plain, pt);
    summed_ns += ReadAll(*summed, st);
  }
  double n = static_cast<double>(state.iterations()) * kMessages;
  state.counters["plain_ns_per_msg"] = plain_ns / n;
  state.counters["checksummed_ns_per_msg"] = summed_ns / n;
  state.counters["ratio"] = plain_ns / summed_ns;
}
BENCHMARK(BM_ReadChecksummedVsPlain)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_Crc32c(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  bool hardware = state.range(1) != 0 && vantor::platform::HardwareCrc32c();
  uint32_t c = 0;
  for (auto _ : state) {
    c = hardware ? vantor::platform::Crc32cHardware(data, c) : vantor::platform::Crc32cTable(data, c);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(hardware ? "sse4.2" : "tables");
}
BENCHMARK(BM_Crc32c)->Args({128, 1})->Args({128, 0})->Args({65536, 1})->Args({65536, 0});

// ---- Headers, idempotency keys ---------------------------------------------

// 64 bytes of names and values.
vantor::PublishOptions SixtyFourByteHeaders() {
  vantor::PublishOptions o;
  o.Headers = {{"Content-Type", "application/json"}, {"Trace-Id", "0123456789abcdef0123456789ab"}};
  size_t n = 0;
  for (const auto& h : o.Headers) n += h.Name.size() + h.Value.size();
  if (n != 64) std::abort();
  return o;
}

void BM_PublishWithHeadersVsPlain(benchmark::State& state) {
  Scratch plain_dir, headers_dir;
  auto plain = Open(plain_dir.path(), false);
  auto with = Open(headers_dir.path(), false);
  vantor::TopicPtr pt = plain->NewTopic("t"), wt = with->NewTopic("t");
  const vantor::PublishOptions opts = SixtyFourByteHeaders();
  double plain_ns = 0, with_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!plain->Publish(pt, kPayload)) std::abort();
    auto t1 = Clock::now();
    if (!with->Publish(wt, kPayload, opts)) std::abort();
    auto t2 = Clock::now();
    plain_ns += Nanos(t1 - t0);
    with_ns += Nanos(t2 - t1);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["plain_us"] = plain_ns / n / 1e3;
  state.counters["headers_us"] = with_ns / n / 1e3;
  state.counters["ratio"] = plain_ns / with_ns;
}
BENCHMARK(BM_PublishWithHeadersVsPlain)->UseRealTime()->Iterations(3000);

// A topic "t" under `root` of `n` messages, each with the idempotency key
// "k<id>" when `keyed`, created now, written by hand in segments of 50,000.
void WriteKeyedLog(const std::string& root, int64_t n, bool keyed) {
  std::string dir = root + "/t";
  std::filesystem::create_directories(dir);
  std::string bytes;
  uint64_t first = 1;
  auto flush = [&](uint64_t next) {
    std::ofstream(dir + "/" + vantor::seglog::segmentName(first), std::ios::binary) << bytes;
    bytes.clear();
    first = next;
  };
  auto topic = std::make_shared<vantor::Topic>("t", 0, vantor::platform::Time::Now());
  auto payload = std::make_shared<const std::string>(kPayload);
  for (int64_t id = 1; id <= n; ++id) {
    vantor::Message m;
    m.ID = id;
    m.Topic = topic;
    m.Payload = payload;
    m.Created = vantor::platform::Time::Now();
    if (keyed) m.IdempotencyKey = "k" + std::to_string(id);
    vantor::seglog::appendBinaryEntry(bytes, vantor::EncodeRecord(m, false).value());
    // Segments by count, so that both kinds of log have the same entries
    // in their last segment, which both get an index file for.
    if (id % 50000 == 0 && id < n) flush(static_cast<uint64_t>(id) + 1);
  }
  flush(first);
}

// With the duplicate window full (DefaultDuplicateWindowMessages keys):
// the restore of the topic against the restore of one without keys, the
// first idempotent publish (which rebuilds the window from the log)
// against a first plain one, and then idempotent publishes of new keys
// against plain ones.
void BM_FullDuplicateWindow(benchmark::State& state) {
  const int64_t n = vantor::DefaultDuplicateWindowMessages;
  Scratch keyed_dir, plain_dir;
  WriteKeyedLog(keyed_dir.path(), n, true);
  WriteKeyedLog(plain_dir.path(), n, false);
  double restore_keyed = 0, restore_plain = 0, first_keyed = 0, first_plain = 0;
  // Each round's restore times: the ratio of their medians stands against
  // rounds that a busy machine stretched. The paired ratios (each round's
  // keyed over its plain) are kept too, apart by which side went first, so
  // that an order effect shows instead of hiding in one figure.
  std::vector<double> keyed_rounds, plain_rounds;
  std::vector<double> paired_keyed_first, paired_plain_first;
  int rounds = 0;
  // A restore takes well under a millisecond: enough rounds, taking turns
  // at going first, for the ratio to stand above the noise.
  for (int r = 0; r < 40; ++r, ++rounds) {
    std::unique_ptr<vantor::Vantor> k, p;
    double round_ns[2] = {0, 0};  // keyed, plain
    for (int side = 0; side < 2; ++side) {
      const bool keyed = (side == 0) == (r % 2 == 0);
      auto t0 = Clock::now();
      (keyed ? k : p) = Open(keyed ? keyed_dir.path() : plain_dir.path(), false);
      round_ns[keyed ? 0 : 1] = Nanos(Clock::now() - t0);
    }
    restore_keyed += round_ns[0];
    restore_plain += round_ns[1];
    keyed_rounds.push_back(round_ns[0]);
    plain_rounds.push_back(round_ns[1]);
    (r % 2 == 0 ? paired_keyed_first : paired_plain_first).push_back(round_ns[0] / round_ns[1]);
    vantor::PublishOptions opts;
    opts.IdempotencyKey = "first-" + std::to_string(r);
    vantor::TopicPtr kt = k->NewTopic("t"), pt = p->NewTopic("t");
    auto t0 = Clock::now();
    if (!k->Publish(kt, kPayload, opts)) std::abort();
    auto t1 = Clock::now();
    if (!p->Publish(pt, kPayload)) std::abort();
    auto t2 = Clock::now();
    first_keyed += Nanos(t1 - t0);
    first_plain += Nanos(t2 - t1);
  }
  auto keyed = Open(keyed_dir.path(), false);
  auto plain = Open(plain_dir.path(), false);
  vantor::TopicPtr kt = keyed->NewTopic("t"), pt = plain->NewTopic("t");
  vantor::PublishOptions warm;
  warm.IdempotencyKey = "warm";
  if (!keyed->Publish(kt, kPayload, warm)) std::abort();  // builds the window
  double keyed_ns = 0, plain_ns = 0;
  int64_t i = 0;
  for (auto _ : state) {
    vantor::PublishOptions opts;
    opts.IdempotencyKey = "new-" + std::to_string(i++);
    auto t0 = Clock::now();
    auto got = keyed->Publish(kt, kPayload, opts);
    auto t1 = Clock::now();
    if (!got || got->Duplicate) std::abort();
    if (!plain->Publish(pt, kPayload)) std::abort();
    auto t2 = Clock::now();
    keyed_ns += Nanos(t1 - t0);
    plain_ns += Nanos(t2 - t1);
  }
  double it = static_cast<double>(state.iterations());
  state.counters["restore_full_window_ms"] = restore_keyed / rounds / 1e6;
  state.counters["restore_no_keys_ms"] = restore_plain / rounds / 1e6;
  state.counters["restore_ratio"] = restore_keyed / restore_plain;
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["restore_ratio_median"] = median(keyed_rounds) / median(plain_rounds);
  std::vector<double> paired = paired_keyed_first;
  paired.insert(paired.end(), paired_plain_first.begin(), paired_plain_first.end());
  state.counters["restore_ratio_paired_median"] = median(paired);
  state.counters["restore_ratio_paired_keyed_first"] = median(paired_keyed_first);
  state.counters["restore_ratio_paired_plain_first"] = median(paired_plain_first);
  state.counters["first_idempotent_ms"] = first_keyed / rounds / 1e6;
  state.counters["first_plain_ms"] = first_plain / rounds / 1e6;
  state.counters["idempotent_us"] = keyed_ns / it / 1e3;
  state.counters["plain_us"] = plain_ns / it / 1e3;
  state.counters["ratio"] = plain_ns / keyed_ns;
}
BENCHMARK(BM_FullDuplicateWindow)->UseRealTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
