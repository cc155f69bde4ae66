// Clang thread-safety annotations; they expand to nothing on other compilers.
// Checked by the lint build with -Wthread-safety.
#pragma once

#if defined(__clang__)
#define VANTOR_TSA(x) __attribute__((x))
#else
#define VANTOR_TSA(x)
#endif

#define CAPABILITY(x) VANTOR_TSA(capability(x))
#define SCOPED_CAPABILITY VANTOR_TSA(scoped_lockable)
#define GUARDED_BY(x) VANTOR_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VANTOR_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VANTOR_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VANTOR_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VANTOR_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VANTOR_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VANTOR_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VANTOR_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VANTOR_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VANTOR_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VANTOR_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTOR_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VANTOR_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VANTOR_TSA(no_thread_safety_analysis)
