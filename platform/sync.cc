// The reader-writer lock and its deadlock watchdog.
//
// Bookkeeping, from cheapest to dearest:
//   - Every tracked acquisition captures its call stack (raw return
//     addresses) and files it in the taking thread's own table of held locks.
//     Other threads read these tables only to write a report, so the entries
//     are atomics written in a sequence-lock pattern; nothing is shared on
//     the fast path.
//   - A thread that takes a lock while holding others records the order
//     (held before taken) in a process-wide graph keyed by lock id. Each
//     thread remembers the pairs it has already recorded, so a pair costs the
//     graph's mutex once per thread, not once per acquisition.
//   - A contended acquisition registers a waiting record with the one
//     watchdog thread, which sleeps until the earliest deadline and then
//     checks whether the lock is recorded as held by anyone.
//
// The lock itself is pthread's reader-writer lock of the kind that prefers
// writers. The default kind (and so std::shared_mutex) lets a reader in
// whenever other readers hold the lock, even with a writer waiting, so
// overlapping readers can keep a writer out forever.
#include "platform/sync.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/error.h"
#include "platform/stacktrace.h"
#include "platform/stdlog.h"

namespace vantor::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxFrames = 20;
constexpr int kMaxHeld = 16;     // tracked locks held at once by one thread
constexpr int kOrderCache = 64;  // per-thread memory of recorded orders
// How often the watchdog looks again at an overdue wait whose lock nobody is
// recorded as holding (the holder took it untracked, or is just recording).
constexpr auto kRecheck = std::chrono::milliseconds(50);

