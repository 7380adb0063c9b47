// Enumerator of the generic simulated cameras ("CALSim"): lists as many as
// the low four bits of the simulator count ask for and opens each into its
// own CAL context over a Cam_Simulator and the simulated flash.
#pragma once

#include <cstdint>

#include "Layers/EAL/EAL_DeviceEnumerator.h"

class EAL_IF_Simulator : private EAL_DeviceEnumerator {
 public:
  EAL_IF_Simulator();

  // Builds one, owned by whoever receives it as an enumerator.
  static EAL_DeviceEnumerator* Create();

  [[nodiscard]] int32_t Enumerate() override;
  // handle: address of a CAL_Context pointer, set only on success.
  [[nodiscard]] int32_t OpenDeviceHandler(EAL_Device* device, void** handle) override;
  // handle: the CAL_Context.
  [[nodiscard]] int32_t CloseDeviceHandler(void* handle) override;
};

// Model id, sensor type and interface type of every generic simulated
// camera.
constexpr uint32_t kSimulatorModelId = 142;
constexpr uint32_t kSimulatorSensorType = 6;
constexpr uint32_t kSimulatorDigitalLinesType = 2;
constexpr uint32_t kSimulatorInterfaceType = 4;
