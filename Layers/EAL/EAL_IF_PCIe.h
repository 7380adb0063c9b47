// Enumerator of the PCIe cameras ("PCIe"): lists the device nodes of the
// camera kernel driver (or simulated PCIe cameras when the simulator count
// asks for them in its bits 4 to 7) and opens each into a CAL context built
// from the camera's row of the camera device definition table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/EAL/EAL_DeviceEnumerator.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/os_layer.h"

struct CAL_Context;
struct DAL_Context;

// What the open reads and makes besides the camera itself; tests replace
// entries to install definition rows or to count what was made. A null
// entry keeps the product's own.
struct EAL_PCIeOps {
  // Definition rows: the search covers all but the last, which is the
  // fallback row. Null: the camera device definition table.
  const CameraDeviceDefinition* rows;
  size_t row_count;
  // Fill of the scratch sensor context of the checksum and FPGA-type reads.
  SAL_FillFn scratch_sensor_fill;
  // The resource mutex of an opened camera.
  HANDLE (*create_mutex)();
  BOOL (*close_mutex)(HANDLE mutex);
};
// Installs entries (null restores the product's) and answers the previous.
const EAL_PCIeOps* EAL_IF_PCIe_SetOps(const EAL_PCIeOps* ops);

class EAL_IF_PCIe : private EAL_DeviceEnumerator {
 public:
  EAL_IF_PCIe();

  // Builds one, owned by whoever receives it as an enumerator.
  static EAL_DeviceEnumerator* Create();

  // Always 0; devices that cannot be opened or read are left out.
  [[nodiscard]] int32_t Enumerate() override;
  // handle: address of a CAL_Context pointer. kvAPI codes; the pointer is
  // set only once the context passed its check (then it stays set, also
  // when a later step failed, and the caller closes it).
  [[nodiscard]] int32_t OpenDeviceHandler(EAL_Device* device, void** handle) override;
  // handle: the CAL_Context.
  [[nodiscard]] int32_t CloseDeviceHandler(void* handle) override;

  // The steps of the open after the device is held.
  [[nodiscard]] int32_t InitializeContexts(CAL_Context* ctx, EAL_Device* device, CAL_Context** out);

  [[nodiscard]] static bool IsSimulator(const EAL_Device* device);

  // 0, or 117 when the sensor board serial's checksum is wrong (0 when that
  // is tolerated).
  [[nodiscard]] int32_t VerifyUniqueIdChecksum(EAL_Device* device, const DAL_Context* dal);
  // Model 914 is told apart by its FPGA type: 0, 38 (no row) or 118.
  [[nodiscard]] int32_t AssociateSpecialCameras(EAL_Device* device, const char* serial,
                                  const DAL_Context* dal, const CameraDeviceDefinition** row);

  // Which enumerator settings the open reads (for the tree's setters).
  using EAL_DeviceEnumerator::SetNumberOfSimulators;
  using EAL_DeviceEnumerator::SetSensorInitializationDisable;
  using EAL_DeviceEnumerator::SetTolerateInvalidSensorBoardIdChecksum;
  using EAL_DeviceEnumerator::SetTolerateFrameBufferInitError;
  using EAL_DeviceEnumerator::GetEnumeratedDevice;
  using EAL_DeviceEnumerator::GetNumberOfEnumeratedDevices;

 private:
  [[nodiscard]] int32_t ReleaseFailedOpen(CAL_Context* ctx);
};

// The driver lock of an opened node: 0, or 11 for a handle of 0.
[[nodiscard]] int32_t LockDriverForApplication_PCIE(void* driver_handle);
[[nodiscard]] int32_t UnlockDriverFromApplication_PCIE(void* driver_handle);

// The Maxim 1-Wire CRC-8 (reflected polynomial 0x8C, start 0) of the low 56
// bits of value, least significant bit first.
[[nodiscard]] uint8_t EAL_PCIe_OneWireCrc8(uint64_t value);