std::atomic<uint64_t> g_next_id{1};
std::atomic<bool> g_enabled{true};
std::atomic<int64_t> g_limit_ns{30'000'000'000};
std::atomic<bool> g_reporting{false};

long currentTid() { return static_cast<long>(syscall(SYS_gettid)); }

struct Stack {
  int depth = 0;
  uintptr_t frames[kMaxFrames];
};

// Captures the stack of the lock method's caller. Called only by
// LockTracker::Acquire, and neither is inlined, so skipping their two frames
// starts the stack at the lock method (or, where that tail-calls Acquire, at
// the method's caller).
__attribute__((noinline)) void captureStack(Stack* s) {
  s->depth = stacktrace::Capture(s->frames, kMaxFrames, 2);
}

// One lock held by a thread. Written only by that thread; read by a
// reporting thread, which checks that `id` did not change under it.
struct HeldEntry {
  std::atomic<uint64_t> id{0};  // 0: free
  std::atomic<bool> shared{false};
  std::atomic<int> depth{0};
  std::atomic<uintptr_t> frames[kMaxFrames] = {};
  RWMutex* mu = nullptr;  // owner thread only

  void Fill(uint64_t lock_id, RWMutex* m, bool is_shared, const Stack& s) {
    mu = m;
    shared.store(is_shared, std::memory_order_relaxed);
    depth.store(s.depth, std::memory_order_relaxed);
    for (int i = 0; i < s.depth; ++i) frames[i].store(s.frames[i], std::memory_order_relaxed);
    id.store(lock_id, std::memory_order_release);
  }
  void Clear() {
    id.store(0, std::memory_order_relaxed);
    // Later refills must not become visible before the clear.
    std::atomic_thread_fence(std::memory_order_release);
  }
  // Copies the entry if it holds `lock_id`; false if it does not, or changed
  // while being read.
  bool ReadIf(uint64_t lock_id, bool* is_shared, Stack* s) const {
    if (id.load(std::memory_order_acquire) != lock_id) return false;
    *is_shared = shared.load(std::memory_order_relaxed);
    int d = depth.load(std::memory_order_relaxed);
    s->depth = d < 0 ? 0 : (d > kMaxFrames ? kMaxFrames : d);
    for (int i = 0; i < s->depth; ++i) s->frames[i] = frames[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return id.load(std::memory_order_relaxed) == lock_id;
  }
  void CopyOut(Stack* s) const {
    s->depth = depth.load(std::memory_order_relaxed);
    for (int i = 0; i < s->depth; ++i) s->frames[i] = frames[i].load(std::memory_order_relaxed);
  }
};

struct ThreadState {
  ThreadState* prev = nullptr;  // registry list, under the registry's mutex
  ThreadState* next = nullptr;
  long tid = 0;
  int top = 0;  // entries at and above `top` are free; owner thread only
  HeldEntry held[kMaxHeld];
  // Order pairs (before, after) this thread knows are in the graph;
  // direct-mapped, owner thread only.
  uint64_t known_before[kOrderCache] = {};
  uint64_t known_after[kOrderCache] = {};

  static size_t slot(uint64_t a, uint64_t b) { return ((a * 0x9e3779b97f4a7c15ULL) ^ b) % kOrderCache; }
  bool Knows(uint64_t a, uint64_t b) const {
    size_t i = slot(a, b);
    return known_before[i] == a && known_after[i] == b;
  }
  void Learn(uint64_t a, uint64_t b) {
    size_t i = slot(a, b);
    known_before[i] = a;
    known_after[i] = b;
  }

  HeldEntry* Find(uint64_t lock_id) {
    for (int i = 0; i < top; ++i) {
      if (held[i].id.load(std::memory_order_relaxed) == lock_id) return &held[i];
    }
    return nullptr;
  }
  HeldEntry* FreeEntry() {
    if (top < kMaxHeld) return &held[top];
    for (int i = 0; i < top; ++i) {
      if (held[i].id.load(std::memory_order_relaxed) == 0) return &held[i];
    }
    return nullptr;
  }
  void Push(HeldEntry* e, uint64_t lock_id, RWMutex* mu, bool shared, const Stack& s) {
    e->Fill(lock_id, mu, shared, s);
    if (e == &held[top]) ++top;
  }
  void Drop(uint64_t lock_id) {
    HeldEntry* e = Find(lock_id);
    if (e == nullptr) return;
    e->Clear();
    while (top > 0 && held[top - 1].id.load(std::memory_order_relaxed) == 0) --top;
  }
};

// All threads' states, for reports about other threads' holdings.
struct Registry {
  std::mutex mu;
  ThreadState* head = nullptr;
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: locks outlive statics
  return *r;
}

thread_local ThreadState* t_state = nullptr;
thread_local bool t_exited = false;

struct ThreadStateOwner {
  ~ThreadStateOwner() {
    ThreadState* ts = t_state;
    t_state = nullptr;
    t_exited = true;  // locks taken by later exit-time destructors go untracked
    if (ts == nullptr) return;
    Registry& r = registry();
    {
      std::lock_guard<std::mutex> l(r.mu);
      if (ts->prev != nullptr) ts->prev->next = ts->next;
      if (ts->next != nullptr) ts->next->prev = ts->prev;
      if (r.head == ts) r.head = ts->next;
    }
    delete ts;
  }
};

__attribute__((noinline)) ThreadState* newThreadState() {
  if (t_exited) return nullptr;
  auto* ts = new (std::nothrow) ThreadState;
  if (ts == nullptr) return nullptr;  // this acquisition goes untracked
  thread_local ThreadStateOwner owner;
  ts->tid = currentTid();
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> l(r.mu);
    ts->next = r.head;
    if (r.head != nullptr) r.head->prev = ts;
    r.head = ts;
  }
  t_state = ts;
  return ts;
}

inline ThreadState* currentThread() {
  ThreadState* ts = t_state;
  return ts != nullptr ? ts : newThreadState();
}

// ---- Reports ----

// Writes the report and ends the process. Only the first report is written;
// any other thread that finds a fault meanwhile waits for the end.
[[noreturn]] void die(const std::string& text) {
  if (g_reporting.exchange(true)) {
    for (;;) pause();
  }
  stdlog::WriteAll(STDERR_FILENO, text);
  _exit(2);
}

// ---- The raw lock ----

bool tryLockRaw(pthread_rwlock_t* rw, bool shared) {
  return (shared ? pthread_rwlock_tryrdlock(rw) : pthread_rwlock_trywrlock(rw)) == 0;
}

[[noreturn]] void lockFailed(const void* addr, uint64_t id, bool shared, int err);

// `addr` and `id` name the lock in a report.
void lockRaw(pthread_rwlock_t* rw, const void* addr, uint64_t id, bool shared) {
  for (;;) {
    int err = shared ? pthread_rwlock_rdlock(rw) : pthread_rwlock_wrlock(rw);
    if (err == 0) return;
    // Too many readers at once: wait for some of them to leave.
    if (err == EAGAIN) {
      sched_yield();
      continue;
    }
    lockFailed(addr, id, shared, err);
  }
}

std::string lockName(const void* addr, uint64_t id) {
  char buf[64];
  snprintf(buf, sizeof buf, "lock %p (#%llu)", addr, static_cast<unsigned long long>(id));
  return buf;
}

const char* modeName(bool shared) { return shared ? "shared" : "exclusive"; }

void appendStack(const Stack& s, std::string* out) { stacktrace::Format(s.frames, s.depth, out); }

// The system refuses a lock only when the calling thread holds it
// exclusively already (a lock untracked by the watchdog, or taken with the
// watchdog off); anything else means the lock's memory is broken.
void lockFailed(const void* addr, uint64_t id, bool shared, int err) {
  Stack now;
  now.depth = stacktrace::Capture(now.frames, kMaxFrames);
  std::string out;
  if (err == EDEADLK) {
    out = "POTENTIAL DEADLOCK:\nthread " + std::to_string(currentTid()) + " takes " + lockName(addr, id) +
          " (" + modeName(shared) + ") while already holding it (exclusive)\n";
    out += "taking it again at:\n";
  } else {
    out = "cannot take " + lockName(addr, id) + " (" + modeName(shared) + "): " + ErrnoText(err) + "\n";
  }
  appendStack(now, &out);
  die(out);
}

std::string seconds(Clock::duration d) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.3fs", std::chrono::duration<double>(d).count());
  return buf;
}

