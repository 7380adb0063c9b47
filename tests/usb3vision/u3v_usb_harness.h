// A USB3 Vision camera on the kit's USB bus, reached the way the back end
// reaches it: the device opened with OpenDeviceUSB (so that the shared USB
// event thread runs the completions), a DAL_Context whose os_driver_handle
// record holds the libusb handle, an HA_USB_Device linked to it, a GenCP
// context whose send and receive are the device's bulk transfers on the
// control endpoints, and a register list with the bootstrap registers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "Layers/DAL/DAL_Context.h"
#include "USB30/UsbDeviceAccess.h"
#include "USB30/ZtUsbDevice.h"
#include "tests/support/fake_hw/u3v_device_model.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "usb3vision/HA_USB_Device.h"
#include "usb3vision/U3V_ConsumerRegisterList.h"
#include "usb3vision/U3V_GenCP.h"

namespace u3vtest {

inline bool AcceptU3vCamera(uint16_t vendor, uint16_t product) {
  return vendor == fakehw::U3vUsbCamera::kVendorId && product == fakehw::U3vUsbCamera::kProductId;
}

// Waits (real time, generous) until the condition holds.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class UsbCameraHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = std::make_unique<fakehw::U3vUsbCamera>(&bus_, &regs_, 2, 7);
    record_ = static_cast<ZTUSBDEVICE*>(std::calloc(1, sizeof(ZTUSBDEVICE)));
    record_->usb_handle = kZtUsbNoHandle;
    ASSERT_TRUE(OpenDeviceUSB(camera_->bus_address(), record_, nullptr, nullptr, nullptr,
                              nullptr, kUsbTableUsb30, AcceptU3vCamera, false));
    ASSERT_TRUE(UsbEventThreadRunning());
    handle_record_.handle = record_->usb_handle;
    handle_record_.command_out_endpoint = fakehw::U3vUsbCamera::kControlOut;
    handle_record_.command_in_endpoint = fakehw::U3vUsbCamera::kControlIn;
    handle_record_.streaming_in_endpoint = fakehw::U3vUsbCamera::kStreamIn;
    dal_ = std::make_unique<DAL_Context>();
    dal_->os_driver_handle = &handle_record_;
    usb_.Link(dal_.get());
    ASSERT_TRUE(GenCP_InitConsumerContext(&gencp_, SendFn, ReceiveFn, this));
    registers_.SetContext(&gencp_);
  }

  void TearDown() override {
    GenCP_DestroyContext(&gencp_);
    CloseDeviceUSB(record_, nullptr, kUsbTableUsb30);
    std::free(record_);
    EXPECT_FALSE(UsbEventThreadRunning());
    EXPECT_EQ(0u, bus_.pending_transfers()) << "a transfer was left queued";
  }

  // The bootstrap registers, read from the camera.
  void AddBootstrapRegisters() { ASSERT_EQ(0u, registers_.AddAll_Registers()); }

  fakehw::UsbDevice* device() { return camera_->usb(); }

  fakehw::UsbBus bus_;
  fakehw::U3vDevice regs_;
  std::unique_ptr<fakehw::U3vUsbCamera> camera_;
  ZTUSBDEVICE* record_ = nullptr;
  USB_DeviceHandle handle_record_ = {};
  std::unique_ptr<DAL_Context> dal_;
  HA_USB_Device usb_;
  u3v_gencp_ctx gencp_ = {};
  U3V_ConsumerRegisterList registers_;

 private:
  static uint32_t SendFn(u3v_gencp_ctx* ctx, const u3v_data8* bytes, uint32_t count) {
    auto* self = static_cast<UsbCameraHarness*>(ctx->owner);
    return self->usb_.Data_Write_Bulk(fakehw::U3vUsbCamera::kControlOut, bytes, count) == 0
               ? count
               : 0;
  }
  static uint32_t ReceiveFn(u3v_gencp_ctx* ctx, u3v_data8* buffer, uint32_t capacity,
                            uint32_t timeout_ms) {
    auto* self = static_cast<UsbCameraHarness*>(ctx->owner);
    uint32_t received = 0;
    if (self->usb_.Data_Read_Bulk(fakehw::U3vUsbCamera::kControlIn, buffer, capacity, timeout_ms,
                                  &received) != 0) {
      return 0;
    }
    return received;
  }
};

}  // namespace u3vtest
