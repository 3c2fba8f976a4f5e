// Exports that report constants: no instance, no boundary, no failure.
#include "movra/movra.h"

extern "C" {

MOVRA_API uint32_t movra_sdk_abi_version(void) { return MOVRA_ABI_VERSION; }

MOVRA_API const char *movra_sdk_version(void) { return "0.0.0"; }

}
