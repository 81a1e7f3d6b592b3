// Context family of the C interface: last-error text and the simple queries.
#include "zu/zu.h"

#include "bundle/zu_last_error.h"

using zu::capi::CoreFamily;
using zu::capi::ErrorSlot;

extern "C" {

ZU_API const char* zu_last_error(void) { return ErrorSlot<CoreFamily>::get(); }

ZU_API int zu_host_kp_rows(void) { return kHostKpRows; }

}  // extern "C"
