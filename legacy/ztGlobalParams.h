// Process-wide settings of the legacy library and the third-generation API,
// set through the global parameters of the camera API (a null handle). The
// processing-thread count is ztProcessingThreadCount (ztContextObjects.h).
#pragma once

#include <cstdint>

extern "C" {

extern int32_t kv3API_AutoBandwidthCalculation;  // 1 at start
extern int32_t kv3API_NewProcessChainEnable;     // 1 at start
extern int32_t kv3API_ResetUsbIfBootloader;      // 0 at start
extern int32_t kv3API_CamSensorInitDisabled;     // 0 at start
extern int32_t kv3API_CamEnumGoldenEnabled;      // 0 at start

}  // extern "C"
