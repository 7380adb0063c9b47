// A device on the kit's USB model in a device-access context of its own, for
// tests that call a USB back end's table directly: the device with its
// command responder, the enumerator's part of the open (device handle,
// USB_DeviceHandle record, device record, communication mutex, the back
// end's table) and its close, and on request a thread that runs the USB
// events the way the transport's event thread does. The cameras built on it
// add their personality or frame source and the back end's Initialize.
// Header-only: the test executable links kv_dal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

namespace fakehw {

class UsbBackendContext {
 public:
  static constexpr uint16_t kVendor = 0x3A5C;
  static constexpr uint16_t kProduct = 0x3001;

  UsbBackendContext(const UsbBackendContext&) = delete;
  UsbBackendContext& operator=(const UsbBackendContext&) = delete;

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

  DAL_Context* ctx() { return ctx_; }
  UsbBus& bus() { return bus_; }
  UsbCommandResponder& responder() { return *responder_; }

 protected:
  // Whether the USB events run while the buffers a test left are revoked
  // also when it left none.
  enum class EventsAtRevoke { kOnlyForLeftBuffers, kAlways };

  // Plugs the maker's device at 1:address with its command responder; IN
  // transfers without data end at once.
  explicit UsbBackendContext(uint8_t address) {
    device_ = bus_.Add(1, address, kVendor, kProduct, {2});
    device_->instant_in_timeouts = true;
    responder_ = std::make_unique<UsbCommandResponder>(device_);
  }
  ~UsbBackendContext() = default;

  // The enumerator's open: the device handle in configuration 1, the
  // USB_DeviceHandle record over it (its endpoints as the caller set them),
  // a zeroed context with a device record of device_record_size bytes, the
  // communication mutex, the attributes and the back end's table.
  void Open(size_t device_record_size, const DAL_CameraAttributes& attributes,
            void (*fill_handlers)(DAL_Context*)) {
    const UsbBackend* usb = GetUsbBackend();
    libusb_device_handle* handle = nullptr;
    EXPECT_EQ(0, usb->open(reinterpret_cast<libusb_device*>(device_), &handle));
    usb->set_configuration(handle, 1);
    record_.handle = handle;
    record_.descriptor = device_->descriptor;
    ctx_ = static_cast<DAL_Context*>(std::calloc(1, sizeof(DAL_Context)));
    ctx_->device_ctx = static_cast<DAL_COMMON_Device*>(std::calloc(1, device_record_size));
    ctx_->os_driver_handle = &record_;
    ctx_->comm_mutex = CreateMutex(nullptr, 0, nullptr);
    ctx_->attributes = attributes;
    fill_handlers(ctx_);
  }

  // Whatever a test left announced is released as the common close does:
  // the queues are emptied and each buffer revoked while the USB events run
  // (its cancelled transfers complete there).
  void RevokeLeftBuffers(EventsAtRevoke events) {
    DAL_COMMON_Device* dev = ctx_->device_ctx;
    std::vector<DAL_COMMON_Buffer*> left;
    for (DAL_BufferNode* n = dev->announced.head; n != nullptr; n = n->next) {
      left.push_back(n->buffer);
    }
    DAL_BufferList_Clear(&dev->input_queue);
    DAL_BufferList_Clear(&dev->output_queue);
    if (events == EventsAtRevoke::kAlways || !left.empty()) StartEvents();
    for (DAL_COMMON_Buffer* b : left) {
      ctx_->handlers.RevokeBuffer(ctx_, b, nullptr, nullptr);
    }
    StopEvents();
  }

  // The enumerator's close: the device record, the mutex, the context and
  // the device handle go.
  void Close() {
    DAL_COMMON_Device* dev = ctx_->device_ctx;
    DAL_COMMON_Device_Cleanup(dev);
    std::free(dev);
    CloseHandle(static_cast<HANDLE>(ctx_->comm_mutex));
    std::free(ctx_);
    ctx_ = nullptr;
    GetUsbBackend()->close(record_.handle);
  }

  UsbBus bus_;
  UsbDevice* device_ = nullptr;
  std::unique_ptr<UsbCommandResponder> responder_;
  USB_DeviceHandle record_{};
  DAL_Context* ctx_ = nullptr;

 private:
  std::thread events_;
  std::atomic<bool> stop_events_{false};
};

}  // namespace fakehw
