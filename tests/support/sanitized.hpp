// Whether this build runs under a sanitizer, for the tests whose heavy work
// (the parse of a message of tens of megabytes) takes many times longer
// there, and for the crash handler, which leaves crashes to the sanitizers.
#pragma once

namespace qm::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace qm::test
