// Clang thread-safety annotations, prefixed so that they cannot clash with an
// embedder's own; they expand to nothing on other compilers. Every clang
// build of vantor checks them as errors. vantor's own code uses the
// unprefixed names of platform/thread_annotations.h.
#pragma once

#if defined(__clang__)
#define VANTOR_TSA(x) __attribute__((x))
#else
#define VANTOR_TSA(x)
#endif

#define VANTOR_CAPABILITY(x) VANTOR_TSA(capability(x))
#define VANTOR_SCOPED_CAPABILITY VANTOR_TSA(scoped_lockable)
#define VANTOR_GUARDED_BY(x) VANTOR_TSA(guarded_by(x))
#define VANTOR_PT_GUARDED_BY(x) VANTOR_TSA(pt_guarded_by(x))
#define VANTOR_ACQUIRED_BEFORE(...) VANTOR_TSA(acquired_before(__VA_ARGS__))
#define VANTOR_ACQUIRED_AFTER(...) VANTOR_TSA(acquired_after(__VA_ARGS__))
#define VANTOR_REQUIRES(...) VANTOR_TSA(requires_capability(__VA_ARGS__))
#define VANTOR_REQUIRES_SHARED(...) VANTOR_TSA(requires_shared_capability(__VA_ARGS__))
#define VANTOR_ACQUIRE(...) VANTOR_TSA(acquire_capability(__VA_ARGS__))
#define VANTOR_ACQUIRE_SHARED(...) VANTOR_TSA(acquire_shared_capability(__VA_ARGS__))
#define VANTOR_RELEASE(...) VANTOR_TSA(release_capability(__VA_ARGS__))
#define VANTOR_RELEASE_SHARED(...) VANTOR_TSA(release_shared_capability(__VA_ARGS__))
#define VANTOR_RELEASE_GENERIC(...) VANTOR_TSA(release_generic_capability(__VA_ARGS__))
#define VANTOR_EXCLUDES(...) VANTOR_TSA(locks_excluded(__VA_ARGS__))
#define VANTOR_RETURN_CAPABILITY(x) VANTOR_TSA(lock_returned(x))
#define VANTOR_NO_THREAD_SAFETY_ANALYSIS VANTOR_TSA(no_thread_safety_analysis)
