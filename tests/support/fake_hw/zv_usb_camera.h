// A family ZV USB camera on the kit's USB device model, for tests that call
// the ZV back end or the sensor handlers above it directly: the camera's
// microcontroller (McuPersonality behind mailbox request 145) and FPGA face
// (ZvFpgaRegisters: registers, readiness, vendor commands), the
// enumerator's part of the open with the ZV back end's table and the
// resource lock, the leader copy the back end's Initialize reads, and a
// zero-filled sensor-layer context linked to the device-access context
// (its table left for the test to fill).
//
// The camera's firmware flash (a 1 MiB NOR chip) sits behind the
// controller's SPI relay, with a flash context of the USB flash access on it
// as the sensor-layer context's MAL_context; SetDeviceVersion puts the
// device version record in it. Remove unplugs the camera at once,
// RemoveAfterMailboxBlocks once the microcontroller has answered that many
// more mailbox blocks (a camera pulled out in the middle of a read).
//
// On request (ApplyLeaderLikeCamera) the microcontroller settles the leader
// as the camera does: full-size requests and the exposure lines; and
// (AttachFeatureLayer) a feature-layer context reaches the camera's sensor
// and device-access contexts.
//
// On request (PutCalibrationPage) the camera also keeps a configuration page
// that the product's calibration-data unit reads through the sensor
// context's feature-layer context, as it does on the camera.
//
// Header-only: the test executable links the layers it calls; a test that
// asks for the page also links the feature layer's calibration-data unit
// and the kit's page packing (kit_zls_camera.cpp).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/CHF/CHF_CalibDataStructure.h"
#include "Layers/CHF/CHF_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/MAL/MAL_Context.h"
#include "Layers/MAL/MAL_USB.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/kit_zls_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/usb_backend_context.h"
#include "tests/support/fake_hw/usb_spi_flash.h"

namespace fakehw {

// The layout of the ZV camera's configuration page: the camera names this
// model and firmware to the calibration-data unit. Its page holds the
// black offset "T_OFFS" (a 16-bit word) among the sensor settings.
inline constexpr ConfigPageLayout kZvPageLayout{"KVLINE2-5M-GAMMA-C", 0x0400};

class ZvUsbCamera : public UsbBackendContext {
 public:
  static constexpr uint64_t kFlashSize = 1u << 20;
  static constexpr uint32_t kFlashBlock = 0x10000;
  // The device version record (DeviceVersionRecord).
  static constexpr uint32_t kVersionRecordAddress = kDeviceVersionRecordAddress;
  static constexpr uint32_t kVersionRecordSize = kDeviceVersionRecordSize;
  static constexpr uint32_t kVersionWordOffset = kDeviceVersionWordOffset;

  // The camera of the model id (the attributes' first word) and sensor
  // type, its leader image of the format code and size.
  explicit ZvUsbCamera(uint32_t model_id, uint32_t sensor_type = 0, uint16_t width = 2048,
                       uint16_t height = 1024, uint8_t format_code = 4, uint8_t address = 9)
      : UsbBackendContext(address),
        full_width_(width),
        full_height_(height),
        flash_(kFlashSize, kFlashBlock),
        relay_(&flash_) {
    record_.command_out_endpoint = 0x02;
    record_.command_in_endpoint = 0x82;
    record_.streaming_in_endpoint = 0x81;
    Open(sizeof(DAL_COMMON_Device), {model_id, sensor_type, 3, SL_INTERFACE_TYPE_ZV, 0, 0},
         DAL_USB_ZV_Fill_Handlers);
    ctx_->resource_lock = CreateMutex(nullptr, 0, nullptr);
    responder_->SetHandler(USB_ZV_MAILBOX_REQUEST,
                           [this, mailbox = mcu_.UsbHandler()](const UsbCommandResponder::Command& c) {
                             if (removal_armed_ && blocks_before_removal_-- == 0) {
                               removal_armed_ = false;
                               device_->removed = true;
                               return UsbCommandResponder::Failed();
                             }
                             return mailbox(c);
                           });
    // The flash's read set-up shares request 0xE4 with the FPGA select,
    // which the FPGA face passes on.
    AttachSpiFlash(responder_.get(), &relay_);
    fpga_.Attach(responder_.get(), &relay_);
    mcu_.SetLeaders({McuPersonality::MakeLeader(format_code, width, height)});
    sal_ = static_cast<SAL_Context*>(std::calloc(1, sizeof(SAL_Context)));
    sal_->DAL_context = ctx_;
    std::memset(&mal_, 0, sizeof(mal_));
    mal_.DAL_context = ctx_;
    MAL_USB_Fill_Handlers(&mal_);
    sal_->MAL_context = &mal_;
  }
  ~ZvUsbCamera() {
    if (release_calibration_) release_calibration_();
    std::free(sal_);
    CloseHandle(ctx_->resource_lock);
    Close();
  }

