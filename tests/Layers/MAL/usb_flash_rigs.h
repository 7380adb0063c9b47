// The firmware flash of USB cameras on the kit: the NOR chip behind the
// kit's SPI relay (fakehw::UsbSpiFlash), reached three ways:
//   UsbRig(kUsb)  the maker's USB camera: relay requests through the bulk
//                 command channel (USB_SendRequest), MAL_USB back end;
//   UsbRig(kZw)   the same camera answering the ZW personality's request 23,
//                 MAL_ZW back end;
//   U3vRig        a USB3 Vision camera whose control endpoints carry the
//                 command-63 packets next to GenCP (fakehw::U3vFlashResponder),
//                 with an open device object, MAL_U3V back end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/MAL/MAL_U3V.h"
#include "Layers/MAL/MAL_USB.h"
#include "Layers/MAL/MAL_ZW.h"
#include "USB30/UsbDeviceAccess.h"
#include "USB30/ZtUsbDevice.h"
#include "tests/Layers/DAL/usb_test_camera.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/u3v_device_model.h"
#include "tests/support/fake_hw/u3v_flash_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/usb_spi_flash.h"
#include "usb3vision/U3V_Handlers.h"

namespace usbflash {

inline constexpr uint64_t kChipSize = 0x400000;  // 4 MiB
// The chip has 0x400000 / 0x1000 = 1024 of these. The ZW rig's memory info uses the same 0x1000;
// the USB and U3V rigs give 0x10000, which spans 16.
inline constexpr uint32_t kChipBlock = 0x1000;

// Deterministic bytes for images.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  // The i >> 8 term shifts each run of 256 bytes by one, so data landing 256 bytes off is noticed:
  // with seed 1, byte 0 is 17 and byte 256 is 18. The sequence repeats after 0x10000 bytes.
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>((i * 131u + seed * 17u + (i >> 8)) & 0xFF);
  return v;
}

// Holds what the rigs share: the chip, the relay in front of it and the memory context. The
// derived constructors connect the relay to their camera and fill the context, so tests can run
// the same steps over each back end.
class FlashRig {
 public:
  virtual ~FlashRig() = default;
  MAL_Context* mal() { return &mal_; }
  kvtest::NorFlash& chip() { return chip_; }
  fakehw::UsbSpiFlash& relay() { return relay_; }
  virtual const char* name() const = 0;

 protected:
  // The relay keeps the chip's address, so chip_ must stay declared before relay_.
  FlashRig() : chip_(kChipSize, kChipBlock), relay_(&chip_) {}
  kvtest::NorFlash chip_;
  fakehw::UsbSpiFlash relay_;
  MAL_Context mal_{};
};

class UsbRig : public FlashRig {
 public:
  enum class Kind { kUsb, kZw };
  // Sets the context's fields by hand and calls the fill function directly. The kind decides the
  // last memory info value and the handler set, and the two must match.
  explicit UsbRig(Kind kind) : kind_(kind) {
    fakehw::AttachSpiFlash(&camera_.responder(), &relay_);
    mal_.DAL_context = camera_.ctx();
    mal_.memory_info = {0, 0, kChipSize, kind == Kind::kZw ? 0x1000u : 0x10000u};
    if (kind == Kind::kZw) {
      MAL_ZW_Fill_Handlers(&mal_);
    } else {
      MAL_USB_Fill_Handlers(&mal_);
    }
  }
  const char* name() const override { return kind_ == Kind::kZw ? "ZW" : "USB"; }
  usbtest::UsbTestCamera& camera() { return camera_; }

 private:
  Kind kind_;
  usbtest::UsbTestCamera camera_;
};

// Passed to OpenDeviceUSB as its filter; vendor and product must both match.
inline bool AcceptU3vCamera(uint16_t vendor, uint16_t product) {
  return vendor == fakehw::U3vUsbCamera::kVendorId && product == fakehw::U3vUsbCamera::kProductId;
}

