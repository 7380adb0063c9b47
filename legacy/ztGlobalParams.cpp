// Process-wide settings (see the header).
#include "legacy/ztGlobalParams.h"

extern "C" {

int32_t kv3API_AutoBandwidthCalculation = 1;
int32_t kv3API_NewProcessChainEnable = 1;
int32_t kv3API_ResetUsbIfBootloader = 0;
int32_t kv3API_CamSensorInitDisabled = 0;
int32_t kv3API_CamEnumGoldenEnabled = 0;

}  // extern "C"
