// The library's version, as the build configured it.
#include "halvex/version.h"

extern "C" HALVEX_EXPORT const char* halvex_version(void) { return HALVEX_VERSION_STRING; }
