// Benchmarks of the acknowledging consumer, each against a baseline measured
// in the same run, reported as a ratio ("ratio" >= 1 means faster than the
// baseline):
//   - Fetch of 100 plus the ack of the batch, and AckAllAndFetch of 100,
//     vs. a raw walk: Read of 100 plus a rewrite of a position file with one
//     fdatasync, taking turns;
//   - 16 worker threads fetching 10 at a time and acknowledging each message
//     on its own vs. 16 clients of Redis Streams doing XREADGROUP COUNT 10 and
//     an XACK per message, Redis with appendfsync always (Debian's
//     redis-server, started here on 127.0.0.1 with a private directory);
//   - the heap bytes one pending message takes (100,000 of them held).
// The scratch directories live next to the binary (in the build tree, on a
// real disk), or under $VANTOR_BENCH_DIR when set.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "vantor/vantor.h"

namespace {

using namespace std::chrono_literals;
using vantor_bench::Clock;
using vantor_bench::Nanos;
using vantor_bench::Scratch;

// Only the log path is set, so the broker runs with its other options at their defaults. The
// lambda holds its own copy of `dir`. A failure prints its text and aborts, so the caller gets an
// open broker or none of the benchmark runs on.
std::unique_ptr<vantor::Vantor> OpenBroker(const std::string& dir) {
  auto b = vantor::NewVantor({[dir](vantor::Options& o) {
    o.LogPath = dir;
    return vantor::Error();
  }});
  if (!b) {
    std::fprintf(stderr, "%s\n", b.error().Text().c_str());
    std::abort();
  }
  return std::move(*b);
}

// Publishes `n` copies of `payload` in batches of at most 1000: an `n` of 40,200 makes 40 batches
// of 1000 and a last one of 200, and an `n` of 0 publishes nothing. A failed batch aborts, so
// callers can count on the full number being stored.
void PublishN(vantor::Vantor& b, const vantor::TopicPtr& t, int64_t n, const std::string& payload) {
  for (int64_t done = 0; done < n; done += 1000) {
    if (!b.PublishBatch(
              t, std::vector<std::string>(static_cast<size_t>(std::min<int64_t>(1000, n - done)), payload))
             .Error.ok()) {
      std::abort();
    }
  }
}

void BM_Fetch100AckVsRawWalk(benchmark::State& state) {
  Scratch dir;
  auto b = OpenBroker(dir.path());
  vantor::TopicPtr t = b->NewTopic("t");
  // 400 batches of 100, more than the 300 iterations registered below. Both sides abort on a batch
  // of fewer than 100, so the iterations must not outgrow this figure.
  PublishN(*b, t, 100 * 400, std::string(100, 'x'));
  auto c = b->AckConsumer(t, "bench");
  if (!c) std::abort();
  int fd = ::open((dir.path() + "/raw-position").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) std::abort();
  int64_t next = 1;
  double oursNs = 0, baseNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = b->Read(t, next, 100);
    if (!got || got->size() != 100) std::abort();
    // The line is rewritten in place at offset 0 without truncating. IDs only rise, so a line is
    // never shorter than the one it replaces ("position 900" then "position 1000") and no old tail
    // is left behind.
    std::string line = "position " + std::to_string(got->back().ID) + "\n";
    // A short write counts as a failure too. The sync belongs in the timed part: it is the durable
    // step that the acknowledgement is measured against.
    if (::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd) != 0) {
      std::abort();
    }
    baseNs += Nanos(Clock::now() - t0);
    next = got->back().ID + 1;

    t0 = Clock::now();
    auto fetched = (*c)->Fetch(100, 0s);
    if (!fetched || fetched->size() != 100) std::abort();
    if (!(*c)->AckAll(*fetched).ok()) std::abort();
    oursNs += Nanos(Clock::now() - t0);
  }
  ::close(fd);
  // Each iteration moves 100 messages per side, so 300 iterations taking 3e8 ns in all give 30,000
  // / 0.3 s = 100,000 messages per second. The ratio divides baseline time by ours: 3e8 over 2e8
  // ns is 1.5.
  double it = static_cast<double>(state.iterations());
  state.counters["fetch_ack_msgs_per_s"] = 100 * it / (oursNs / 1e9);
  state.counters["raw_walk_msgs_per_s"] = 100 * it / (baseNs / 1e9);
  state.counters["ratio"] = baseNs / oursNs;
}
BENCHMARK(BM_Fetch100AckVsRawWalk)->Iterations(300)->Unit(benchmark::kMicrosecond);

