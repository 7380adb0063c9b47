// Stand-in: see kv3AutoExposure_standin.h.
#include "kvApi/kv3AutoExposure_standin.h"

// Accepts the exposure, gain and white-balance calls and returns at once. The empty bodies
// dereference no pointer and write nothing to the state block, so null arguments and the order of
// calls make no difference.
void AutomaticAEAG(ZTDEVICEHANDLE*, const Kv3FrameRecord*, kv3API_State*, uint32_t,
                   uint32_t) {}

void AutomaticAEAG(ZTDEVICEHANDLE*, const Kv3ProcessRequest*, kv3API_State*, uint32_t) {}

void kv3API_AutoWhiteBalance(const Kv3ProcessRequest*, kv3API_State*, uint32_t) {}

void kv3API_AutoWhiteBalance(const Kv3FrameRecord*, kv3API_State*) {}

void kv3API_LegacyWhiteBalance(ZTDEVICEHANDLE*, const Kv3FrameRecord*, kv3API_State*) {}

void kv3API_AnalyseProcessedImage(ZTDEVICEHANDLE*, kv3API_State*, const Kv3ProcessRequest*,
                                  uint32_t) {}