// ---- Lock-order graph ----

struct OrderEdge {
  long tid = 0;
  const void* before_addr = nullptr;
  const void* after_addr = nullptr;
  Stack before_taken;  // where the earlier lock was taken
  Stack after_taken;   // where the later one was taken while holding it
};

// after[a][b]: lock b was taken while holding lock a. before[b] lists the a's.
struct OrderGraph {
  std::mutex mu;
  std::unordered_map<uint64_t, std::unordered_map<uint64_t, OrderEdge>> after;
  std::unordered_map<uint64_t, std::unordered_set<uint64_t>> before;

  // A chain of recorded orders from `from` to `to`, as the ids along it
  // (from first, to last); empty if there is none.
  std::vector<uint64_t> Path(uint64_t from, uint64_t to) {
    std::unordered_map<uint64_t, uint64_t> parent{{from, from}};
    std::deque<uint64_t> queue{from};
    while (!queue.empty()) {
      uint64_t at = queue.front();
      queue.pop_front();
      auto it = after.find(at);
      if (it == after.end()) continue;
      for (const auto& [next, edge] : it->second) {
        if (!parent.emplace(next, at).second) continue;
        if (next == to) {
          std::vector<uint64_t> path{to};
          for (uint64_t v = to; v != from;) path.insert(path.begin(), v = parent[v]);
          return path;
        }
        queue.push_back(next);
      }
    }
    return {};
  }

  void Forget(uint64_t id) {
    if (auto it = after.find(id); it != after.end()) {
      for (const auto& [b, edge] : it->second) {
        auto jt = before.find(b);
        if (jt == before.end()) continue;
        jt->second.erase(id);
        if (jt->second.empty()) before.erase(jt);
      }
      after.erase(it);
    }
    if (auto it = before.find(id); it != before.end()) {
      for (uint64_t a : it->second) {
        auto jt = after.find(a);
        if (jt == after.end()) continue;
        jt->second.erase(id);
        if (jt->second.empty()) after.erase(jt);
      }
      before.erase(it);
    }
  }
};
OrderGraph& orderGraph() {
  static OrderGraph* g = new OrderGraph;  // never destroyed: locks outlive statics
  return *g;
}

// ---- Waits and the watchdog thread ----

struct Waiter {
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  uint64_t lock_id = 0;
  const void* lock_addr = nullptr;
  bool shared = false;
  long tid = 0;
  Clock::time_point start;
  Clock::time_point deadline;  // next time the watchdog looks at this wait
  const Stack* stack = nullptr;
};

struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  Waiter* head = nullptr;
  bool started = false;
  Clock::time_point wake = Clock::time_point::max();  // when the thread wakes next
};
Watchdog& watchdogState() {
  static Watchdog* w = new Watchdog;  // never destroyed: its thread never ends
  return *w;
}

