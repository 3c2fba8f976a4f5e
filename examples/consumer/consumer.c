/* The smallest application built against an installed SDK: it checks that
 * the library it loaded speaks the header's record version, then creates an
 * instance and destroys it. tools/install-check.sh builds it both through
 * CMake's find_package and through pkg-config, with the examples' printable
 * form (../printable.h) beside its folder. */
#include <movra/movra.h>
#include <stdio.h>
#include <string.h>

#include "../printable.h"

static int fail(const char* what, movra_status status) {
  print_refusal("consumer", what, status);
  return 1;
}

int main(void) {
  printf("movra SDK %s\n", movra_sdk_version());
  /* A library of another record version would misread every structure. */
  if (movra_sdk_abi_version() != MOVRA_ABI_VERSION) {
    fprintf(stderr, "consumer: the library's ABI version is %u, the header's %u\n",
            (unsigned)movra_sdk_abi_version(), (unsigned)MOVRA_ABI_VERSION);
    return 1;
  }
  static const char config[] = "{}";
  static const char version[] = "0.0.0";
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), version, strlen(version));
  movra_sdk_handle sdk = 0;
  movra_status status = movra_sdk_create(&args, &sdk);
  if (status != MOVRA_STATUS_OK) return fail("movra_sdk_create", status);
  status = movra_sdk_destroy(&sdk);
  if (status != MOVRA_STATUS_OK) return fail("movra_sdk_destroy", status);
  printf("instance created and destroyed\n");
  return 0;
}
