// The AR1820HS camera's image-format, gain, LUT, line, timestamp, header and
// device-information stand-ins: each answers -1003 and touches nothing.
#include "Layers/SAL/B/SAL_AR1820HS_StandIns.h"

#include "Include/kvFGenTL/GenTL_codes.h"

// Generates the bodies of the handlers that answer "not implemented", one macro for each common
// signature. The name lists in the header feed these macros just as they feed its declarations, so
// both sides stay in step; the three signatures that no macro fits are written out by hand at the
// end.
#define SAL_AR1820HS_DEFINE_SETTER(name) \
  int32_t SAL_AR1820HS_##name##_StandIn(SAL_Context*, uint32_t) { return GC_ERR_NOT_IMPLEMENTED; }
#define SAL_AR1820HS_DEFINE_GETTER(name) \
  int32_t SAL_AR1820HS_##name##_StandIn(SAL_Context*, uint32_t*) { return GC_ERR_NOT_IMPLEMENTED; }
#define SAL_AR1820HS_DEFINE_TEXT_GETTER(name)                            \
  int32_t SAL_AR1820HS_##name##_StandIn(SAL_Context*, char*, size_t) { \
    return GC_ERR_NOT_IMPLEMENTED;                                      \
  }
#define SAL_AR1820HS_DEFINE_COMMAND(name) \
  int32_t SAL_AR1820HS_##name##_StandIn(SAL_Context*) { return GC_ERR_NOT_IMPLEMENTED; }

// A name added to a header list is declared there and defined here with no further edit. The
// parameters stay unnamed because no body reads them.
SAL_AR1820HS_STAND_IN_SETTERS(SAL_AR1820HS_DEFINE_SETTER)
SAL_AR1820HS_STAND_IN_GETTERS(SAL_AR1820HS_DEFINE_GETTER)
SAL_AR1820HS_STAND_IN_TEXT_GETTERS(SAL_AR1820HS_DEFINE_TEXT_GETTER)
SAL_AR1820HS_STAND_IN_COMMANDS(SAL_AR1820HS_DEFINE_COMMAND)

int32_t SAL_AR1820HS_SetGain_StandIn(SAL_Context*, float) { return GC_ERR_NOT_IMPLEMENTED; }
int32_t SAL_AR1820HS_SetDeviceUserID_StandIn(SAL_Context*, const char*, size_t) {
  return GC_ERR_NOT_IMPLEMENTED;
}
int32_t SAL_AR1820HS_GetTimestamp_StandIn(SAL_Context*, uint64_t*) {
  return GC_ERR_NOT_IMPLEMENTED;
}
