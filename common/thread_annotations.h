// Clang's thread-safety attributes, so that the compiler checks which lock
// guards which data (-Wthread-safety in a clang build). Other compilers see
// empty macros.
#pragma once

#if defined(__clang__)
#define QIRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QIRO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QIRO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QIRO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QIRO_THREAD_ANNOTATION(guarded_by(x))
// GUARDED_BY covers the variable itself; this one covers what a pointer points to, so the pointer
// may be read without the lock.
#define PT_GUARDED_BY(x) QIRO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QIRO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QIRO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the lock at entry and still holds it at return, as with CondVar::Wait,
// which retakes it before returning.
#define REQUIRES(...) QIRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QIRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QIRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, true in Mutex::TryLock.
#define TRY_ACQUIRE(...) QIRO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QIRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QIRO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QIRO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QIRO_THREAD_ANNOTATION(no_thread_safety_analysis)
