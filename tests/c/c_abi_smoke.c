/* A C99 program built against the installed headers and linked with
 * -lhalvex: the public header compiles as C, and the library's C functions
 * link and run. */
#include <stdio.h>

#include "halvex/halvex.h"

static int failures = 0;
static int passes = 0;

static void check(int ok, const char* what) {
  if (ok) {
    ++passes;
  } else {
    ++failures;
    fprintf(stderr, "FAILED: %s\n", what);
  }
}

int main(void) {
  /* Installing the logger twice must neither end the process nor fail. */
  halvex_log_init_c();
  halvex_log_init_c();
  check(1, "halvex_log_init_c twice");

  printf("c_abi_smoke: %d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
