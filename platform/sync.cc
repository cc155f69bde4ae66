// Placeholder implementation without the watchdog; replaced by the real one.
#include "platform/sync.h"

#include <atomic>

namespace platform {

RWMutex::~RWMutex() = default;
void RWMutex::Lock() { mu_.lock(); }
void RWMutex::Unlock() { mu_.unlock(); }
void RWMutex::RLock() { mu_.lock_shared(); }
void RWMutex::RUnlock() { mu_.unlock_shared(); }

namespace watchdog {
namespace {
std::atomic<bool> enabled{true};
std::atomic<int64_t> limit_ns{30'000'000'000};
}  // namespace
void SetEnabled(bool e) { enabled.store(e); }
bool Enabled() { return enabled.load(); }
void SetWaitLimit(std::chrono::nanoseconds l) { limit_ns.store(l.count()); }
std::chrono::nanoseconds WaitLimit() { return std::chrono::nanoseconds(limit_ns.load()); }
}  // namespace watchdog

}  // namespace platform
