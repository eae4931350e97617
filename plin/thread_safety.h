// plin: annotations that let clang's -Wthread-safety check which mutex guards
// which member and which helpers expect it held. Under other compilers they
// expand to nothing; they never change what the code does.
#pragma once

#if defined(__clang__)
#define PLIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLIN_THREAD_ANNOTATION(x)
#endif

// On a class: objects of it are a lock that can be held.
#define CAPABILITY(name) PLIN_THREAD_ANNOTATION(capability(name))
// On a class: objects of it hold a lock for their lifetime.
#define SCOPED_CAPABILITY PLIN_THREAD_ANNOTATION(scoped_lockable)
// On a member: read or written only while the given mutex is held.
#define GUARDED_BY(x) PLIN_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is guarded by the given mutex.
#define PT_GUARDED_BY(x) PLIN_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: the caller must hold the given mutexes.
#define REQUIRES(...) PLIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller must not hold the given mutexes.
#define EXCLUDES(...) PLIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it acquires, or releases, the given mutexes (or itself).
#define ACQUIRE(...) PLIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PLIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PLIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the analysis does not look inside it (say why where used).
#define NO_THREAD_SAFETY_ANALYSIS PLIN_THREAD_ANNOTATION(no_thread_safety_analysis)
