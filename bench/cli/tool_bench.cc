// `vantor publish` of a file of 80 MB of lines (800,000 lines of 100
// bytes), as a user runs it (the binary, stdin from the file, stdout to
// /dev/null), against the baseline of the same lines published in-process
// with PublishBatch in batches of 10,000, on the same disk in the same run:
//   - into a log path (vantor publish DIR TOPIC);
//   - to a running vantor serve (vantor publish --server URL TOPIC), the
//     server a process of its own on the same disk.
// Checksums are on on both sides, as vantor publish and serve default to.
// Each iteration runs both sides in turn on fresh directories and reports
// "ratio" = baseline time / tool time (1.0 is as fast as in-process).
// VANTOR_TOOL_BENCH_MB sets the size (default 80).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "vantor/vantor.h"

extern char** environ;

namespace {

using vantor_bench::Clock;
namespace fsys = std::filesystem;

const std::string kTool = std::string(VANTOR_BIN_DIR) + "/vantor";
constexpr size_t kLineBytes = 100;  // with its newline
constexpr size_t kBatch = 10000;

size_t Megabytes() {
  const char* env = std::getenv("VANTOR_TOOL_BENCH_MB");
  return env != nullptr && std::atoi(env) > 0 ? static_cast<size_t>(std::atoi(env)) : 80;
}

// The input file, written once, and its lines.
struct Input {
  std::string path;
  std::vector<std::string> lines;
};

// The file lives in a scratch directory of its own for the whole run, as
// both benchmarks read it.
const Input& TheInput() {
  static vantor_bench::Scratch dir;
  static Input in = [&] {
    Input i;
    i.path = dir.path() + "/lines.txt";
    const size_t n = Megabytes() * 1000 * 1000 / kLineBytes;
    std::ofstream out(i.path, std::ios::binary);
    for (size_t k = 0; k < n; ++k) {
      std::string line = "message " + std::to_string(k) + " ";
      line.resize(kLineBytes - 1, 'x');
      out << line << '\n';
      i.lines.push_back(std::move(line));
    }
    return i;
  }();
  return in;
}

// Runs argv with stdin from `in` (or /dev/null) and stdout to /dev/null;
// returns its exit status.
int RunTool(const std::vector<std::string>& argv, const std::string& in) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The in-process baseline: the lines through PublishBatch, 10,000 at a time.
double BaselineSeconds(const std::string& dir, const Input& in) {
  fsys::create_directories(dir);
  auto broker = vantor::NewVantor({[&](vantor::Options& o) {
    o.LogPath = dir;
    o.Checksums = true;
    return vantor::Error();
  }});
  if (!broker) {
    std::fprintf(stderr, "broker: %s\n", broker.error().Text().c_str());
    std::abort();
  }
  vantor::TopicPtr t = (*broker)->NewTopic("t");
  auto start = Clock::now();
  for (size_t i = 0; i < in.lines.size(); i += kBatch) {
    std::vector<std::string> batch(
        in.lines.begin() + static_cast<std::ptrdiff_t>(i),
        in.lines.begin() + static_cast<std::ptrdiff_t>(std::min(i + kBatch, in.lines.size())));
    vantor::BatchResult r = (*broker)->PublishBatch(t, std::move(batch));
    if (!r.Error.ok()) {
      std::fprintf(stderr, "publish: %s\n", r.Error.Text().c_str());
      std::abort();
    }
  }
  double secs = vantor_bench::Nanos(Clock::now() - start) / 1e9;
  return secs;
}

// `vantor serve` on a free port, stopped when it goes.
class Server {
 public:
  explicit Server(const std::string& logs) {
    fsys::create_directories(logs);
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv = {kTool, "serve", "--logs", logs, "--listen", "127.0.0.1:0"};
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) {
      std::fprintf(stderr, "serve: %s\n", line.c_str());
      std::abort();
    }
    url_ = line.substr(prefix.size());
  }
  ~Server() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

void PublishFile(benchmark::State& state, bool to_server) {
  vantor_bench::Scratch scratch;
  const Input& in = TheInput();
  double base_total = 0, tool_total = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string base_dir = scratch.path() + "/base" + std::to_string(round);
    const std::string tool_dir = scratch.path() + "/tool" + std::to_string(round);
    ++round;
    double base = BaselineSeconds(base_dir, in);
    double tool = 0;
    if (to_server) {
      Server s(tool_dir);
      auto start = Clock::now();
      if (RunTool({kTool, "publish", "--server", s.url(), "t"}, in.path) != 0) std::abort();
      tool = vantor_bench::Nanos(Clock::now() - start) / 1e9;
    } else {
      fsys::create_directories(tool_dir);
      auto start = Clock::now();
      if (RunTool({kTool, "publish", tool_dir, "t"}, in.path) != 0) std::abort();
      tool = vantor_bench::Nanos(Clock::now() - start) / 1e9;
    }
    base_total += base;
    tool_total += tool;
    state.SetIterationTime(tool);
    fsys::remove_all(base_dir);
    fsys::remove_all(tool_dir);
  }
  state.counters["ratio"] = base_total / tool_total;
  state.counters["baseline_s"] = base_total / round;
  state.counters["tool_s"] = tool_total / round;
  state.counters["MB/s"] = static_cast<double>(in.lines.size() * kLineBytes) / 1e6 / (tool_total / round);
}

void BM_PublishFileToDirectory(benchmark::State& state) { PublishFile(state, false); }
void BM_PublishFileToServer(benchmark::State& state) { PublishFile(state, true); }

BENCHMARK(BM_PublishFileToDirectory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PublishFileToServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
