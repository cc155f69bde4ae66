// What keeping the broker inside LogPath and under MaxOpenLogs costs, each
// against a baseline in the same run, the two taking turns operation by
// operation on the same disk:
//   - the first put on a new topic (the path that resolves, creates and
//     opens the topic directory and its segment), through the file system
//     confined to the LogPath descriptor against the plain POSIX one;
//   - puts round-robin over more topics than MaxOpenLogs (every put reopens
//     its log) against the same puts with every log kept open.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "platform/fs.h"
#include "platform/fs_wrapper.h"
#include "vantor/vantor.h"

namespace {

using vantor::platform::Error;
namespace fs = vantor::platform::fs;
namespace stdfs = std::filesystem;

std::string Scratch(const std::string& name) {
  std::string dir =
      stdfs::temp_directory_path().string() + "/vantor-bench-" + std::to_string(getpid()) + "-" + name;
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  return dir;
}

// The POSIX file system without a confined form (the forwarding base does
// not confine): the broker then hands its paths to it as they are.
using Unconfined = fs::FileSystemWrapper;

std::unique_ptr<vantor::Vantor> Open(const std::string& dir, fs::FileSystem* file_system, int64_t max_open) {
  auto b = vantor::NewVantor({[&](vantor::Options& o) {
                               o.LogPath = dir;
                               o.MaxOpenLogs = max_open;
                               o.MaxQueueSize = 4;
                               return Error();
                             }},
                             {.FileSystem = file_system});
  return b ? std::move(*b) : nullptr;
}

double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void BM_FirstPutConfinedVsPlain(benchmark::State& state) {
  std::string dir = Scratch("first-put");
  stdfs::create_directories(dir + "/confined");
  stdfs::create_directories(dir + "/plain");
  Unconfined plain_fs;
  auto confined = Open(dir + "/confined", nullptr, vantor::DefaultMaxOpenLogs);
  auto plain = Open(dir + "/plain", &plain_fs, vantor::DefaultMaxOpenLogs);
  if (!confined || !plain) {
    state.SkipWithError("broker");
    return;
  }
  double confined_us = 0, plain_us = 0;
  int i = 0;
  for (auto _ : state) {
    std::string name = "t";
    name.append(std::to_string(i++));
    auto t0 = std::chrono::steady_clock::now();
    if (!confined->Put(confined->NewMessage(confined->NewTopic(name), "p")).ok()) state.SkipWithError("put");
    auto t1 = std::chrono::steady_clock::now();
    if (!plain->Put(plain->NewMessage(plain->NewTopic(name), "p")).ok()) state.SkipWithError("put");
    auto t2 = std::chrono::steady_clock::now();
    confined_us += Micros(t1 - t0);
    plain_us += Micros(t2 - t1);
  }
  state.counters["confined_us"] = confined_us / static_cast<double>(state.iterations());
  state.counters["plain_us"] = plain_us / static_cast<double>(state.iterations());
  state.counters["confined_per_plain"] = confined_us / plain_us;
  confined.reset();
  plain.reset();
  stdfs::remove_all(dir);
}
BENCHMARK(BM_FirstPutConfinedVsPlain)->UseRealTime()->Iterations(400);

// 64 topics; `evicting` keeps 16 logs open, so every round-robin put closes
// one log and reopens its own; `open` keeps all 64.
void BM_RoundRobinPutReopeningVsOpen(benchmark::State& state) {
  constexpr int kTopics = 64;
  std::string dir = Scratch("round-robin");
  stdfs::create_directories(dir + "/evicting");
  stdfs::create_directories(dir + "/open");
  auto evicting = Open(dir + "/evicting", nullptr, 16);
  auto open = Open(dir + "/open", nullptr, kTopics);
  if (!evicting || !open) {
    state.SkipWithError("broker");
    return;
  }
  std::vector<vantor::TopicPtr> te, to;
  for (int i = 0; i < kTopics; ++i) {
    std::string name = "t";
    name.append(std::to_string(i));
    te.push_back(evicting->NewTopic(name));
    to.push_back(open->NewTopic(name));
  }
  double evicting_us = 0, open_us = 0;
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ % kTopics;
    auto t0 = std::chrono::steady_clock::now();
    if (!evicting->Put(evicting->NewMessage(te[k], "p")).ok()) state.SkipWithError("put");
    auto t1 = std::chrono::steady_clock::now();
    if (!open->Put(open->NewMessage(to[k], "p")).ok()) state.SkipWithError("put");
    auto t2 = std::chrono::steady_clock::now();
    evicting_us += Micros(t1 - t0);
    open_us += Micros(t2 - t1);
  }
  state.counters["reopening_us"] = evicting_us / static_cast<double>(state.iterations());
  state.counters["open_us"] = open_us / static_cast<double>(state.iterations());
  state.counters["reopening_per_open"] = evicting_us / open_us;
  evicting.reset();
  open.reset();
  stdfs::remove_all(dir);
}
BENCHMARK(BM_RoundRobinPutReopeningVsOpen)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
