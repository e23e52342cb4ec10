/* What the C test programs share: a failure counter, a check that reports
 * and counts without stopping (on standard output, since some programs
 * capture standard error), a millisecond sleep, and the absolute value and
 * square root a check needs (without libm: the programs link nothing but the
 * library). Include it after defining _POSIX_C_SOURCE. C99. */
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

static inline double magnitude(double x) { return x < 0 ? -x : x; }

/* Newton's iteration, plenty for the distances of a test scene. */
static inline double root(double x) {
  double r = x > 1 ? x : 1;
  int k;
  for (k = 0; k < 60; ++k) r = 0.5 * (r + x / r);
  return r;
}

#endif
