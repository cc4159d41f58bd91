// Annotations for Clang's thread-safety analysis (-Wthread-safety), which
// checks at compile time that state said to be guarded by a lock is touched
// only with that lock held, and that a function which needs a lock is called
// with it. Other compilers see nothing: the macros are empty there.
//
// Use them with qm::Mutex and qm::MutexLock (core/mutex.hpp), which carry
// the capability; std::mutex does not.
//
//   qm::Mutex mutex;
//   int count GUARDED_BY(mutex) = 0;
//   void bump() REQUIRES(mutex);
#pragma once

#if defined(__clang__)
#define QM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QM_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) QM_THREAD_ANNOTATION(capability(x))
// An object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY QM_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(x) QM_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) QM_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called with the lock held (REQUIRES), or without it (EXCLUDES).
#define REQUIRES(...) QM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the lock, or lets it go.
#define ACQUIRE(...) QM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that returns a reference to the lock.
#define RETURN_CAPABILITY(x) QM_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis skips: say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QM_THREAD_ANNOTATION(no_thread_safety_analysis)
