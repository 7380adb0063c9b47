// A USB3 Vision camera on the kit's USB bus, opened the way the USB3 Vision
// enumerator opens one: the sensor table filled with the USB3 Vision fill,
// the device-access table with the USB3 Vision back end, the USB device
// opened through the legacy device table, the context checked, and the
// sensor slot Initialize run (which opens the device object, reads the
// device description from the camera and builds the register list).
//
// Device descriptions are written with DescriptionBuilder: every register
// of a feature sits at the feature's address (minimum +4, maximum +8,
// increment +12, settable +14), as the register list keys them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/DAL_U3V/DAL_U3V.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/SAL/B/SAL_U3V.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/u3v_device_model.h"
#include "tests/support/fake_hw/u3v_flash_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "usb3vision/U3V_Handlers.h"

namespace u3vcam {

inline bool AcceptCamera(uint16_t vendor, uint16_t product) {
  return vendor == fakehw::U3vUsbCamera::kVendorId && product == fakehw::U3vUsbCamera::kProductId;
}

// The description builder is the kit's (see u3v_flash_camera.h).
using Limits = fakehw::U3vLimits;
using DescriptionBuilder = fakehw::U3vDescriptionBuilder;

class U3vCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = std::make_unique<fakehw::U3vUsbCamera>(&bus_, &regs_, 3, 5);
    // The camera serves what it holds: a request of the product it does
    // not serve fails the test.
    regs_.RefuseUnserved();
  }
  void TearDown() override {
    harness_.Close();
    for (const std::string& fault : regs_.faults()) ADD_FAILURE() << "the camera refused: " << fault;
  }

  // The stream layout for a payload of that many bytes, as the host
  // negotiates it before its first start (the camera's required payload,
  // the layout read, computed and written back by the opened camera's
  // stream).
  void NegotiateStreamLayout(uint64_t payload) {
    camera_->SetRequiredPayload(payload);
    U3V_Streaming& stream = dal_->u3v_handlers->stream;
    ASSERT_EQ(0u, stream.Get_SIRM_Info_From_Camera());
    ASSERT_EQ(0u, stream.Prepare_SIRM());
    ASSERT_EQ(0u, stream.Set_SIRM_Info_To_Camera());
  }

  // Opens the camera with the description; answers the open's result.
  int32_t Open(const std::string& description) {
    regs_.SetDeviceDescription(description);
    fakehw::CalSetup setup;
    setup.attributes = {800, 30, 3, 2, 0, 0};
    setup.fill_sal = SAL_U3V_FillSalHandlers;
    setup.fill_dal = DAL_U3V_Fill_Handlers;
    setup.fill_tal = TAL_Default_Fill_Handlers;
    setup.open_usb = true;
    setup.usb_bus_address = camera_->bus_address();
    setup.usb_filter = AcceptCamera;
    setup.producer = producer_;
    setup.before_check = [this](CAL_Context* cal) -> int32_t {
      DAL_Context& dal = cal->DAL_ctx;
      record_.handle = static_cast<libusb_device_handle*>(dal.os_driver_handle);
      record_.descriptor = camera_->usb()->descriptor;
      dal.os_driver_handle = &record_;
      dal.comm_mutex = harness_.communication_mutex();
      return 0;
    };
    setup.after_check = [](CAL_Context* cal) -> int32_t {
      return cal->SAL_ctx.handlers.Initialize(&cal->SAL_ctx);
    };
    // The enumerator's close destroys the device object; the device
    // record's event and queue lock go with it.
    setup.at_release = [](CAL_Context* cal, bool) {
      delete cal->DAL_ctx.u3v_handlers;
      cal->DAL_ctx.u3v_handlers = nullptr;
      DAL_COMMON_Device_Cleanup(cal->DAL_ctx.device_ctx);
    };
    const int32_t r = harness_.Open(setup);
    if (harness_.cal() != nullptr) {
      sal_ = &harness_.cal()->SAL_ctx;
      dal_ = &harness_.cal()->DAL_ctx;
    }
    return r;
  }

  // Commands the camera took since the mark.
  size_t Mark() const { return regs_.commands().size(); }
  std::vector<fakehw::U3vDevice::Command> Since(size_t mark) const {
    auto all = regs_.commands();
    return std::vector<fakehw::U3vDevice::Command>(all.begin() + static_cast<long>(mark),
                                                   all.end());
  }
  static constexpr uint16_t kReadMem = 0x0800;
  static constexpr uint16_t kWriteMem = 0x0802;

  fakehw::UsbBus bus_;
  fakehw::U3vDevice regs_;
  std::unique_ptr<fakehw::U3vUsbCamera> camera_;
  fakehw::CalHarness harness_;
  USB_DeviceHandle record_{};
  SAL_Context* sal_ = nullptr;
  DAL_Context* dal_ = nullptr;
  bool producer_ = false;  // start the producer's part (for the client calls)
};

}  // namespace u3vcam
