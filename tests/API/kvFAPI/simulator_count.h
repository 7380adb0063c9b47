// Sets how many simulated cameras the camera API lists.
#pragma once

#include <cstdint>

#include "Include/kvFAPI/kvApi.h"

namespace toptest {

// With simulators listed the open measures no bandwidth (it would stream for
// seconds); the default comes back once they are gone.
inline int32_t SetSimulatorCount(int32_t count) {
  int32_t no_measurement = count == 0 ? 1 : 0;
  kvSetParam(nullptr, "auto_bandwidth_calculation", &no_measurement, sizeof(no_measurement),
             kvTypeInteger);
  return kvSetParam(nullptr, "cam_simulators_count", &count, sizeof(count), kvTypeInteger);
}

}  // namespace toptest
