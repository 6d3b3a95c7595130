/* bare: a library that is only the start of an app. It reports the right ABI version but
 * exports none of the other required entry points, so the host must refuse to load it. */
#include "talvik/app.h"

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }
