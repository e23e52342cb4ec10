/* A C99 program built against the installed headers and linked with
 * -lhalvex: the public header compiles as C, and the library's C functions
 * link and run. */
#define _POSIX_C_SOURCE 200809L
#include <string.h>

#include "check.h"
#include "halvex/halvex.h"

int main(void) {
  /* Installing the logger twice must neither end the process nor fail. */
  halvex_log_init_c();
  halvex_log_init_c();

  /* The library linked is the one these headers describe. */
  const char* version = halvex_version();
  CHECK(version != NULL);
  CHECK(version != NULL && strcmp(version, HALVEX_VERSION_STRING) == 0);

  printf("c_abi_smoke: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
