// Whether this build runs under AddressSanitizer, whichever compiler made it:
// g++ says so with __SANITIZE_ADDRESS__, clang only through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUAYSIDE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUAYSIDE_ASAN 1
#endif
#endif
