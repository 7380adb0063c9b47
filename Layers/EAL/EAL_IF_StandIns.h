// Stand-ins for the interface enumerators of PCIe, USB3 Vision and USB
// cameras until those exist: each carries its interface's name ("PCIe",
// "U3V", "USB3") so that the tree has its final shape, lists no device and
// refuses opens and closes with GC_ERR_NOT_IMPLEMENTED.
#pragma once

#include <cstdint>

#include "Layers/EAL/EAL_DeviceEnumerator.h"

class EAL_IF_InterfaceStandIn : private EAL_DeviceEnumerator {
 public:
  explicit EAL_IF_InterfaceStandIn(const char* name);

  // Builds one, owned by whoever receives it as an enumerator.
  static EAL_DeviceEnumerator* Create(const char* name);

  // Lists nothing: 0 and an empty list.
  int32_t Enumerate() override;
  int32_t OpenDeviceHandler(EAL_Device* device, void** handle) override;
  int32_t CloseDeviceHandler(void* handle) override;
};
