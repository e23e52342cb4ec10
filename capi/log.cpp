// C entry point of the logger.
#include "halvex/log.h"

#include "capi/entry_point.h"
#include "log/log.h"

extern "C" void halvex_log_init_c(void) {
  // A second call is ignored: the first configuration stays in force.
  halvex::capi::fenced([] { (void)halvex::log::init(); });
}
