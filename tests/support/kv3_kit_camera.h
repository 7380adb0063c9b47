// The camera harness's kit USB 3.0 camera as a legacy zk camera for tests of
// the third-generation API through the camera API's public entry points:
// model id 49 (its modes come from the camera's mode descriptors), the
// recording test family with the given modes and an exposure range, quiet
// logging and no bandwidth measurement at open. Everything is put back when
// it goes; every handle must be closed before.
//
// A camera for images (`Kv3KitOptions::images`) also has the frame entries of
// the test family (tests/support/legacy_frame_family.h) over the zk ones,
// with the recording family's mode, gain, exposure and LUT entries; after
// the open, PrepareImages gives it the sensor layer's video start and stop
// and a field ring, and Start sends counted transfers and starts the
// acquisition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztGlobalParams.h"
#include "platform/kv_log.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_frame_family.h"
#include "tests/support/legacy_recording_family.h"

namespace kvtest {

struct Kv3KitOptions {
  uint32_t color = 0;
  bool images = false;
};

// The modes of a camera for images of `width` x `height`: the open's mode,
// then the model's binned modes (a set of the image format or the
// downsampling goes through them).
inline std::vector<ZtModeDescriptor> Kv3KitImageModes(uint32_t width, uint32_t height) {
  return {RecordingMode(width, height), RecordingMode(width / 2, height / 2),
          RecordingMode(width, height), RecordingMode(width / 2, height / 2)};
}

// The zk family of a camera for images: the zk entries, with the recording
// family's entries and the frame entries over them. The test's recording
// script and the model row's family stay.
inline int32_t Kv3KitImageInit(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  const int32_t result = zk_InitFtbl(handle, camera);
  if (result != KV_OK) return result;
  const RecordingFamilyScript script = RecordingFamily();
  const uint32_t family = camera->model_family;
  InstallRecordingFamily(camera);
  InstallRecordingSettings(camera);
  RecordingFamily() = script;
  camera->model_family = family;
  InstallFrameFamily(&camera->camera_ftbl);
  return KV_OK;
}

class Kv3KitCamera {
 public:
  static constexpr uint32_t kModelId = 49;

  // The camera's family (USB 3.0): its images take the processing path
  // while "new_process_chain_enable" is set, else the legacy path.
  static constexpr uint32_t kFamily = 5;

  explicit Kv3KitCamera(uint32_t zk_code,
                        std::vector<ZtModeDescriptor> modes = {RecordingMode(64, 32)},
                        Kv3KitOptions options = {})
      : saved_level_(TraceLevel),
        auto_bandwidth_(kv3API_AutoBandwidthCalculation),
        process_chain_(kv3API_NewProcessChainEnable) {
    TraceLevel = KV_DL_DISABLED;
    kv3API_AutoBandwidthCalculation = 0;
    harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kKitUsb3, zk_code,
                                                     true, options.color);
    harness_->SetModelId(kModelId);
    harness_->SetModelRows({{{zk_code, 0, 0},
                             "zk_CHIP.TM",
                             127,
                             options.images ? Kv3KitImageInit : zk_InitFtbl,
                             kFamily,
                             kZtModelChoiceNone}});
    harness_->AddFile("zk_CHIP.TM", "-Name=kit\r\n");
    harness_->UseRecordingFamily();
    RecordingFamily().descriptors = std::move(modes);
    RecordingFamily().exposure_minimum = 10;
    RecordingFamily().exposure_maximum = 1000000;
  }
  ~Kv3KitCamera() {
    harness_.reset();
    kv3API_NewProcessChainEnable = process_chain_;
    kv3API_AutoBandwidthCalculation = auto_bandwidth_;
    TraceLevel = saved_level_;
  }
  Kv3KitCamera(const Kv3KitCamera&) = delete;
  Kv3KitCamera& operator=(const Kv3KitCamera&) = delete;

  LegacyCameraHarness& harness() { return *harness_; }

  // The camera's place in the device list (the only USB 3.0 device); false
  // when the list does not hold it.
  static bool Find(uint32_t* index) {
    uint32_t count = 0;
    if (kvGetNumberDevices(&count) != KV_OK) return false;
    for (uint32_t i = 0; i < count; ++i) {
      char text[4096] = {};
      if (kvGetDeviceInfoString(i, "device_type", text, sizeof(text)) != KV_OK) continue;
      if (std::string(text) != "USB3.0") continue;
      *index = i;
      return true;
    }
    return false;
  }
  // Opens the camera through the public entry points; null when it does
  // not open.
  static KVHANDLE Open() {
    uint32_t index = 0;
    KVHANDLE handle = nullptr;
    if (!Find(&index) || kvOpenDevice(index, &handle) != KV_OK) return nullptr;
    return handle;
  }

  // Gives the opened camera the sensor layer's video start and stop, as the
  // harness's own open installs them, and a field ring of `records` records
  // (more than any test takes, so that none is lost).
  void PrepareImages(KVHANDLE handle, uint32_t records) {
    auto* legacy = static_cast<ZTDEVICEHANDLE*>(handle);
    legacy->device->device_functions[kUsb30DevStartVideoStreamPlace] =
        reinterpret_cast<void*>(&LegacyKitStartVideo);
    legacy->device->device_functions[kUsb30DevStopVideoStreamPlace] =
        reinterpret_cast<void*>(&LegacyKitStopVideo);
    harness_->InstallFieldRing(legacy->camera, records);
  }
  // Starts an acquisition whose camera sends `transfers` counted transfers.
  int32_t Start(KVHANDLE handle, uint32_t transfers) {
    LegacyWorker().fields = transfers;
    harness_->SendTransfers(transfers);
    return kvStartAcquisition(handle);
  }

 private:
  uint8_t saved_level_;
  int32_t auto_bandwidth_;
  int32_t process_chain_;
  std::unique_ptr<LegacyCameraHarness> harness_;
};

}  // namespace kvtest
