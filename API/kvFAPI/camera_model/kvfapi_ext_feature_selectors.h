// The ext_feature_selector values: which of the rarely used switches the
// extended feature reads or writes; and the helpers its get side (the
// counters module) and its set side share.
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

struct KvApiToGentlParamModel;
class Cam_Simulator;

// A float or double truncated toward zero into 32 unsigned bits; a
// negative value keeps its two's complement bits, NaN gives 0.
[[nodiscard]] uint32_t KvExtFeatureTruncate(double value);

// The simulated camera behind the producer handle; 11 with the failed
// check's message (operation, and context_line without a producer handle
// or simulator_line without a simulator) when either is missing.
[[nodiscard]] int32_t KvExtFeatureFindSimulator(KvApiToGentlParamModel* model, const char* operation,
                                  int context_line, int simulator_line,
                                  Cam_Simulator** simulator);