Clock::time_point addSaturated(Clock::time_point t, int64_t ns) {
  if (ns <= 0) return t;
  auto room = Clock::time_point::max() - t;
  auto d = std::chrono::nanoseconds(ns);
  return d >= room ? Clock::time_point::max() : t + std::chrono::duration_cast<Clock::duration>(d);
}

struct Holder {
  long tid;
  bool shared;
  Stack stack;
};

// Everyone recorded as holding `lock_id`, with where they took it.
std::vector<Holder> holdersOf(uint64_t lock_id) {
  std::vector<Holder> out;
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  for (ThreadState* ts = r.head; ts != nullptr; ts = ts->next) {
    for (const HeldEntry& e : ts->held) {
      Holder h;
      if (e.ReadIf(lock_id, &h.shared, &h.stack)) {
        h.tid = ts->tid;
        out.push_back(h);
      }
    }
  }
  return out;
}

[[noreturn]] void reportWait(const Waiter& w, const std::vector<Holder>& holders, Clock::time_point now) {
  std::string out = "POTENTIAL DEADLOCK:\n";
  out += "thread " + std::to_string(w.tid) + " has waited " + seconds(now - w.start) + " for " +
         modeName(w.shared) + " access to " + lockName(w.lock_addr, w.lock_id) + ", which is held by " +
         std::to_string(holders.size()) + " thread(s)\n";
  out += "waiting thread " + std::to_string(w.tid) + ":\n";
  appendStack(*w.stack, &out);
  for (const Holder& h : holders) {
    out +=
        "held (" + std::string(modeName(h.shared)) + ") by thread " + std::to_string(h.tid) + ", taken at:\n";
    appendStack(h.stack, &out);
  }
  die(out);
}

void watchdogMain() {
  Watchdog& w = watchdogState();
  std::unique_lock<std::mutex> l(w.mu);
  for (;;) {
    Clock::time_point next = Clock::time_point::max();
    for (Waiter* it = w.head; it != nullptr; it = it->next) next = std::min(next, it->deadline);
    w.wake = next;
    if (next == Clock::time_point::max()) {
      w.cv.wait(l);
    } else {
      w.cv.wait_until(l, next);
    }
    w.wake = Clock::time_point::min();  // awake: registrations need not notify
    Clock::time_point now = Clock::now();
    for (Waiter* it = w.head; it != nullptr; it = it->next) {
      if (it->deadline > now) continue;
      if (g_enabled.load(std::memory_order_relaxed)) {
        std::vector<Holder> holders = holdersOf(it->lock_id);
        if (!holders.empty()) reportWait(*it, holders, now);
      }
      it->deadline = now + kRecheck;
    }
  }
}

void registerWaiter(Waiter* waiter) {
  Watchdog& w = watchdogState();
  std::lock_guard<std::mutex> l(w.mu);
  if (!w.started) {
    try {
      std::thread(watchdogMain).detach();
      w.started = true;
    } catch (const std::system_error& e) {
      // Without the thread, waits go unwatched; the other checks still run.
      stdlog::WriteAll(STDERR_FILENO,
                       "lock watchdog: cannot start its thread; long waits are not reported\n");
      w.started = true;
    }
  }
  waiter->next = w.head;
  if (w.head != nullptr) w.head->prev = waiter;
  w.head = waiter;
  if (waiter->deadline < w.wake) w.cv.notify_one();
}

void deregisterWaiter(Waiter* waiter) {
  Watchdog& w = watchdogState();
  std::lock_guard<std::mutex> l(w.mu);
  if (waiter->prev != nullptr) waiter->prev->next = waiter->next;
  if (waiter->next != nullptr) waiter->next->prev = waiter->prev;
  if (w.head == waiter) w.head = waiter->next;
}

// ---- fork ----
//
// A child process starts with only the thread that called fork: the parent's
// watchdog thread and everything it waited for stay behind. So that the
// child's bookkeeping is whole and unlocked, fork first takes the internal
// mutexes (in the order the code nests them: watchdog, registry, order
// graph), and both sides release them afterwards. The child then forgets
// the parent's watchdog thread and waits, so that its first contended
// acquisition starts a watchdog of its own. The parent's other threads stay
// in the registry: locks they held are still held in the child's copy of
// memory, by nobody, and a report shows where they were taken.

