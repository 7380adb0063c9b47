// A camera of the maker's own USB 3 family on the kit's USB device model,
// with the generic USB back end's table in a context of its own: the
// enumerator's part (device open, device record, communication mutex, the
// USB_DeviceHandle with the family's endpoints) and, on request, a thread
// that runs the USB events the way the transport's event thread does (see
// tests/support/fake_hw/usb_backend_context.h).
#pragma once

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_USB.h"
#include "tests/support/fake_hw/usb_backend_context.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace usbtest {

constexpr uint16_t kVendor = fakehw::UsbBackendContext::kVendor;
constexpr uint16_t kProduct = fakehw::UsbBackendContext::kProduct;
constexpr uint8_t kSerialIndex = 3;

class UsbTestCamera : public fakehw::UsbBackendContext {
 public:
  explicit UsbTestCamera(uint8_t address = 5) : UsbBackendContext(address) {
    device_->descriptor.iSerialNumber = kSerialIndex;
    source_ = std::make_unique<fakehw::UsbFrameSource>(&bus_, device_);
    record_.command_out_endpoint = 0x02;
    record_.command_in_endpoint = 0x82;
    record_.streaming_in_endpoint = 0x81;
    Open(sizeof(DAL_COMMON_Device), {800, 30, 3, 2, 0, 0}, DAL_USB_Fill_Handlers);
    // What every family Initialize does first.
    EXPECT_EQ(GC_ERR_SUCCESS, USB_Initialize(ctx_));
  }
  ~UsbTestCamera() {
    StopEvents();
    source_.reset();
    RevokeLeftBuffers(EventsAtRevoke::kOnlyForLeftBuffers);
    Close();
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

  fakehw::UsbDevice* device() { return device_; }
  fakehw::UsbFrameSource& source() { return *source_; }
  DAL_Handlers& h() { return ctx_->handlers; }
  USB_DeviceHandle& record() { return record_; }

 private:
  std::unique_ptr<fakehw::UsbFrameSource> source_;
};

}  // namespace usbtest
