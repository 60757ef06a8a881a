// The lock annotations that clang's thread safety analysis (-Wthread-safety) checks: which lock
// guards a field, which locks a function expects held or takes itself. Compilers without the
// attributes see nothing. The annotated lock to use them with is platform/mutex.h.
#pragma once

#if defined(__has_attribute)
#if __has_attribute(capability)
#define QVX_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef QVX_THREAD_ANNOTATION
#define QVX_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks ("mutex").
#define CAPABILITY(x) QVX_THREAD_ANNOTATION(capability(x))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY QVX_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only with the lock held.
#define GUARDED_BY(x) QVX_THREAD_ANNOTATION(guarded_by(x))
// What the pointer (or smart pointer) points to is reached only with the lock held.
#define PT_GUARDED_BY(x) QVX_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the locks.
#define REQUIRES(...) QVX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the locks and returns with them held.
#define ACQUIRE(...) QVX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases locks that the caller held.
#define RELEASE(...) QVX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) QVX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) QVX_THREAD_ANNOTATION(lock_returned(x))
// The function checks at run time that the lock is held; after it the analysis takes it as held.
#define ASSERT_CAPABILITY(x) QVX_THREAD_ANNOTATION(assert_capability(x))

// The function is not checked. Only for code that the analysis cannot follow, with a comment
// saying why.
#define NO_THREAD_SAFETY_ANALYSIS QVX_THREAD_ANNOTATION(no_thread_safety_analysis)
