// A USB camera of the maker's own protocol on the kit's USB model, built in
// the kit's CAL harness the way the USB enumerator builds one: the device
// access table of its family (ZV: the microcontroller behind request 145 and
// the FPGA registers; AR1820HS: its FPGA and I2C devices; CX3: the bridge's
// requests and the sensor's I2C registers), the cross-layer set of the USB
// cameras and the temperature set the test names, reached through the
// client calls FGTL_WritePort and FGTL_ReadPort.
//
// The sensor layer is the default table with the slots these tests need: a
// Width that is stored, the payload (width x height x 2) and the sensor
// registers. The frame-rate and offset operations of the sensor files are
// recorded through the cross-layer set's seam. The CX3 cameras get the
// common cross-layer set after the USB set, as the enumerator gives it.
// Open runs what the enumerator runs after the fills (the temperature and
// cross-layer Initialize, their results kept for the tests); Close runs the temperature Deinitialize as the enumerator's
// close does, then closes the harness.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/CHF/CHF_USB.h"
#include "Layers/CHF/CHF_USB_SensorOps.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZA_AR1820HS.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/TAL/TAL_Default.h"
#include "platform/kv_log.h"
#include "tests/support/fake_hw/ar1820hs_personality.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace usbkit {

enum class Family { kZv, kAr1820hs, kCx3 };

constexpr uint32_t kWidth = 256;
constexpr uint32_t kHeight = 128;
constexpr uint32_t kMono16 = 0x01100007;
// The CX3 sensor on the bridge's I2C bus.
constexpr uint8_t kCx3Sensor = 0x10;

// What the sensor files' operations were asked.
struct SensorCalls {
  std::vector<float> fps;         // SAL_USB_ZV_GPE_SetFPS
  std::vector<float> pll_fps;     // SAL_AR1820HS_CalculateAndSetSensorPLL
  GC_ERROR answer = GC_ERR_SUCCESS;
  int32_t offset_x = 0, offset_y = 0;
  std::vector<std::string> offsets;  // which offset operation answered
};
inline SensorCalls* g_calls = nullptr;

inline GC_ERROR RecordFps(SAL_Context*, float fps) {
  g_calls->fps.push_back(fps);
  return g_calls->answer;
}
inline GC_ERROR RecordPll(SAL_Context*, float fps) {
  g_calls->pll_fps.push_back(fps);
  return g_calls->answer;
}
inline GC_ERROR Offsets(const char* who, int32_t* x, int32_t* y) {
  g_calls->offsets.emplace_back(who);
  *x = g_calls->offset_x;
  *y = g_calls->offset_y;
  return g_calls->answer;
}
inline GC_ERROR Zv150Offsets(SAL_Context*, int32_t* x, int32_t* y) { return Offsets("ZV150", x, y); }
inline GC_ERROR Ar1820hsOffsets(SAL_Context*, int32_t* x, int32_t* y) {
  return Offsets("AR1820HS", x, y);
}
inline GC_ERROR GpeOffsets(SAL_Context*, int32_t* x, int32_t* y) { return Offsets("GPE", x, y); }
inline const CHF_USB_SensorOps kRecordingOps = {RecordFps, RecordPll, Zv150Offsets,
                                                Ar1820hsOffsets, GpeOffsets};

// ---- the kit's sensor slots ----

inline GC_ERROR KitSucceed(SAL_Context*) { return GC_ERR_SUCCESS; }
inline GC_ERROR KitSetWidth(SAL_Context* sal, uint32_t v) {
  sal->definition.Width.value = v;
  return GC_ERR_SUCCESS;
}
inline GC_ERROR KitPayload(SAL_Context* sal, uint32_t* v) {
  *v = sal->definition.Width.value * sal->definition.Height.value * 2;
  return GC_ERR_SUCCESS;
}
inline GC_ERROR KitGetWidth(SAL_Context* sal, uint32_t* v) {
  *v = sal->definition.Width.value;
  return GC_ERR_SUCCESS;
}
inline void KitSensorFill(SAL_Context* sal) {
  SAL_Default_Fill_Handlers(sal);
  SAL_Handlers& h = sal->handlers;
  h.Initialize = KitSucceed;
  h.SetWidth = KitSetWidth;
  h.GetWidth = KitGetWidth;
  h.GetPayloadSize = KitPayload;
  SAL_CameraDefinition& d = sal->definition;
  d.Width = {kWidth, 16, 4096, 16, 1};
  d.Height = {kHeight, 16, 4096, 16, 1};
  d.PixelFormat.value = kMono16;
  d.PayloadSize.value = kWidth * kHeight * 2;
}

struct Options {
  Family family = Family::kZv;
  DAL_CameraAttributes attributes{888, 39, 3, 5, 0, 0};
  int32_t (*fill_tal)(TAL_Context* ctx) = TAL_Default_Fill_Handlers;
  bool initialize = true;  // the temperature and cross-layer Initialize
};

class UsbKitCamera {
 public:
  UsbKitCamera() {
    previous_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    g_calls = &calls_;
    CHF_USB_SetSensorOps(&kRecordingOps);
  }
  ~UsbKitCamera() {
    Close();
    CHF_USB_SetSensorOps(nullptr);
    g_calls = nullptr;
    TraceLevel = previous_level_;
  }
  UsbKitCamera(const UsbKitCamera&) = delete;
  UsbKitCamera& operator=(const UsbKitCamera&) = delete;

