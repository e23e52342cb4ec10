/* What the C test programs share: a failure counter, a check that reports
 * and counts without stopping (on standard output, since some programs
 * capture standard error), and a millisecond sleep. Include it after
 * defining _POSIX_C_SOURCE. C99. */
#ifndef HALVEX_TESTS_C_CHECK_H
#define HALVEX_TESTS_C_CHECK_H

#include <stdio.h>
#include <time.h>

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stdout, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static inline void sleep_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

#endif