class U3vRig : public FlashRig {
 public:
  // Builds from the bus upwards: camera and responder, the opened device record, the endpoint
  // record, the DAL context, then the handlers, which are linked before they are opened.
  U3vRig() {
    camera_ = std::make_unique<fakehw::U3vUsbCamera>(&bus_, &regs_, 2, 9);
    responder_ = std::make_unique<fakehw::U3vFlashResponder>(camera_.get(), &relay_);
    // Allocated zeroed with calloc, so the destructor must release it with free and not delete.
    record_ = static_cast<ZTUSBDEVICE*>(std::calloc(1, sizeof(ZTUSBDEVICE)));
    record_->usb_handle = kZtUsbNoHandle;
    // The result is kept because the destructor may close the device only after a successful open.
    opened_ = OpenDeviceUSB(camera_->bus_address(), record_, nullptr, nullptr, nullptr, nullptr,
                            kUsbTableUsb30, AcceptU3vCamera, false);
    EXPECT_TRUE(opened_);
    // Copied after the open; earlier, the record still holds kZtUsbNoHandle.
    handle_record_.handle = record_->usb_handle;
    handle_record_.command_out_endpoint = fakehw::U3vUsbCamera::kControlOut;
    handle_record_.command_in_endpoint = fakehw::U3vUsbCamera::kControlIn;
    handle_record_.streaming_in_endpoint = fakehw::U3vUsbCamera::kStreamIn;
    dal_ = std::make_unique<DAL_Context>();
    // The DAL context points into this rig, so handle_record_ has to outlive its use.
    dal_->os_driver_handle = &handle_record_;
    handlers_ = std::make_unique<U3V_Handlers>();
    handlers_->usb_dev.Link(dal_.get());
    dal_->u3v_handlers = handlers_.get();
    EXPECT_EQ(0u, handlers_->Open());
    mal_.DAL_context = dal_.get();
    mal_.memory_info = {0, 0, kChipSize, 0x10000};
    MAL_U3V_Fill_Handlers(&mal_);
  }
  ~U3vRig() override {
    // Takes down in reverse: the DAL context first forgets the handlers, they are destroyed while
    // the device is still open, then the device is closed and its record freed.
    dal_->u3v_handlers = nullptr;
    handlers_.reset();
    if (opened_) CloseDeviceUSB(record_, nullptr, kUsbTableUsb30);
    std::free(record_);
  }
  const char* name() const override { return "U3V"; }
  fakehw::U3vFlashResponder& responder() { return *responder_; }
  fakehw::U3vDevice& regs() { return regs_; }
  fakehw::UsbDevice* device() { return camera_->usb(); }
  U3V_Handlers& handlers() { return *handlers_; }

 private:
  fakehw::UsbBus bus_;
  fakehw::U3vDevice regs_;
  std::unique_ptr<fakehw::U3vUsbCamera> camera_;
  std::unique_ptr<fakehw::U3vFlashResponder> responder_;
  ZTUSBDEVICE* record_ = nullptr;
  bool opened_ = false;
  USB_DeviceHandle handle_record_ = {};
  std::unique_ptr<DAL_Context> dal_;
  std::unique_ptr<U3V_Handlers> handlers_;
};

// The SPI transactions of a relay request log (select .. deselect, the
// bytes sent in between), without the status reads; the controller's read
// pairs appear as {0xE4 set-up bytes...} and {0xE6, count}.
struct Transaction {
  std::vector<uint8_t> sent;
  uint32_t received = 0;
  // Compares the sent bytes and the received count, so whole lists can be checked against expected
  // ones.
  bool operator==(const Transaction&) const = default;
};

// Walks the log once and collects the bytes between select and deselect in t. A transaction is
// emitted at its deselect, so one left open at the end of the log does not appear. Requests with
// other codes are skipped.
inline std::vector<Transaction> Transactions(const std::vector<fakehw::UsbSpiFlash::Request>& log,
                                             bool keep_status = false) {
  std::vector<Transaction> out;
  Transaction t;
  bool open = false;
  for (const auto& r : log) {
    switch (r.code) {
      case fakehw::UsbSpiFlash::kSelect:
        t = {};
        open = true;
        break;
      case fakehw::UsbSpiFlash::kSend:
        // Several sends within one selection are joined, so a command and its data sent separately
        // look the same as when sent together.
        t.sent.insert(t.sent.end(), r.data.begin(), r.data.end());
        break;
      case fakehw::UsbSpiFlash::kReceive:
        t.received += r.asked;
        break;
      case fakehw::UsbSpiFlash::kDeselect:
        // Drops a transaction whose sent bytes are exactly 0x05; one with further bytes stays. A
        // deselect without a select before it adds nothing.
        if (open && (keep_status || t.sent != std::vector<uint8_t>{0x05})) out.push_back(t);
        open = false;
        break;
      case fakehw::UsbSpiFlash::kReadSetup: {
        Transaction s;
        // Emitted at once as an entry of its own, without touching the transaction being collected
        // in t.
        s.sent = r.data;
        s.sent.insert(s.sent.begin(), 0xE4);
        out.push_back(s);
        break;
      }
      case fakehw::UsbSpiFlash::kReadData: {
        Transaction s;
        s.sent = {0xE6};
        // The count asked for, not the bytes that came back.
        s.received = r.asked;
        out.push_back(s);
        break;
      }
      case fakehw::UsbSpiFlash::kZwRequest: {
        Transaction s;
        s.sent = r.data;
        // One ZW request is a complete transaction, with the receive count in its value field. The
        // 0x05 filter applies here as well.
        s.received = r.value;
        if (keep_status || s.sent != std::vector<uint8_t>{0x05}) out.push_back(s);
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// Joins command bytes and payload into one expected byte list: Cmd({1, 2}, {3}) gives 1, 2, 3.
inline std::vector<uint8_t> Cmd(std::initializer_list<uint8_t> head,
                                const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> v(head);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

}  // namespace usbflash
