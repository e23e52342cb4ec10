/* Logging for C callers: one process-wide logger writing to standard error. */
#ifndef HALVEX_LOG_H
#define HALVEX_LOG_H

#include "halvex/export.h"

HALVEX_EXTERN_C_BEGIN

/* Installs the library's logger (filter from HALVEX_LOG, colour from
 * HALVEX_LOG_STYLE). Call once per process; a second call changes nothing.
 * Until it is called the library writes nothing to standard error. */
HALVEX_EXPORT void halvex_log_init_c(void);

HALVEX_EXTERN_C_END

#endif /* HALVEX_LOG_H */
