/* movra SDK: the C interface of the hand-motion capture glove SDK.
 *
 * Every function declared here is exported from libmovra_sdk.so and is safe
 * to call from any thread unless its comment says otherwise. No function
 * lets a C++ exception or a crash of the library cross into the caller.
 */
#ifndef MOVRA_MOVRA_H
#define MOVRA_MOVRA_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(MOVRA_BUILDING_SDK)
#    define MOVRA_API __declspec(dllexport)
#  else
#    define MOVRA_API __declspec(dllimport)
#  endif
#else
#  define MOVRA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the C interface's records. Every argument and result
 * structure begins with this value and its own size. */
#define MOVRA_ABI_VERSION 20u

/* Returns MOVRA_ABI_VERSION of the loaded library. Since ABI 20. */
MOVRA_API uint32_t movra_sdk_abi_version(void);

/* Returns the library's version as a static NUL-terminated text
 * ("major.minor.patch"). The caller must not free it. Since ABI 20. */
MOVRA_API const char *movra_sdk_version(void);

#ifdef __cplusplus
}
#endif

#endif /* MOVRA_MOVRA_H */
