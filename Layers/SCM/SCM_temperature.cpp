/*
 * Reads one temperature through a selector that other users of the temperature layer share, so the
 * work is bracketed by saving and restoring that selector.
 */
#include "Layers/SCM/SCM_temperature.h"

#include "Layers/TAL/TAL_Context.h"
#include "platform/kv_log.h"

namespace {

// No source line is recorded for the lines of this file.
constexpr int kLineTemperature = 0;

void LogExpectedSuccess(const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SCM/SCM_temperature %s/Line:%d\n",
         function, kLineTemperature);
}

}  // namespace

int32_t SCM_ReadSensorBoardTemperature(TAL_Context* tal, float* degrees_celsius) {
  constexpr const char* kFunction = "SCM_ReadSensorBoardTemperature";
  if (tal == nullptr || degrees_celsius == nullptr) {
    KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:../Layers/SCM/SCM_temperature %s/Line:%d\n",
           tal == nullptr ? "tal" : "degrees_celsius", kFunction, kLineTemperature);
    return GC_ERR_INVALID_PARAMETER;
  }
  const TAL_Handlers& h = tal->handlers;
  // All three slots are tested before the first call, so the selector is never changed without a
  // means to put it back.
  if (h.GetDeviceTemperatureSelector == nullptr || h.SetDeviceTemperatureSelector == nullptr ||
      h.GetDeviceTemperature == nullptr) {
    KV_LOG(KV_DL_ERROR, "%s Error: the temperature layer has no sensor board temperature\n",
           kFunction);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  uint32_t saved = 0;
  int32_t result = h.GetDeviceTemperatureSelector(tal, &saved);
  // Without a saved value there would be nothing to restore, so the function stops before changing
  // the selector.
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return result;
  }
  result = h.SetDeviceTemperatureSelector(tal, TAL_SELECTOR_SENSOR_BOARD);
  float temperature = 0;
  // The reading goes into a local first, which leaves the caller's output untouched on any
  // failure.
  if (result == GC_ERR_SUCCESS) result = h.GetDeviceTemperature(tal, &temperature);
  // The saved selector goes back whatever happened in between.
  const int32_t restored = h.SetDeviceTemperatureSelector(tal, saved);
  // An earlier failure keeps priority over a failed restore; a failed restore alone still discards
  // the reading.
  if (result == GC_ERR_SUCCESS) result = restored;
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return result;
  }
  *degrees_celsius = temperature;
  return GC_ERR_SUCCESS;
}
