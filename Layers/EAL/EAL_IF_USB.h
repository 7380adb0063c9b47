// Enumerator of the maker's own USB3 cameras ("USB3"), which speak the
// maker's bulk command protocol: lists them through the USB seam (or
// simulated USB3 cameras when the simulator count asks for them in its bits
// 8 to 11) and opens each into a CAL context whose attributes, pixel format
// and layer fills follow from the model group of the camera's model id.
#pragma once

#include <cstddef>
#include <cstdint>

#include <libusb-1.0/libusb.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/EAL/EAL_DeviceEnumerator.h"
#include "platform/os_layer.h"

struct CAL_Context;
struct USL_Context;

// The maker's USB vendor id and the product ids of these cameras.
constexpr uint16_t kEalUsbVendorId = 0x3A5C;
constexpr uint16_t kEalUsbProductIds[] = {0x3002, 0x3003, 0x3004, 0x3021};
// The device filter of this enumerator.
[[nodiscard]] bool EAL_USB_IsCameraId(uint16_t vendor_id, uint16_t product_id);

// The groups of USB camera models (EAL_USB_GROUP_NONE: refused).
enum EAL_USB_Group : uint32_t {
  EAL_USB_GROUP_NONE = 0,
  EAL_USB_GROUP_ZV = 1,
  EAL_USB_GROUP_AR1820HS = 2,
  EAL_USB_GROUP_CX3 = 3,
  EAL_USB_GROUP_ZW_MIPI = 4,
};

// One row of the model-group table (Layers/EAL/usb_model_groups.csv).
struct EAL_USB_ModelGroup {
  uint32_t model_id;
  EAL_USB_Group group;
  uint32_t sensor_type;
  uint32_t pixel_format;
};
// The row of a model id, or null for a model of no group.
const EAL_USB_ModelGroup* EAL_USB_FindModelGroup(uint32_t model_id);

// What the open makes besides the camera itself; tests replace entries to
// count what was made. A null entry keeps the product's own.
struct EAL_USBOps {
  // The resource and communication mutexes of an opened camera.
  HANDLE (*create_mutex)();
  BOOL (*close_mutex)(HANDLE mutex);
  // The user-set layer's fill.
  GC_ERROR (*usl_fill)(USL_Context* ctx);
};
// Installs entries (null restores the product's) and answers the previous.
const EAL_USBOps* EAL_IF_USB_SetOps(const EAL_USBOps* ops);

class EAL_IF_USB : private EAL_DeviceEnumerator {
 public:
  EAL_IF_USB();

  // Builds one, owned by whoever receives it as an enumerator.
  static EAL_DeviceEnumerator* Create();

  // 0; -1009 when the USB back end lacks a serial-number handler.
  [[nodiscard]] int32_t Enumerate() override;
  // handle: address of a CAL_Context pointer. GenTL codes for argument and
  // layer errors, 1, 15 and 57 for driver-level failures; the pointer is set
  // only once the context passed its check.
  [[nodiscard]] int32_t OpenDeviceHandler(EAL_Device* device, void** handle) override;
  // handle: the CAL_Context.
  [[nodiscard]] int32_t CloseDeviceHandler(void* handle) override;

  // The steps of the open after the device is held.
  [[nodiscard]] int32_t InitializeContexts(CAL_Context* ctx, EAL_Device* device, CAL_Context** out);

  [[nodiscard]] static bool IsSimulator(const EAL_Device* device);

  using EAL_DeviceEnumerator::SetNumberOfSimulators;
  using EAL_DeviceEnumerator::SetSensorInitializationDisable;
  using EAL_DeviceEnumerator::GetEnumeratedDevice;
  using EAL_DeviceEnumerator::GetNumberOfEnumeratedDevices;

 private:
  void ReleaseFailedOpen(CAL_Context* ctx);
};

// The memory and file layers of a ZW MIPI camera: the firmware flash behind
// the ZW back end, its fixed partitions, file system and universal access.
[[nodiscard]] int32_t ZW_MAL_FAL_Initialize(CAL_Context* ctx);

// 0, or -1009 for a null handle.
[[nodiscard]] int32_t LockDriverForApplication_USB(libusb_device_handle* handle);
[[nodiscard]] int32_t UnlockDriverFromApplication_USB(libusb_device_handle* handle);
