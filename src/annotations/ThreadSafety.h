// Annotations for clang's thread-safety analysis (-Wthread-safety), which the clang
// build tree turns on with warnings as errors: a field names the lock that guards
// it, a function the locks it needs or takes, and the compiler checks every access.
// Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define MERLOX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MERLOX_THREAD_ANNOTATION(x)
#endif

#define MERLOX_CAPABILITY(x) MERLOX_THREAD_ANNOTATION(capability(x))
#define MERLOX_SCOPED_CAPABILITY MERLOX_THREAD_ANNOTATION(scoped_lockable)
#define MERLOX_GUARDED_BY(x) MERLOX_THREAD_ANNOTATION(guarded_by(x))
#define MERLOX_PT_GUARDED_BY(x) MERLOX_THREAD_ANNOTATION(pt_guarded_by(x))
#define MERLOX_ACQUIRED_BEFORE(...) MERLOX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define MERLOX_ACQUIRED_AFTER(...) MERLOX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define MERLOX_REQUIRES(...) MERLOX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MERLOX_REQUIRES_SHARED(...) \
  MERLOX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define MERLOX_ACQUIRE(...) MERLOX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MERLOX_ACQUIRE_SHARED(...) MERLOX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define MERLOX_RELEASE(...) MERLOX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define MERLOX_RELEASE_SHARED(...) MERLOX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define MERLOX_EXCLUDES(...) MERLOX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define MERLOX_NO_THREAD_SAFETY_ANALYSIS MERLOX_THREAD_ANNOTATION(no_thread_safety_analysis)
