// Which sanitizers this build runs under, whichever compiler made it: g++
// says so with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang only
// through __has_feature.
//
// QUAYSIDE_ASAN: AddressSanitizer. QUAYSIDE_LSAN: a leak checker is linked
// in (AddressSanitizer's, or LeakSanitizer alone). QUAYSIDE_SANITIZER_HEAP:
// the allocator is the sanitizer's own (AddressSanitizer, ThreadSanitizer,
// MemorySanitizer, HWAddressSanitizer or LeakSanitizer), not the C
// library's.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUAYSIDE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUAYSIDE_ASAN 1
#endif
#endif

#if defined(QUAYSIDE_ASAN)
#define QUAYSIDE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(leak_sanitizer)
#define QUAYSIDE_LSAN 1
#endif
#endif

#if defined(QUAYSIDE_LSAN) || defined(__SANITIZE_THREAD__)
#define QUAYSIDE_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(hwaddress_sanitizer)
#define QUAYSIDE_SANITIZER_HEAP 1
#endif
#endif
