// A camera of the maker's own USB 3 family on the kit's USB device model,
// with the generic USB back end's table in a context of its own: the
// enumerator's part (device open, device record, communication mutex, the
// USB_DeviceHandle with the family's endpoints) and, on request, a thread
// that runs the USB events the way the transport's event thread does.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_USB.h"
#include "USB30/UsbBackend.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace usbtest {

constexpr uint16_t kVendor = 0x3A5C;
constexpr uint16_t kProduct = 0x3001;
constexpr uint8_t kSerialIndex = 3;

class UsbTestCamera {
 public:
  explicit UsbTestCamera(uint8_t address = 5) {
    device_ = bus_.Add(1, address, kVendor, kProduct, {2});
    device_->descriptor.iSerialNumber = kSerialIndex;
    device_->instant_in_timeouts = true;
    responder_ = std::make_unique<fakehw::UsbCommandResponder>(device_);
    source_ = std::make_unique<fakehw::UsbFrameSource>(&bus_, device_);
    const UsbBackend* usb = GetUsbBackend();
    libusb_device_handle* handle = nullptr;
    EXPECT_EQ(0, usb->open(reinterpret_cast<libusb_device*>(device_), &handle));
    usb->set_configuration(handle, 1);
    record_.handle = handle;
    record_.descriptor = device_->descriptor;
    record_.command_out_endpoint = 0x02;
    record_.command_in_endpoint = 0x82;
    record_.streaming_in_endpoint = 0x81;
    ctx_ = static_cast<DAL_Context*>(std::calloc(1, sizeof(DAL_Context)));
    ctx_->device_ctx = static_cast<DAL_COMMON_Device*>(std::calloc(1, sizeof(DAL_COMMON_Device)));
    ctx_->os_driver_handle = &record_;
    ctx_->comm_mutex = CreateMutex(nullptr, 0, nullptr);
    ctx_->attributes = {800, 30, 3, 2, 0, 0};
    DAL_USB_Fill_Handlers(ctx_);
    // What every family Initialize does first.
    EXPECT_EQ(GC_ERR_SUCCESS, USB_Initialize(ctx_));
  }
  ~UsbTestCamera() {
    StopEvents();
    source_.reset();
    // Whatever a test left announced is released as the common close does.
    DAL_COMMON_Device* dev = ctx_->device_ctx;
    std::vector<DAL_COMMON_Buffer*> left;
    for (DAL_BufferNode* n = dev->announced.head; n != nullptr; n = n->next) {
      left.push_back(n->buffer);
    }
    DAL_BufferList_Clear(&dev->input_queue);
    DAL_BufferList_Clear(&dev->output_queue);
    if (!left.empty()) StartEvents();
    for (DAL_COMMON_Buffer* b : left) {
      ctx_->handlers.RevokeBuffer(ctx_, b, nullptr, nullptr);
    }
    StopEvents();
    DAL_COMMON_Device_Cleanup(dev);
    std::free(dev);
    CloseHandle(static_cast<HANDLE>(ctx_->comm_mutex));
    std::free(ctx_);
    GetUsbBackend()->close(record_.handle);
  }
  UsbTestCamera(const UsbTestCamera&) = delete;
  UsbTestCamera& operator=(const UsbTestCamera&) = delete;

  // Runs the USB events on a thread of its own until StopEvents.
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

  // The streaming layout of the family Initialize: payload bytes per frame
  // and the transfer size; the frame source sends frames of that layout.
  void SetLayout(uint32_t payload_size, uint32_t transfer_size, uint32_t width = 64,
                 uint32_t height = 0) {
    ctx_->payload_size = payload_size;
    ctx_->configured_transfer_size = transfer_size;
    source_->Configure(payload_size, transfer_size, width,
                       height != 0 ? height : payload_size / width, 0x01080001u);
  }

  fakehw::UsbBus& bus() { return bus_; }
  fakehw::UsbDevice* device() { return device_; }
  fakehw::UsbCommandResponder& responder() { return *responder_; }
  fakehw::UsbFrameSource& source() { return *source_; }
  DAL_Context* ctx() { return ctx_; }
  DAL_Handlers& h() { return ctx_->handlers; }
  USB_DeviceHandle& record() { return record_; }

 private:
  fakehw::UsbBus bus_;
  fakehw::UsbDevice* device_ = nullptr;
  std::unique_ptr<fakehw::UsbCommandResponder> responder_;
  std::unique_ptr<fakehw::UsbFrameSource> source_;
  USB_DeviceHandle record_{};
  DAL_Context* ctx_ = nullptr;
  std::thread events_;
  std::atomic<bool> stop_events_{false};
};

}  // namespace usbtest
