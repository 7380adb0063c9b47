// Sets how many simulated cameras the camera API lists.
#pragma once

#include <cstdint>

#include "Include/kvFAPI/kvApi.h"

namespace toptest {

// With simulators listed the open measures no bandwidth (it would stream for
// seconds); the default comes back once they are gone. The device list is
// enumerated again at once: an open by index enumerates only while nothing
// was enumerated yet, so without it the list would still hold whatever an
// earlier caller enumerated (other simulated interfaces, or nothing at all).
inline int32_t SetSimulatorCount(int32_t count) {
  int32_t no_measurement = count == 0 ? 1 : 0;
  kvSetParam(nullptr, "auto_bandwidth_calculation", &no_measurement, sizeof(no_measurement),
             kvTypeInteger);
  const int32_t result =
      kvSetParam(nullptr, "cam_simulators_count", &count, sizeof(count), kvTypeInteger);
  if (result != KV_OK) return result;
  uint32_t listed = 0;
  return kvGetNumberDevices(&listed);
}

}  // namespace toptest
