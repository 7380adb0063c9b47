// The camera harness's kit USB 3.0 camera as a legacy zk camera for tests of
// the third-generation API through the camera API's public entry points:
// model id 49 (its modes come from the camera's mode descriptors), the
// recording test family with the given modes and an exposure range, quiet
// logging and no bandwidth measurement at open. Everything is put back when
// it goes; every handle must be closed before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztGlobalParams.h"
#include "platform/kv_log.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_recording_family.h"

namespace kvtest {

class Kv3KitCamera {
 public:
  static constexpr uint32_t kModelId = 49;

  explicit Kv3KitCamera(uint32_t zk_code,
                        std::vector<ZtModeDescriptor> modes = {RecordingMode(64, 32)})
      : saved_level_(TraceLevel), auto_bandwidth_(kv3API_AutoBandwidthCalculation) {
    TraceLevel = KV_DL_DISABLED;
    kv3API_AutoBandwidthCalculation = 0;
    harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kKitUsb3, zk_code,
                                                     true, /*color=*/0);
    harness_->SetModelId(kModelId);
    harness_->SetModelRows(
        {{{zk_code, 0, 0}, "zk_CHIP.TM", 127, zk_InitFtbl, 5, kZtModelChoiceNone}});
    harness_->AddFile("zk_CHIP.TM", "-Name=kit\r\n");
    harness_->UseRecordingFamily();
    RecordingFamily().descriptors = std::move(modes);
    RecordingFamily().exposure_minimum = 10;
    RecordingFamily().exposure_maximum = 1000000;
  }
  ~Kv3KitCamera() {
    harness_.reset();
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

 private:
  uint8_t saved_level_;
  int32_t auto_bandwidth_;
  std::unique_ptr<LegacyCameraHarness> harness_;
};

}  // namespace kvtest