  // Builds the device and opens the camera.
  int32_t Open(const Options& options) {
    options_ = options;
    device_ = bus_.Add(1, 11, 0x3A5C, 0x3001, {4});
    device_->descriptor.iSerialNumber = 3;
    device_->strings[3] = "20261213";
    device_->instant_in_timeouts = true;
    responder_ = std::make_unique<fakehw::UsbCommandResponder>(device_);
    fakehw::CalSetup setup;
    setup.attributes = options.attributes;
    setup.fill_sal = KitSensorFill;
    setup.fill_tal = options.fill_tal;
    setup.open_usb = true;
    setup.usb_bus_address = static_cast<uint16_t>(1 << 8 | 11);
    switch (options.family) {
      case Family::kZv:
        responder_->SetHandler(USB_ZV_MAILBOX_REQUEST, mcu_.UsbHandler());
        fpga_.Attach(responder_.get());
        mcu_.SetLeaders({fakehw::McuPersonality::MakeLeader(4, kWidth, kHeight)});
        setup.fill_dal = DAL_USB_ZV_Fill_Handlers;
        break;
      case Family::kAr1820hs:
        ar1820hs_.Attach(responder_.get());
        setup.fill_dal = DAL_USB_ZA_AR1820HS_Fill_Handlers;
        break;
      case Family::kCx3:
        cx3_ = std::make_unique<fakehw::Cx3Personality>(&bus_, device_);
        cx3_->Attach(responder_.get());
        cx3_->SetValue(CX3_REQUEST_USB_SPEED, 2);
        setup.fill_dal = DAL_USB_ZA_CX3_Fill_Handlers;
        setup.device_record_size = sizeof(USB_CX3_Device);
        break;
    }
    setup.before_check = [this](CAL_Context* cal) -> int32_t {
      DAL_Context& dal = cal->DAL_ctx;
      record_.handle = static_cast<libusb_device_handle*>(dal.os_driver_handle);
      record_.descriptor = device_->descriptor;
      dal.os_driver_handle = &record_;
      dal.comm_mutex = harness_.communication_mutex();
      CHF_USB_Fill_Handlers(&cal->CHF_ctx);
      // The bridge's cameras then get the common set (all but the print).
      if (options_.family == Family::kCx3) CHF_Common_Fill_Handlers(&cal->CHF_ctx);
      const int32_t r = dal.handlers.Initialize(&dal);
      if (options_.family == Family::kCx3) {
        dal.cx3_sensor_device_address = kCx3Sensor;
        dal.cx3_sensor_format = 2;
        dal.cx3_sensor_data_width = 2;
        dal.cx3_sensor_byte_swap = 1;
      }
      return r;
    };
    setup.after_check = [this](CAL_Context* cal) -> int32_t {
      if (!options_.initialize) return GC_ERR_SUCCESS;
      // As the enumerator does, the results are not checked here; the
      // tests look at what the initialisations left.
      tal_initialize_result_ = cal->TAL_ctx.handlers.Initialize(&cal->TAL_ctx);
      chf_initialize_result_ = cal->CHF_ctx.handlers.Initialize(&cal->CHF_ctx);
      return GC_ERR_SUCCESS;
    };
    setup.at_release = [this](CAL_Context* cal, bool opened) {
      if (opened && cal->TAL_ctx.handlers.Deinitialize != nullptr) {
        deinitialize_result_ = cal->TAL_ctx.handlers.Deinitialize(&cal->TAL_ctx);
      }
      if (options_.family == Family::kCx3 && cal->DAL_ctx.handlers.DeInitialize != nullptr) {
        cal->DAL_ctx.handlers.DeInitialize(&cal->DAL_ctx);
      }
      DAL_COMMON_Device_Cleanup(cal->DAL_ctx.device_ctx);
    };
    const int32_t r = harness_.Open(setup);
    h_ = harness_.handle();
    return r;
  }

  void Close() {
    harness_.Close();
    h_ = nullptr;
  }
  // Unplugs the camera: every later exchange finds no device.
  void Remove() { bus_.Remove(device_); }

  template <typename T>
  int32_t Write(uint64_t address, T value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }
  template <typename T>
  int32_t Read(uint64_t address, T* value) {
    size_t size = sizeof(*value);
    return FGTL_ReadPort(h_, address, value, &size);
  }

  CAL_Context* cal() { return harness_.cal(); }
  CHF_Context* chf() { return &harness_.cal()->CHF_ctx; }
  TAL_Context* tal() { return &harness_.cal()->TAL_ctx; }
  SAL_Context* sal() { return &harness_.cal()->SAL_ctx; }
  DAL_Context* dal() { return &harness_.cal()->DAL_ctx; }
  int32_t deinitialize_result() const { return deinitialize_result_; }
  int32_t tal_initialize_result() const { return tal_initialize_result_; }
  int32_t chf_initialize_result() const { return chf_initialize_result_; }

  SensorCalls calls_;
  fakehw::UsbBus bus_;
  fakehw::UsbDevice* device_ = nullptr;
  std::unique_ptr<fakehw::UsbCommandResponder> responder_;
  fakehw::McuPersonality mcu_;
  fakehw::ZvFpgaRegisters fpga_;
  fakehw::Ar1820hsPersonality ar1820hs_;
  std::unique_ptr<fakehw::Cx3Personality> cx3_;

 private:
  Options options_;
  USB_DeviceHandle record_{};
  fakehw::CalHarness harness_;
  fgentl_context_t* h_ = nullptr;
  uint8_t previous_level_ = 0;
  int32_t deinitialize_result_ = GC_ERR_SUCCESS;
  int32_t tal_initialize_result_ = GC_ERR_SUCCESS;
  int32_t chf_initialize_result_ = GC_ERR_SUCCESS;
};

}  // namespace usbkit