// The same walk with AckAllAndFetch: the ack of a batch and the fetch of the
// next share one sync.
void BM_AckAllAndFetch100VsRawWalk(benchmark::State& state) {
  Scratch dir;
  auto b = OpenBroker(dir.path());
  vantor::TopicPtr t = b->NewTopic("t");
  // One batch is fetched before the loop and one in each of the 300 iterations, 301 in all, which
  // 402 covers with room to spare.
  PublishN(*b, t, 100 * 402, std::string(100, 'x'));
  auto c = b->AckConsumer(t, "bench");
  if (!c) std::abort();
  int fd = ::open((dir.path() + "/raw-position").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) std::abort();
  int64_t next = 1;
  double oursNs = 0, baseNs = 0;
  // Fetched untimed, because each timed call needs an earlier batch to acknowledge. Every
  // iteration then covers exactly one ack and one fetch; the batch from the last iteration stays
  // unacknowledged.
  auto batch = (*c)->Fetch(100, 0s);
  if (!batch || batch->size() != 100) std::abort();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = b->Read(t, next, 100);
    if (!got || got->size() != 100) std::abort();
    std::string line = "position " + std::to_string(got->back().ID) + "\n";
    if (::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd) != 0) {
      std::abort();
    }
    baseNs += Nanos(Clock::now() - t0);
    next = got->back().ID + 1;

    t0 = Clock::now();
    batch = (*c)->AckAllAndFetch(*batch, 100, 0s);
    if (!batch || batch->size() != 100) std::abort();
    oursNs += Nanos(Clock::now() - t0);
  }
  ::close(fd);
  double it = static_cast<double>(state.iterations());
  state.counters["ack_fetch_msgs_per_s"] = 100 * it / (oursNs / 1e9);
  state.counters["raw_walk_msgs_per_s"] = 100 * it / (baseNs / 1e9);
  state.counters["ratio"] = baseNs / oursNs;
}
BENCHMARK(BM_AckAllAndFetch100VsRawWalk)->Iterations(300)->Unit(benchmark::kMicrosecond);