void beforeFork() NO_THREAD_SAFETY_ANALYSIS {
  watchdogState().mu.lock();
  registry().mu.lock();
  orderGraph().mu.lock();
}

void afterForkInParent() NO_THREAD_SAFETY_ANALYSIS {
  orderGraph().mu.unlock();
  registry().mu.unlock();
  watchdogState().mu.unlock();
}

void afterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
  orderGraph().mu.unlock();
  registry().mu.unlock();
  Watchdog& w = watchdogState();
  // The condition variable may still count the parent's watchdog thread as
  // a waiter, which would never wake. A fresh one goes over the old storage;
  // the old one is not destroyed, as that could wait for the missing thread.
  new (&w.cv) std::condition_variable;
  w.head = nullptr;  // waits of threads that stayed behind
  w.started = false;
  w.wake = Clock::time_point::max();
  w.mu.unlock();
  // A report the parent was writing ends with the parent.
  g_reporting.store(false);
  if (t_state != nullptr) t_state->tid = currentTid();
}

[[maybe_unused]] const bool kForkHandlersSet =
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0;

}  // namespace

// The watchdog's view of a lock; a friend of RWMutex.
class LockTracker {
 public:
  __attribute__((noinline)) static void Acquire(RWMutex* mu, bool shared) NO_THREAD_SAFETY_ANALYSIS {
    ThreadState* ts = currentThread();
    if (ts == nullptr) {
      LockPlain(mu, shared);
      return;
    }
    Stack stack;
    captureStack(&stack);
    const uint64_t id = mu->id_;
    if (HeldEntry* e = ts->Find(id)) reportReentry(mu, shared, stack, *e, ts->tid);
    for (int i = 0; i < ts->top; ++i) {
      HeldEntry& e = ts->held[i];
      uint64_t held_id = e.id.load(std::memory_order_relaxed);
      if (held_id != 0 && !ts->Knows(held_id, id)) recordOrder(ts, e, held_id, mu, shared, stack);
    }
    HeldEntry* entry = ts->FreeEntry();
    if (!tryLockRaw(&mu->mu_, shared)) {
      Waiter w;
      w.lock_id = id;
      w.lock_addr = mu;
      w.shared = shared;
      w.tid = ts->tid;
      w.start = Clock::now();
      w.deadline = addSaturated(w.start, g_limit_ns.load(std::memory_order_relaxed));
      w.stack = &stack;
      registerWaiter(&w);
      LockPlain(mu, shared);
      deregisterWaiter(&w);
    }
    if (entry != nullptr) ts->Push(entry, id, mu, shared, stack);
  }

  static void Release(RWMutex* mu) {
    ThreadState* ts = t_state;
    if (ts != nullptr && ts->top > 0) ts->Drop(mu->id_);
  }

  static void Forget(RWMutex* mu) {
    OrderGraph& g = orderGraph();
    std::lock_guard<std::mutex> l(g.mu);
    g.Forget(mu->id_);
  }

  static void LockPlain(RWMutex* mu, bool shared) { lockRaw(&mu->mu_, mu, mu->id_, shared); }

 private:
  [[noreturn]] static void reportReentry(RWMutex* mu, bool shared, const Stack& now, const HeldEntry& e,
                                         long tid) {
    Stack first;
    e.CopyOut(&first);
    bool first_shared = e.shared.load(std::memory_order_relaxed);
    std::string out = "POTENTIAL DEADLOCK:\n";
    out += "thread " + std::to_string(tid) + " takes " + lockName(mu, mu->id_) + " (" + modeName(shared) +
           ") while already holding it (" + modeName(first_shared) + ")\n";
    out += "taking it again at:\n";
    appendStack(now, &out);
    out += "first taken at:\n";
    appendStack(first, &out);
    die(out);
  }

