#pragma once

// Facts of the platform the library is built for: the platform/architecture
// pair that algorithm packages must be built for, and its path rules.
// Compare with these constants, never with literals, so the same code serves
// every backend.

#include <string_view>

namespace movra::platform {

#if defined(_WIN32)
inline constexpr std::string_view kPackagePlatform = "windows";
#elif defined(__linux__)
inline constexpr std::string_view kPackagePlatform = "linux";
#else
#error "unsupported operating system: add its package platform name here"
#endif

// Whether the operating system's own paths follow Windows rules (drive and
// UNC prefixes, both separators); the data home resolves paths by them.
#if defined(_WIN32)
inline constexpr bool kWindowsPathRules = true;
#else
inline constexpr bool kWindowsPathRules = false;
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kPackageArchitecture = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kPackageArchitecture = "aarch64";
#else
#error "unsupported architecture: add its package architecture name here"
#endif

}  // namespace movra::platform
