// The ZW back end's DAL context over a kit USB camera, as the USB
// enumerator opens it: the kit tests reach the camera's FPGA registers
// through the ZW back end's own register calls.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZW.h"
#include "USB30/UsbBackend.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace fakehw_kit_tests {

// The ZW back end's context over a presented kit camera, as the USB
// enumerator opens it: the device found on the bus by its serial number, its
// handle with the family's endpoints, a device record and the communication
// mutex.
class KitZwDal {
 public:
  explicit KitZwDal(const fakehw::UsbKitCamera& camera) {
    fakehw::UsbBus* bus = fakehw::UsbBus::Current();
    if (bus == nullptr) return;
    fakehw::UsbDevice* device = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(bus->lock());
      for (auto& d : bus->devices()) {
        if (!d->removed && d->strings[d->descriptor.iSerialNumber] == camera.serial()) {
          device = d.get();
        }
      }
    }
    if (device == nullptr) return;
    const UsbBackend* usb = GetUsbBackend();
    libusb_device_handle* handle = nullptr;
    if (usb->open(reinterpret_cast<libusb_device*>(device), &handle) != 0) return;
    usb->set_configuration(handle, 1);
    record_.handle = handle;
    record_.descriptor = device->descriptor;
    record_.command_out_endpoint = 0x02;
    record_.command_in_endpoint = 0x82;
    record_.streaming_in_endpoint = 0x81;
    ctx_ = static_cast<DAL_Context*>(std::calloc(1, sizeof(DAL_Context)));
    ctx_->device_ctx = static_cast<DAL_COMMON_Device*>(std::calloc(1, sizeof(DAL_COMMON_Device)));
    ctx_->os_driver_handle = &record_;
    ctx_->comm_mutex = CreateMutex(nullptr, 0, nullptr);
    ctx_->attributes.controller_type = USB_ZW_CONTROLLER;
    DAL_USB_ZW_Fill_Handlers(ctx_);
  }
  ~KitZwDal() {
    if (ctx_ == nullptr) return;
    DAL_COMMON_Device_Cleanup(ctx_->device_ctx);
    std::free(ctx_->device_ctx);
    CloseHandle(static_cast<HANDLE>(ctx_->comm_mutex));
    std::free(ctx_);
    GetUsbBackend()->close(record_.handle);
  }
  KitZwDal(const KitZwDal&) = delete;
  KitZwDal& operator=(const KitZwDal&) = delete;

  bool ready() const { return ctx_ != nullptr; }
  GC_ERROR SetReg(uint32_t reg, uint32_t value) {
    return DAL_USB_ZW_SetReg(ctx_, DAL_UNIT_CAMERA_REG, reg, value);
  }
  GC_ERROR GetReg(uint32_t reg, uint32_t* value) {
    return DAL_USB_ZW_GetReg(ctx_, DAL_UNIT_CAMERA_REG, reg, value);
  }
  // The stream information word the back end reads from FPGA register 63.
  GC_ERROR StreamInfo(uint32_t* value) {
    int32_t type = 0;
    size_t size = sizeof(*value);
    return DAL_USB_ZW_DataStreamGetInfo(ctx_, ZW_STREAM_INFO_FPGA_63, &type, value, &size);
  }

 private:
  USB_DeviceHandle record_{};
  DAL_Context* ctx_ = nullptr;
};

}  // namespace fakehw_kit_tests