  // Records that lock `mu` is taken while holding the lock of entry `e`,
  // unless an earlier chain of orders puts `mu` before that lock.
  static void recordOrder(ThreadState* ts, const HeldEntry& e, uint64_t held_id, RWMutex* mu, bool shared,
                          const Stack& now) {
    const uint64_t id = mu->id_;
    OrderGraph& g = orderGraph();
    std::lock_guard<std::mutex> l(g.mu);
    auto& edges = g.after[held_id];
    if (edges.find(id) == edges.end()) {
      std::vector<uint64_t> path = g.Path(id, held_id);
      if (!path.empty()) reportInversion(g, path, e, mu, shared, now, ts->tid);
      OrderEdge& edge = edges[id];
      edge.tid = ts->tid;
      edge.before_addr = e.mu;
      edge.after_addr = mu;
      e.CopyOut(&edge.before_taken);
      edge.after_taken = now;
      g.before[id].insert(held_id);
      e.mu->ordered_.store(true, std::memory_order_relaxed);
      mu->ordered_.store(true, std::memory_order_relaxed);
    }
    ts->Learn(held_id, id);
  }

  // `path` runs from the lock being taken to the held one, along recorded
  // orders; the report shows each order's two acquisitions.
  [[noreturn]] static void reportInversion(OrderGraph& g, const std::vector<uint64_t>& path,
                                           const HeldEntry& e, RWMutex* mu, bool shared, const Stack& now,
                                           long tid) {
    const uint64_t held_id = path.back();
    Stack held_stack;
    e.CopyOut(&held_stack);
    std::string out = "POTENTIAL DEADLOCK:\n";
    out += "lock order inversion: thread " + std::to_string(tid) + " takes " + lockName(mu, mu->id_) +
           " while holding " + lockName(e.mu, held_id) + ", but the opposite order was seen before\n";
    out += "taking " + lockName(mu, mu->id_) + " (" + modeName(shared) + ") at:\n";
    appendStack(now, &out);
    out += "while holding " + lockName(e.mu, held_id) + ", taken at:\n";
    appendStack(held_stack, &out);
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      const OrderEdge& edge = g.after[path[i]][path[i + 1]];
      out += "earlier order: thread " + std::to_string(edge.tid) + " took " +
             lockName(edge.after_addr, path[i + 1]) + " while holding " +
             lockName(edge.before_addr, path[i]) + "; it took " + lockName(edge.after_addr, path[i + 1]) +
             " at:\n";
      appendStack(edge.after_taken, &out);
      out += "and " + lockName(edge.before_addr, path[i]) + " at:\n";
      appendStack(edge.before_taken, &out);
    }
    die(out);
  }
};

RWMutex::RWMutex() : id_(g_next_id.fetch_add(1, std::memory_order_relaxed)) {
  pthread_rwlockattr_t attr;
  int err = pthread_rwlockattr_init(&attr);
  if (err == 0) err = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (err == 0) err = pthread_rwlock_init(&mu_, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (err != 0) die("cannot set up " + lockName(this, id_) + ": " + ErrnoText(err) + "\n");
}

RWMutex::~RWMutex() {
  if (ordered_.load(std::memory_order_relaxed)) LockTracker::Forget(this);
  pthread_rwlock_destroy(&mu_);
}

void RWMutex::Lock() NO_THREAD_SAFETY_ANALYSIS {
  if (g_enabled.load(std::memory_order_relaxed)) {
    LockTracker::Acquire(this, false);
  } else {
    lockRaw(&mu_, this, id_, false);
  }
}

void RWMutex::RLock() NO_THREAD_SAFETY_ANALYSIS {
  if (g_enabled.load(std::memory_order_relaxed)) {
    LockTracker::Acquire(this, true);
  } else {
    lockRaw(&mu_, this, id_, true);
  }
}

// The record goes before the lock, so a released lock is never reported as
// held by this thread.
void RWMutex::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  LockTracker::Release(this);
  pthread_rwlock_unlock(&mu_);
}

void RWMutex::RUnlock() NO_THREAD_SAFETY_ANALYSIS {
  LockTracker::Release(this);
  pthread_rwlock_unlock(&mu_);
}

namespace watchdog {
void SetEnabled(bool enabled) { g_enabled.store(enabled); }
bool Enabled() { return g_enabled.load(); }
void SetWaitLimit(std::chrono::nanoseconds limit) { g_limit_ns.store(limit.count() < 0 ? 0 : limit.count()); }
std::chrono::nanoseconds WaitLimit() { return std::chrono::nanoseconds(g_limit_ns.load()); }
}  // namespace watchdog

}  // namespace vantor::platform
