// The ZV USB family's line, debounce and device-information stand-ins: each
// answers -1003 and touches nothing.
#include "Layers/SAL/B/SAL_USB_ZV_LineStandIns.h"

#include "Include/kvFGenTL/GenTL_codes.h"

namespace {

// Gives the line, debounce and device-information features a callable handler that does no work:
// each one hands its arguments to this variadic template, which drops them and returns
// GC_ERR_NOT_IMPLEMENTED. Two macros build the handlers, one forming a name and signature, the
// other using it to produce the six debounce handlers of an edge. Neither the context nor any
// pointer is read, so a null argument gets the same answer as a valid one. Output buffers and
// values stay as the caller left them, so the return code has to be checked before they are used.
template <typename... Arguments>
int32_t NotImplemented(SAL_Context*, Arguments...) {
  return GC_ERR_NOT_IMPLEMENTED;
}

}  // namespace

// Pastes the feature name between the family prefix and the _StandIn suffix and supplies the ctx
// parameter that the bodies below refer to. __VA_OPT__ drops the comma when no further parameters
// follow, so DeviceReset becomes SAL_USB_ZV_DeviceReset_StandIn(SAL_Context* ctx). The result must
// match the header's declaration exactly, or it defines an unrelated overload.
#define SAL_USB_ZV_STAND_IN(name, ...) \
  int32_t SAL_USB_ZV_##name##_StandIn(SAL_Context* ctx __VA_OPT__(, ) __VA_ARGS__)

// The buffer gets no terminator either, so a caller must not print it after this answer.
SAL_USB_ZV_STAND_IN(GetDeviceFirmwareVersion, char* b, size_t n) { return NotImplemented(ctx, b, n); }
SAL_USB_ZV_STAND_IN(GetDeviceID, char* b, size_t n) { return NotImplemented(ctx, b, n); }
SAL_USB_ZV_STAND_IN(SetDeviceUserID, const char* t, size_t n) { return NotImplemented(ctx, t, n); }
SAL_USB_ZV_STAND_IN(GetDeviceUserID, char* b, size_t n) { return NotImplemented(ctx, b, n); }
SAL_USB_ZV_STAND_IN(DeviceReset) { return NotImplemented(ctx); }
SAL_USB_ZV_STAND_IN(GetDeviceVersion, char* b, size_t n) { return NotImplemented(ctx, b, n); }
SAL_USB_ZV_STAND_IN(SetDeviceFirmwareVersionSelector, uint32_t v) { return NotImplemented(ctx, v); }
SAL_USB_ZV_STAND_IN(SetProbeSelector, uint32_t v) { return NotImplemented(ctx, v); }
SAL_USB_ZV_STAND_IN(GetProbeValue, float* v) { return NotImplemented(ctx, v); }
SAL_USB_ZV_STAND_IN(IncrementDeviceModeID) { return NotImplemented(ctx); }

SAL_USB_ZV_STAND_IN(SetLineSelector, uint32_t v) { return NotImplemented(ctx, v); }
SAL_USB_ZV_STAND_IN(SetLineMode, uint32_t v) { return NotImplemented(ctx, v); }
SAL_USB_ZV_STAND_IN(IsLineMode_Settable, uint32_t v) { return NotImplemented(ctx, v); }
SAL_USB_ZV_STAND_IN(GetLineMode, uint32_t* v) { return NotImplemented(ctx, v); }
SAL_USB_ZV_STAND_IN(SetLineInverter, uint32_t v) { return NotImplemented(ctx, v); }
SAL_USB_ZV_STAND_IN(GetLineInverter, uint32_t* v) { return NotImplemented(ctx, v); }
SAL_USB_ZV_STAND_IN(GetLineStatus, uint32_t* v) { return NotImplemented(ctx, v); }
SAL_USB_ZV_STAND_IN(SetLineSource, uint32_t v) { return NotImplemented(ctx, v); }
SAL_USB_ZV_STAND_IN(GetLineSource, uint32_t* v) { return NotImplemented(ctx, v); }
SAL_USB_ZV_STAND_IN(GetLineFormat, uint32_t* v) { return NotImplemented(ctx, v); }

// The six debounce handlers of one edge.
#define SAL_USB_ZV_DEBOUNCE_STAND_INS(E)                                                       \
  SAL_USB_ZV_STAND_IN(SetLineDebounceTime##E, uint32_t v) { return NotImplemented(ctx, v); }  \
  SAL_USB_ZV_STAND_IN(IsLineDebounceTime##E##_Settable, uint32_t v) {                          \
    return NotImplemented(ctx, v);                                                             \
  }                                                                                            \
  SAL_USB_ZV_STAND_IN(GetLineDebounceTime##E, uint32_t* v) { return NotImplemented(ctx, v); } \
  SAL_USB_ZV_STAND_IN(GetLineDebounceTime##E##_Min, uint32_t* v) {                             \
    return NotImplemented(ctx, v);                                                             \
  }                                                                                            \
  SAL_USB_ZV_STAND_IN(GetLineDebounceTime##E##_Max, uint32_t* v) {                             \
    return NotImplemented(ctx, v);                                                             \
  }                                                                                            \
  SAL_USB_ZV_STAND_IN(GetLineDebounceTime##E##_Inc, uint32_t* v) {                             \
    return NotImplemented(ctx, v);                                                             \
  }

// The edge name is pasted into the middle of each name, as in
// IsLineDebounceTimeRisingEdge_Settable_StandIn, so it must be spelled as in the header.
SAL_USB_ZV_DEBOUNCE_STAND_INS(RisingEdge)
SAL_USB_ZV_DEBOUNCE_STAND_INS(FallingEdge)

#undef SAL_USB_ZV_DEBOUNCE_STAND_INS
#undef SAL_USB_ZV_STAND_IN
