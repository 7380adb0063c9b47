// The root enumerator "VFAPI": the top of the enumerator tree, over
// "FGenTL" and "V3API". Its open turns a GenTL-style producer handle into a
// camera API handle (a top context with its device object) and its close
// undoes that. One root exists per process, built before main.
#pragma once

#include <cstdint>

#include "API/kvFAPI/interfaces/01_top/kvfapi_GlobalParams.h"
#include "Layers/EAL/EAL_DeviceEnumerator.h"

class EAL_IF_kvFAPI_Top : public EAL_DeviceEnumerator {
 public:
  // With the product's sub-enumerators: EAL_IF_FGenTL and EAL_IF_kv3API.
  EAL_IF_kvFAPI_Top();
  // With given sub-enumerators ("FGenTL" first, then "V3API"), owned from
  // now on. For tests.
  EAL_IF_kvFAPI_Top(EAL_DeviceEnumerator* fgentl, EAL_DeviceEnumerator* v3api);

  [[nodiscard]] int32_t Enumerate() override;
  [[nodiscard]] int32_t OpenDeviceHandler(EAL_Device* device, void** handle) override;
  [[nodiscard]] int32_t CloseDeviceHandler(void* handle) override;

  // The step after the sub-enumerator's open: the kvAPI handle replaces the
  // producer handle in *handle.
  [[nodiscard]] int32_t InitializeDevice(EAL_Device* device, void** handle,
                           EAL_DeviceEnumerator* sub_enumerator);

  EAL_DeviceEnumerator* SubEnumerator(int32_t index) const {
    return index >= 0 && index < _sub_enumerators_count
               ? _sub_enumerators[index]
               : nullptr;
  }
  // Where the global parameters that belong to the root go.
  kvFAPI_GlobalTargets GlobalTargets();

  bool _auto_bandwidth_calculation = true;
  int32_t _proc_num_threads = 0;
};

// The default processing thread count for a number of online processors
// as the system reports it (negative on failure): the number taken as
// unsigned, at most 8.
[[nodiscard]] int32_t EAL_ProcThreadsFromOnline(long online);

// The process's root, built before main by the library's start-up (or on
// first use).
EAL_IF_kvFAPI_Top* EAL_GetRootEnumerator();
