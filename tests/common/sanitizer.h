// Whether the test binary runs under AddressSanitizer, whose quarantine holds freed memory back
// on purpose: resident-size checks mean nothing there and skip themselves with a message.
#pragma once

namespace zu::testcommon {

constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace zu::testcommon
