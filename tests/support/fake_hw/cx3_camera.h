// A camera behind the CX3 bridge in a device-access context of its own, for
// tests of the bridge's back end and of its common sensor handlers: the
// kit's USB model with the CX3 personality, the enumerator's part (device
// open, a CX3 device record, the communication mutex, the device record),
// the CX3 table and Initialize; on request a thread that runs the USB events
// the way the transport's event thread does. Header-only: the test
// executable links kv_dal.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "USB30/UsbBackend.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace fakehw {

class Cx3Camera {
 public:
  explicit Cx3Camera(uint32_t sensor_type) {
    device_ = bus_.Add(1, 7, 0x3A5C, 0x3001, {2});
    device_->instant_in_timeouts = true;
    responder_ = std::make_unique<UsbCommandResponder>(device_);
    personality_ = std::make_unique<Cx3Personality>(&bus_, device_);
    personality_->Attach(responder_.get());
    personality_->SetValue(CX3_REQUEST_USB_SPEED, 2);
    const UsbBackend* usb = GetUsbBackend();
    libusb_device_handle* handle = nullptr;
    EXPECT_EQ(0, usb->open(reinterpret_cast<libusb_device*>(device_), &handle));
    usb->set_configuration(handle, 1);
    record_.handle = handle;
    record_.descriptor = device_->descriptor;
    ctx_ = static_cast<DAL_Context*>(std::calloc(1, sizeof(DAL_Context)));
    ctx_->device_ctx = static_cast<DAL_COMMON_Device*>(std::calloc(1, sizeof(USB_CX3_Device)));
    ctx_->os_driver_handle = &record_;
    ctx_->comm_mutex = CreateMutex(nullptr, 0, nullptr);
    ctx_->attributes = {900, sensor_type, 3, 5, 0, 3};
    DAL_USB_ZA_CX3_Fill_Handlers(ctx_);
    EXPECT_EQ(GC_ERR_SUCCESS, ctx_->handlers.Initialize(ctx_));
  }
  ~Cx3Camera() {
    personality_->Stop();
    DAL_COMMON_Device* dev = ctx_->device_ctx;
    std::vector<DAL_COMMON_Buffer*> left;
    for (DAL_BufferNode* n = dev->announced.head; n != nullptr; n = n->next) left.push_back(n->buffer);
    DAL_BufferList_Clear(&dev->input_queue);
    DAL_BufferList_Clear(&dev->output_queue);
    StartEvents();
    for (DAL_COMMON_Buffer* b : left) ctx_->handlers.RevokeBuffer(ctx_, b, nullptr, nullptr);
    StopEvents();
    ctx_->handlers.DeInitialize(ctx_);
    DAL_COMMON_Device_Cleanup(dev);
    std::free(dev);
    CloseHandle(static_cast<HANDLE>(ctx_->comm_mutex));
    std::free(ctx_);
    GetUsbBackend()->close(record_.handle);
  }
  Cx3Camera(const Cx3Camera&) = delete;
  Cx3Camera& operator=(const Cx3Camera&) = delete;

  void StartEvents() {
    if (events_.joinable()) return;
    stop_events_.store(false);
    events_ = std::thread([this] {
      while (!stop_events_.load()) GetUsbBackend()->handle_events(nullptr);
    });
  }
  void StopEvents() {
    stop_events_.store(true);
    if (events_.joinable()) events_.join();
  }

  DAL_Context* ctx() { return ctx_; }
  USB_CX3_Device* dev() { return USB_CX3_DeviceOf(ctx_); }
  Cx3Personality& bridge() { return *personality_; }
  UsbCommandResponder& responder() { return *responder_; }
  fakehw::UsbBus& bus() { return bus_; }
  std::vector<uint16_t> Requests() const {
    std::vector<uint16_t> out;
    for (const auto& c : responder_->commands()) out.push_back(c.request);
    return out;
  }

 private:
  fakehw::UsbBus bus_;
  fakehw::UsbDevice* device_ = nullptr;
  std::unique_ptr<UsbCommandResponder> responder_;
  std::unique_ptr<Cx3Personality> personality_;
  USB_DeviceHandle record_{};
  DAL_Context* ctx_ = nullptr;
  std::thread events_;
  std::atomic<bool> stop_events_{false};
};

}  // namespace fakehw
