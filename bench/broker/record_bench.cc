// Encoding and decoding the stored message record, against msgpack-cxx doing
// the same work on the same map in the same run. Prints ns per record and
// our time divided by msgpack-cxx's (below 1 means faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <msgpack.hpp>
#include <string>
#include <vector>

#include "bench/times_reporter.h"
#include "tests/support/msgpack_oracle.h"
#include "vantor/record.h"

namespace {

using vantor::Message;
using vantor::Time;
using vantor::Topic;

// Supplies the one fixed message that both encoders, both decoders and the check in main start
// from, so timings on the two sides are for identical content.
Message WorkedExample() {
  Message m;
  m.ID = 1;
  m.Topic = std::make_shared<Topic>("foo", 1, Time::Unix(1650000000, 123456789));
  m.Payload = std::make_shared<const std::string>("Hello World!");
  m.Created = Time::Unix(1650000000, 987654321);
  return m;
}

// The same 105 bytes, written by msgpack-cxx into a fresh buffer.
std::string OracleEncode(const Message& m) { return vantor::testing::OraclePack(m, 128); }

// Relies on msgpack-cxx's timespec conversion, which accepts only a MessagePack timestamp and
// throws on other types.
Time FromObject(const msgpack::object& o) {
  timespec ts = o.as<timespec>();
  return Time::Unix(ts.tv_sec, ts.tv_nsec);
}

// msgpack-cxx unpacking the record into the same Message.
Message OracleDecode(const std::string& record) {
  // The handle owns the memory behind the unpacked maps, so it has to outlive the loops below; the
  // views k and n are only valid while it does.
  msgpack::object_handle oh = msgpack::unpack(record.data(), record.size());
  const msgpack::object& o = oh.get();
  Message m;
  // Reads the map and its keys straight from the object's union without a type check, so the
  // record must be a map with string keys. Fields are matched by name, so their order is
  // irrelevant and unknown keys are skipped.
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    const msgpack::object_kv& kv = o.via.map.ptr[i];
    std::string_view k(kv.key.via.str.ptr, kv.key.via.str.size);
    if (k == "ID") {
      m.ID = kv.val.as<int64_t>();
    } else if (k == "Topic") {
      // These arguments are placeholders: each field found in the nested map overwrites its own,
      // and an absent one keeps the placeholder.
      auto t = std::make_shared<Topic>("", 0, Time());
      for (uint32_t j = 0; j < kv.val.via.map.size; ++j) {
        const msgpack::object_kv& tk = kv.val.via.map.ptr[j];
        std::string_view n(tk.key.via.str.ptr, tk.key.via.str.size);
        if (n == "Name") {
          t->Name.assign(tk.val.via.str.ptr, tk.val.via.str.size);
        } else if (n == "Sequence") {
          t->Sequence.store(tk.val.as<int64_t>());
        } else if (n == "Created") {
          t->Created = FromObject(tk.val);
        }
      }
      m.Topic = std::move(t);
    } else if (k == "Payload") {
      m.Payload = std::make_shared<const std::string>(kv.val.via.bin.ptr, kv.val.via.bin.size);
    } else if (k == "Created") {
      m.Created = FromObject(kv.val);
    }
  }
  return m;
}

void BM_EncodeOurs(benchmark::State& state) {
  Message m = WorkedExample();
  for (auto _ : state) {
    vantor::Result<std::string> r = m.Bytes();
    // Keeps the compiler from discarding the unused result and the work that produced it.
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EncodeOurs);

void BM_EncodeMsgpackCxx(benchmark::State& state) {
  Message m = WorkedExample();
  for (auto _ : state) {
    std::string r = OracleEncode(m);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EncodeMsgpackCxx);

void BM_DecodeOurs(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed.
  std::string record = *WorkedExample().Bytes();
  for (auto _ : state) {
    vantor::Result<Message> m = vantor::LoadMessage(record);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeOurs);

void BM_DecodeMsgpackCxx(benchmark::State& state) {
  // Uses Bytes() here too, so both decoders parse the same input.
  std::string record = *WorkedExample().Bytes();
  for (auto _ : state) {
    Message m = OracleDecode(record);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeMsgpackCxx);

// Prints the usual table, remembering each benchmark's time per iteration.
class RatioReporter : public vantor_bench::TimesReporter {
 public:
  // Takes registered benchmark names. With 50 ns against 200 ns it prints ratio 0.25. Nothing is
  // printed if either time is zero or negative, which also rules out dividing by zero.
  void PrintRatio(const char* what, const std::string& ours, const std::string& base) const {
    double a = Time(ours), b = Time(base);
    if (a <= 0 || b <= 0) return;
    std::printf("%s: %.1f ns/record, msgpack-cxx %.1f ns/record, ratio %.2f\n", what, a, b, a / b);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Removes the flags the library knows from argv, so it must precede the check for leftover
  // arguments.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Both encoders must write the same record for the comparison to be fair.
  Message m = WorkedExample();
  if (*m.Bytes() != OracleEncode(m)) {
    std::fprintf(stderr, "the two encoders disagree\n");
    return 1;
  }
  RatioReporter reporter;
  // Fills the reporter with the times that both PrintRatio calls read, so it has to run first.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("encode", "BM_EncodeOurs", "BM_EncodeMsgpackCxx");
  reporter.PrintRatio("decode", "BM_DecodeOurs", "BM_DecodeMsgpackCxx");
  benchmark::Shutdown();
  return 0;
}
