// The ext_feature_selector values: which of the rarely used switches the
// extended feature reads or writes.
#pragma once

#include <cstdint>

enum KvExtFeatureSelector : int32_t {
  kExtLostFramePeriod = 1,
  kExtLostFrameSpread = 2,
  kExtSimulatorPixelFormat = 3,
  kExtStoredValue = 4,
  kExtIntensifierVoltage = 5,
  kExtOversampling = 7,
  kExtFinalDataEnabled = 8,
  kExtFanSpeed = 9,
  kExtDithering = 10,
  kExtFanThresholdTemperature = 12,
  kExtExternalPowerVoltage = 14,
  kExtTransparentResults = 17,
  kExtTemperatureTargetMinimum = 18,
  kExtPrintCameraStatus = 19,
  kExtBufferHeaderCheck = 20,
  kExtBufferSizeAlignment = 21,
  kExtCropMsb = 22,
};