  // The leader copy as the back end's Initialize leaves it; the requests it
  // took are cleared from the microcontroller's log.
  GC_ERROR ReadLeaderCopy() {
    const GC_ERROR r = USB_ZV_ReadLDR(ctx_, ctx_->zv_leader_template);
    mcu_.ClearRequests();
    return r;
  }

  // Puts page 0 of the layout, with the fields set by name, in force on the
  // microcontroller (what header reads answer), and on the first call links
  // the sensor context to a feature-layer context of the camera whose
  // calibration-data unit knows the camera (its model and firmware as the
  // layout's; the test's slots are left as they are). From then on
  // CDS_InitUnitAccess on sal()->CHF_context reads the page from the
  // camera, and a later call changes what the next read sees. False, with
  // a test failure, when the layout refuses a field or the unit cannot
  // start. The previous feature-layer access comes back at destruction.
  bool PutCalibrationPage(const std::vector<ConfigField>& fields,
                          const ConfigPageLayout& layout = kZvPageLayout) {
    const std::vector<uint8_t> page = MakeConfigPage(layout, 0, fields);
    if (page.empty()) return false;
    mcu_.PutConfigPage(page);
    if (chf_ != nullptr) return true;
    layout_ = layout;
    AttachFeatureLayer();
    // The unit asks the camera's model and firmware once, on its first use:
    // the camera answers them here, around the test's own slots.
    SAL_Handlers& slots = sal_->handlers;
    const SAL_Handlers kept = slots;
    slots.GetDeviceModelName = [](SAL_Context* sal, char* buffer, size_t length) {
      return Identity(sal, buffer, length, Of(sal)->layout_.model_name);
    };
    slots.GetDeviceFirmwareVersion = [](SAL_Context* sal, char* buffer, size_t length) {
      return Identity(sal, buffer, length, ConfigPageFirmwareText(Of(sal)->layout_).c_str());
    };
    slots.SetDeviceFirmwareVersionSelector = [](SAL_Context*, uint32_t) -> int32_t {
      return GC_ERR_SUCCESS;
    };
    const GC_ERROR r = CDS_Init(chf_.get());
    slots = kept;
    EXPECT_EQ(GC_ERR_SUCCESS, r) << "the calibration-data unit does not know the camera";
    return r == GC_ERR_SUCCESS;
  }
  // Links the sensor context to a feature-layer context of the camera (once;
  // later calls answer the same one): through it the feature layer reaches
  // this camera's sensor and device-access contexts, as it does on an opened
  // camera. Its handler table is left empty. The previous feature-layer
  // access comes back at destruction.
  CHF_Context* AttachFeatureLayer() {
    if (chf_ != nullptr) return chf_.get();
    chf_ = std::make_unique<CHF_Context>();
    chf_->cal_ctx = reinterpret_cast<CAL_Context*>(this);
    sal_->CHF_context = chf_.get();
    const CHF_CalAccess* previous = CHF_GetCalAccess();
    static constexpr CHF_CalAccess kAccess = {
        [](CAL_Context* cal) { return reinterpret_cast<ZvUsbCamera*>(cal)->sal_; },
        [](CAL_Context* cal) { return reinterpret_cast<ZvUsbCamera*>(cal)->ctx_; },
        [](CAL_Context*, uint32_t, void*, size_t*) -> GC_ERROR { return GC_ERR_NOT_IMPLEMENTED; },
        [](CAL_Context*, uint32_t, void*, size_t*) -> GC_ERROR { return GC_ERR_NOT_IMPLEMENTED; }};
    CHF_SetCalAccess(&kAccess);
    release_calibration_ = [this, previous] {
      CHF_ReleaseContext(chf_.get());
      CHF_SetCalAccess(previous);
      sal_->CHF_context = nullptr;
    };
    return chf_.get();
  }
  // A field of the page in force as the calibration-data unit reads it.
  int32_t CalibrationField(const std::string& name) const {
    return ConfigPageField(layout_, mcu_.ConfigPageInForce(), name);
  }
  // The feature-layer context (null until PutCalibrationPage or
  // AttachFeatureLayer).
  CHF_Context* chf() { return chf_.get(); }