// A redis-server of our own on a free loopback port, stopped at the end.
class RedisServer {
 public:
  explicit RedisServer(const std::string& dir) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the zero initialisation, which asks the kernel for a free one;
    // getsockname then tells which it chose. The socket is closed before the fork so that
    // redis-server can bind that port itself.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    ::close(s);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_);
      ::execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", port.c_str(), "--dir",
               dir.c_str(), "--appendonly", "yes", "--appendfsync", "always", "--save", "",
               "--protected-mode", "no", static_cast<char*>(nullptr));
      // Reached only when execlp fails. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers it inherited from the benchmark.
      _exit(127);
    }
    // Tries every 10 ms for up to 20 s. An accepted connection is not enough: Redis answers PING
    // with an error while it is still loading, and only a status reply counts as up. Each attempt
    // frees its own reply and connection.
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      redisContext* ctx = Connect();
      if (ctx != nullptr) {
        auto* r = static_cast<redisReply*>(redisCommand(ctx, "PING"));
        bool up = r != nullptr && r->type == REDIS_REPLY_STATUS;
        if (r != nullptr) freeReplyObject(r);
        redisFree(ctx);
        if (up) return;
      }
    }
    std::fprintf(stderr, "redis-server did not start\n");
    std::abort();
  }
  ~RedisServer() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // Returns a new connection that the caller must release with redisFree, or null. hiredis reports
  // a failed connect through a non-null context with `err` set, so that context is freed here.
  redisContext* Connect() const {
    redisContext* ctx = redisConnect("127.0.0.1", port_);
    if (ctx == nullptr || ctx->err != 0) {
      if (ctx != nullptr) redisFree(ctx);
      return nullptr;
    }
    return ctx;
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// Passes a good reply through, and the caller must free it. A null reply means the connection
// failed, with the text in the context; an error reply carries its own text.
redisReply* Must(redisContext* ctx, void* reply) {
  auto* r = static_cast<redisReply*>(reply);
  if (r == nullptr || r->type == REDIS_REPLY_ERROR) {
    std::fprintf(stderr, "redis: %s\n", r != nullptr ? r->str : ctx->errstr);
    std::abort();
  }
  return r;
}

constexpr int kWorkers = 16;
constexpr int64_t kWorkMessages = 16000;

// Each round gives both sides a new directory and the same 16,000 messages. Filling the log or
// stream and creating the consumer or group happen before the clock starts; starting and joining
// the threads is timed on both sides.
void BM_SixteenWorkersVsRedisStreams(benchmark::State& state) {
  double oursNs = 0, redisNs = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    // Ours.
    {
      Scratch dir;
      auto b = OpenBroker(dir.path());
      vantor::TopicPtr t = b->NewTopic("t");
      PublishN(*b, t, kWorkMessages, std::string(100, 'x'));
      auto c = b->AckConsumer(t, "bench");
      if (!c) std::abort();
      std::atomic<int64_t> acked{0};
      auto t0 = Clock::now();
      std::vector<std::thread> workers;
      workers.reserve(kWorkers);
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
          while (acked.load() < kWorkMessages) {
            // An empty batch is no failure. The worker goes back to the shared count, since others
            // may still be acknowledging the last messages.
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
      oursNs += Nanos(Clock::now() - t0);
    }
    // Redis Streams.
    {
      // Declared before the server, so destroyed after it: the server's destructor waits for the
      // process to end before its directory is removed.
      Scratch dir;
      RedisServer server(dir.path());
      redisContext* setup = server.Connect();
      if (setup == nullptr) std::abort();
      std::string payload(100, 'x');
      // The XADDs are pipelined: this loop only queues them, and the first redisGetReply sends
      // them. Exactly as many replies must be read back before the next command, or XGROUP would
      // be handed the reply of an XADD.
      for (int64_t i = 0; i < kWorkMessages; ++i) {
        redisAppendCommand(setup, "XADD s * p %b", payload.data(), payload.size());
      }
      for (int64_t i = 0; i < kWorkMessages; ++i) {
        void* r = nullptr;
        if (redisGetReply(setup, &r) != REDIS_OK) std::abort();
        freeReplyObject(Must(setup, r));
      }
      // Starting the group at ID 0 makes it deliver the entries already in the stream.
      freeReplyObject(Must(setup, redisCommand(setup, "XGROUP CREATE s g 0")));
      redisFree(setup);
      std::atomic<int64_t> acked{0};
      auto t0 = Clock::now();
      std::vector<std::thread> workers;
      workers.reserve(kWorkers);
      for (int w = 0; w < kWorkers; ++w) {
        // `w` is captured by value because the loop changes it. Each worker opens its own
        // connection, as a hiredis context must not be shared between threads, and reads under its
        // own consumer name, c0 to c15.
        workers.emplace_back([&, w] {
          redisContext* ctx = server.Connect();
          if (ctx == nullptr) std::abort();
          std::string name = "c" + std::to_string(w);
          while (acked.load() < kWorkMessages) {
            redisReply* r =
                Must(ctx, redisCommand(ctx, "XREADGROUP GROUP g %s COUNT 10 STREAMS s >", name.c_str()));
            std::vector<std::string> ids;
            // The reply is an array of streams, each a pair of name and entries, and each entry a
            // pair of ID and fields; it is nil when nothing new is there. The IDs are copied
            // because freeing the reply frees its strings.
            if (r->type == REDIS_REPLY_ARRAY && r->elements > 0) {
              redisReply* entries = r->element[0]->element[1];
              for (size_t i = 0; i < entries->elements; ++i)
                ids.emplace_back(entries->element[i]->element[0]->str);
            }
            freeReplyObject(r);
            for (const std::string& id : ids) {
              freeReplyObject(Must(ctx, redisCommand(ctx, "XACK s g %s", id.c_str())));
              acked.fetch_add(1);
            }
            // XREADGROUP has no BLOCK here and returns at once, so this pause keeps idle workers
            // from flooding the server while others finish.
            if (ids.empty()) std::this_thread::sleep_for(1ms);
          }
          redisFree(ctx);
        });
      }
      for (std::thread& th : workers) th.join();
      redisNs += Nanos(Clock::now() - t0);
    }
    ++rounds;
  }
  double n = static_cast<double>(kWorkMessages * rounds);
  state.counters["ours_msgs_per_s"] = n / (oursNs / 1e9);
  state.counters["redis_msgs_per_s"] = n / (redisNs / 1e9);
  state.counters["ratio"] = redisNs / oursNs;
}
BENCHMARK(BM_SixteenWorkersVsRedisStreams)->Iterations(3)->Unit(benchmark::kMillisecond);

// Heap bytes per pending message: 100,000 fetched and held, the deliveries
// themselves let go, so that what stays is the consumer's own record of them.
void BM_MemoryPerPendingMessage(benchmark::State& state) {
  constexpr int64_t kPending = 100000;
  double bytes = 0;
  for (auto _ : state) {
    Scratch dir;
    auto b = OpenBroker(dir.path());
    vantor::TopicPtr t = b->NewTopic("t");
    PublishN(*b, t, kPending, "x");
    // Nothing is acknowledged here, so all 100,000 messages must be allowed to stay pending
    // together. The hour of AckWait is far longer than the fetching should take, so that no
    // message comes round again and is counted twice.
    vantor::ConsumerOptions o;
    o.MaxAckPending = 0;
    o.AckWait = 1h;
    auto c = b->AckConsumer(t, "bench", o);
    if (!c) std::abort();
    // A read of everything first, so that what the log caches is there before.
    for (int64_t i = 1; i <= kPending; i += 1000) {
      if (!b->Read(t, i, 1000)) std::abort();
    }
    size_t before = mallinfo2().uordblks;
    // `batch` lives for one pass only, so the last deliveries are gone before the second heap
    // reading.
    for (int64_t got = 0; got < kPending;) {
      auto batch = (*c)->Fetch(1000, 0s);
      if (!batch || batch->empty()) std::abort();
      got += static_cast<int64_t>(batch->size());
    }
    size_t after = mallinfo2().uordblks;
    // The growth of the heap in use, spread over the messages: 12,000,000 more bytes would give
    // 120 each. It is assigned, not summed, so with several iterations the last would count.
    bytes = static_cast<double>(after - before) / kPending;
  }
  state.counters["bytes_per_pending"] = bytes;
}
BENCHMARK(BM_MemoryPerPendingMessage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
