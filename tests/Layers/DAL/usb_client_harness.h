// The client side shared by the USB camera harness tests: a camera of the
// kit's USB model built in the kit's CAL harness, its buffers, its event and
// the GenTL-style port; each test file adds its camera's personality and Build.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace usbtest {

template <uint32_t kPayloadBytes>
class UsbClientHarness : public ::testing::Test {
 protected:
  void TearDown() override {
    source_->Stop();
    if (h_ != nullptr) {
      FGTL_DSStopAcquisition(h_, 0);
      FGTL_FlushQueue(h_, ACQ_QUEUE_ALL_DISCARD);
      for (BUFFER_HANDLE b : buffers_) FGTL_RevokeBuffer(h_, b, nullptr, nullptr);
      FGTL_UnregisterEvent(h_, 1);
      dal_->handlers.DataStreamClose(dal_);
    }
    harness_.Close();
  }

  // Opens the camera at bus << 8 | address in the kit's CAL harness with the
  // given back end: the USB device record, the communication mutex and the
  // back end's Initialize, whose result `prepare` gets to set what the sensor
  // handlers would (and answers for the check); then the common cross-layer
  // set, the data stream and the new-buffer event.
  void OpenCamera(const DAL_CameraAttributes& attributes, void (*fill_dal)(DAL_Context*),
                  uint16_t bus_address, std::function<int32_t(DAL_Context&, int32_t)> prepare) {
    fakehw::CalSetup setup = UsbSetup(attributes, fill_dal, bus_address);
    setup.before_check = [this, prepare](CAL_Context* cal) -> int32_t {
      DAL_Context& dal = cal->DAL_ctx;
      AttachDeviceRecord(dal);
      return prepare(dal, dal.handlers.Initialize(&dal));
    };
    setup.after_check = [](CAL_Context* cal) -> int32_t {
      CHF_Common_Fill_Handlers(&cal->CHF_ctx);
      return GC_ERR_SUCCESS;
    };
    OpenWithStream(setup);
  }

  // The USB enumerator's part of an open at bus << 8 | address with the
  // given back end; at close the device record's event and queue lock go.
  static fakehw::CalSetup UsbSetup(const DAL_CameraAttributes& attributes,
                                   void (*fill_dal)(DAL_Context*), uint16_t bus_address) {
    fakehw::CalSetup setup;
    setup.attributes = attributes;
    setup.fill_sal = SAL_Default_Fill_Handlers;
    setup.fill_dal = fill_dal;
    setup.fill_tal = TAL_Default_Fill_Handlers;
    setup.open_usb = true;
    setup.usb_bus_address = bus_address;
    setup.at_release = [](CAL_Context* cal, bool) {
      DAL_COMMON_Device_Cleanup(cal->DAL_ctx.device_ctx);
    };
    return setup;
  }

  // What the device open hands the back end: the USB device record over the
  // opened handle, and the communication mutex.
  void AttachDeviceRecord(DAL_Context& dal) {
    record_.handle = static_cast<libusb_device_handle*>(dal.os_driver_handle);
    record_.descriptor = device_->descriptor;
    dal.os_driver_handle = &record_;
    dal.comm_mutex = harness_.communication_mutex();
  }

  // Opens the camera in the harness, then its data stream and the new-buffer
  // event.
  void OpenWithStream(const fakehw::CalSetup& setup) {
    ASSERT_EQ(GC_ERR_SUCCESS, harness_.Open(setup)) << static_cast<int>(harness_.failed_step());
    h_ = harness_.handle();
    dal_ = &harness_.cal()->DAL_ctx;
    DS_HANDLE stream = nullptr;
    ASSERT_EQ(GC_ERR_SUCCESS, dal_->handlers.DevOpenDataStream(dal_, "Stream0", &stream));
    ASSERT_EQ(GC_ERR_SUCCESS, FGTL_RegisterEvent(h_, 1, &event_));
  }

  int32_t Write(uint64_t address, uint32_t value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }
  uint32_t Read(uint64_t address) {
    uint32_t value = 0;
    size_t size = sizeof(value);
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_ReadPort(h_, address, &value, &size)) << std::hex << address;
    return value;
  }
  void AnnounceAndQueue(int count) {
    for (int i = 0; i < count; ++i) {
      memory_.push_back(std::make_unique<uint8_t[]>(kPayloadBytes));
      BUFFER_HANDLE b = nullptr;
      ASSERT_EQ(GC_ERR_SUCCESS,
                FGTL_AnnounceBuffer(h_, memory_.back().get(), kPayloadBytes, nullptr, &b));
      buffers_.push_back(b);
      ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));
    }
  }
  template <typename T>
  T BufferInfo(BUFFER_HANDLE b, uint32_t id) {
    T value{};
    int32_t type = 0;
    size_t size = sizeof(T);
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_GetBufferInfo(h_, b, id, &type, &value, &size)) << id;
    return value;
  }
  BUFFER_HANDLE Next(uint64_t timeout_ms, int32_t* result = nullptr) {
    uint8_t data[16] = {};
    size_t size = sizeof(data);
    const int32_t r = FGTL_EventGetData(event_, data, &size, timeout_ms);
    if (result != nullptr) *result = r;
    if (r != GC_ERR_SUCCESS) return nullptr;
    BUFFER_HANDLE b = nullptr;
    std::memcpy(&b, data, sizeof(b));
    return b;
  }

  // Before the harness: the harness's close releases transfers into it.
  std::vector<std::unique_ptr<uint8_t[]>> memory_;
  fakehw::UsbBus bus_;
  fakehw::UsbDevice* device_ = nullptr;
  std::unique_ptr<fakehw::UsbCommandResponder> responder_;
  std::unique_ptr<fakehw::UsbFrameSource> source_;
  USB_DeviceHandle record_{};
  fakehw::CalHarness harness_;
  fgentl_context_t* h_ = nullptr;
  DAL_Context* dal_ = nullptr;
  EVENT_HANDLE event_ = nullptr;
  std::vector<BUFFER_HANDLE> buffers_;
};

}  // namespace usbtest
