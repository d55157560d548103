#pragma once
// KESTRIN_TEST_SANITIZED is 1 in a build under AddressSanitizer or ThreadSanitizer, whose shadow memory and slower
// calls change what memory and work figures a test can expect. gcc and clang announce the sanitizers differently.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRIN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRIN_TEST_SANITIZED 1
#endif
#endif
#ifndef KESTRIN_TEST_SANITIZED
#define KESTRIN_TEST_SANITIZED 0
#endif
