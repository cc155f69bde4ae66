// Every allocation of a test binary counted by the bytes malloc gave it, in
// each form the library may use (and each freed by the allocator that made
// it), so that what a structure holds is measured, rounding and all. It
// replaces the global operator new and delete: include it in exactly one
// source file of a test binary. Tests that measure run on one thread, and
// nothing else allocates while they do.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vantor::testing {

// The heap bytes held now.
inline std::atomic<int64_t> gLiveBytes{0};

namespace counting_heap {
inline void* Counted(void* p) {
  if (p != nullptr)
    gLiveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
inline void Uncounted(void* p) {
  if (p == nullptr) return;
  gLiveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
inline void* Aligned(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}
}  // namespace counting_heap

}  // namespace vantor::testing

[[gnu::noinline]] void* operator new(std::size_t n) {
  void* p = vantor::testing::counting_heap::Counted(std::malloc(n == 0 ? 1 : n));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return vantor::testing::counting_heap::Counted(std::malloc(n == 0 ? 1 : n));
}
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a) {
  void* p =
      vantor::testing::counting_heap::Counted(vantor::testing::counting_heap::Aligned(n == 0 ? 1 : n, a));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return vantor::testing::counting_heap::Counted(vantor::testing::counting_heap::Aligned(n == 0 ? 1 : n, a));
}
[[gnu::noinline]] void operator delete(void* p) noexcept { vantor::testing::counting_heap::Uncounted(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  vantor::testing::counting_heap::Uncounted(p);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
  vantor::testing::counting_heap::Uncounted(p);
}
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept {
  vantor::testing::counting_heap::Uncounted(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  vantor::testing::counting_heap::Uncounted(p);
}
[[gnu::noinline]] void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  vantor::testing::counting_heap::Uncounted(p);
}