  // From now on the microcontroller settles the leader as the camera does
  // (McuPersonality::ApplyLeaderLikeCamera), with the constructor's width
  // and height as the sensor's full size; the line length and clock in kHz
  // of the leader image are set too (0 and 0 leave them as they are).
  void ApplyLeaderLikeCamera(uint16_t line_length = 0, uint16_t clock_khz = 0) {
    mcu_.ApplyLeaderLikeCamera(full_width_, full_height_);
    if (line_length != 0 || clock_khz != 0) mcu_.SetLeaderTiming(line_length, clock_khz);
  }

  McuPersonality& mcu() { return mcu_; }
  ZvFpgaRegisters& fpga() { return fpga_; }
  SAL_Context* sal() { return sal_; }
  kvtest::NorFlash& flash() { return flash_; }
  UsbSpiFlash& relay() { return relay_; }
  MAL_Context* mal() { return &mal_; }

  // Programs the device version record with the version word (the rest of
  // the record zero); the chip must be erased there.
  void SetDeviceVersion(uint16_t word) {
    const std::vector<uint8_t> record = DeviceVersionRecord(word);
    EXPECT_TRUE(flash_.Program(kVersionRecordAddress, record.data(), record.size()));
  }

  // Unplugs the camera: every later transfer fails, as the device is gone.
  void Remove() { bus_.Remove(device_); }
  // Unplugs the camera once the microcontroller has answered `blocks` more
  // mailbox blocks (each exchange is a request block and one or more answer
  // blocks): the next block finds the camera gone.
  void RemoveAfterMailboxBlocks(uint32_t blocks) {
    blocks_before_removal_ = blocks;
    removal_armed_ = true;
  }

 private:
  static ZvUsbCamera* Of(SAL_Context* sal) {
    return reinterpret_cast<ZvUsbCamera*>(sal->CHF_context->cal_ctx);
  }
  static int32_t Identity(SAL_Context*, char* buffer, size_t length, const char* text) {
    if (buffer == nullptr || length == 0) return GC_ERR_INVALID_PARAMETER;
    std::strncpy(buffer, text, length - 1);
    buffer[length - 1] = '\0';
    return GC_ERR_SUCCESS;
  }

  uint16_t full_width_;
  uint16_t full_height_;
  McuPersonality mcu_;
  ZvFpgaRegisters fpga_;
  kvtest::NorFlash flash_;
  UsbSpiFlash relay_;
  MAL_Context mal_;
  uint32_t blocks_before_removal_ = 0;
  bool removal_armed_ = false;
  SAL_Context* sal_ = nullptr;
  ConfigPageLayout layout_ = kZvPageLayout;
  std::unique_ptr<CHF_Context> chf_;
  std::function<void()> release_calibration_;
};

}  // namespace fakehw
