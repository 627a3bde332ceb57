// Which sanitizer this test build carries, for the tests whose time limits,
// memory bounds or premises depend on it.
#ifndef PADDLEBALL_TESTS_SUPPORT_SANITIZER_BUILD_H_
#define PADDLEBALL_TESTS_SUPPORT_SANITIZER_BUILD_H_

namespace paddleball::testing_support {

// GCC says so with __SANITIZE_THREAD__ / __SANITIZE_ADDRESS__, clang with
// __has_feature.
#if defined(__has_feature)
#define PADDLEBALL_HAS_FEATURE(feature) __has_feature(feature)
#else
#define PADDLEBALL_HAS_FEATURE(feature) 0
#endif

inline constexpr bool kThreadSanitizer =
#if defined(__SANITIZE_THREAD__) || PADDLEBALL_HAS_FEATURE(thread_sanitizer)
    true;
#else
    false;
#endif

inline constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__) || PADDLEBALL_HAS_FEATURE(address_sanitizer)
    true;
#else
    false;
#endif

// Sanitizers keep freed memory in quarantine (256 MiB by default) and shadow
// every byte, so the resident memory of a process says nothing about its own
// use there: memory bounds apply to plain builds only.
inline constexpr bool kCheckMemory = !kThreadSanitizer && !kAddressSanitizer;

// How much slower than a plain build work runs here: AddressSanitizer about
// twice as slow, ThreadSanitizer more.
inline constexpr int kSlowdown = kThreadSanitizer ? 4 : kAddressSanitizer ? 2 : 1;

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_SANITIZER_BUILD_H_
