// Clang's thread-safety annotations: which lock guards which member, and
// which functions take or need a lock. clang checks them at compile time
// (-Wthread-safety, an error in this project); other compilers ignore them.
#ifndef CAPMUX_PLATFORM_THREAD_ANNOTATIONS_H_
#define CAPMUX_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define CAPMUX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CAPMUX_THREAD_ANNOTATION(x)
#endif

// A class that is a lock.
#define CAPMUX_CAPABILITY(name) CAPMUX_THREAD_ANNOTATION(capability(name))
// A class that holds a lock for its scope.
#define CAPMUX_SCOPED_CAPABILITY CAPMUX_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define CAPMUX_GUARDED_BY(lock) CAPMUX_THREAD_ANNOTATION(guarded_by(lock))
// A function that takes or gives up a lock.
#define CAPMUX_ACQUIRE(...) CAPMUX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CAPMUX_RELEASE(...) CAPMUX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function to call only with the lock held, or only without it.
#define CAPMUX_REQUIRES(...) CAPMUX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CAPMUX_EXCLUDES(...) CAPMUX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

#endif  // CAPMUX_PLATFORM_THREAD_ANNOTATIONS_H_
