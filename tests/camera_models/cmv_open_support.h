// Pieces of the programs that open the kit's PCIe cameras (the CMV ones and
// the others with a sensor chip of the kit) through the public camera API:
// a sensor chip's write log searched, the globals of one open, the model's
// supported-parameter rows, the kit camera of a model, presented with its
// working files and opened by its serial number, and the integer and float
// parameters.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"

namespace cmv_open_test {

using Writes = std::vector<fakehw::CmvChip::RegWrite>;

// The simulated camera, whose built-in supported-parameter rows hold every
// name the opens and their tests use.
inline constexpr uint32_t kSimulatedModel = 142;

// Globals of one open: sensor initialisation as asked, no bus measurement by
// streaming and no simulated cameras; the defaults afterwards. The opens run
// on the real clock: the product starts its own threads and waits for them,
// and the chip's training takes a millisecond.
class OpenGlobals {
 public:
  explicit OpenGlobals(bool init_disabled) {
    kvtest::SetGlobal("auto_bandwidth_calculation", 0);
    kvtest::SetGlobal("cam_sensor_init_disabled", init_disabled ? 1 : 0);
    kvtest::SetGlobal("cam_simulators_count", 0);
  }
  ~OpenGlobals() {
    kvtest::SetGlobal("cam_sensor_init_disabled", 0);
    kvtest::SetGlobal("auto_bandwidth_calculation", 1);
  }
  OpenGlobals(const OpenGlobals&) = delete;
  OpenGlobals& operator=(const OpenGlobals&) = delete;
};

// A model's supported-parameter rows, as an installation has them, for the
// life of the object: the simulated camera's rows copied to the model.
template <uint32_t kModelId>
class ModelRows {
 public:
  ModelRows() { rows_.CopyBuiltInModel(kSimulatedModel, kModelId); }

 private:
  kvtest::SupportedParamRows rows_;
};

// True when `part` stands in `all` as one unbroken run.
template <typename Write>
bool ContainsRun(const std::vector<Write>& all, const std::vector<Write>& part) {
  for (size_t i = 0; i + part.size() <= all.size(); ++i) {
    if (std::equal(part.begin(), part.end(), all.begin() + static_cast<std::ptrdiff_t>(i))) {
      return true;
    }
  }
  return false;
}

// The kit's camera of a model, built from the model's kit data with the
// default flash files; options_of gives the kit's options from that data
// (the defaults without it). Null, with a failure, when the kit has no data
// for the model.
inline std::unique_ptr<fakehw::PcieKitCamera> KitCameraOfModel(
    uint32_t model,
    const std::function<fakehw::PcieKitOptions(const fakehw::PcieModelData&)>& options_of = {}) {
  fakehw::PcieModelData data;
  std::string why;
  if (!fakehw::FindPcieModelData(model, &data, &why)) {
    ADD_FAILURE() << why;
    return nullptr;
  }
  const fakehw::PcieKitOptions options = options_of ? options_of(data) : fakehw::PcieKitOptions{};
  return std::make_unique<fakehw::PcieKitCamera>(data, fakehw::PcieFlashFiles{}, options);
}

// A kit camera presented for the life of the object with the working files
// the product reads; nothing when the camera is null. The kits of the chips
// add the chip.
class PresentedCamera {
 public:
  explicit PresentedCamera(std::unique_ptr<fakehw::PcieKitCamera> camera)
      : camera_(std::move(camera)) {
    if (camera_ != nullptr) {
      folder_ = std::make_unique<kvtest::WorkingFolder>(camera_->working_files());
    }
  }

  fakehw::PcieKitCamera* camera() const { return camera_.get(); }
  // The camera's register board (the FPGA registers, unit 0).
  fakehw::Board& board() { return camera_->camera().board; }

  // Opens the camera by its index in the device list.
  int32_t Open(KVHANDLE* handle) {
    const uint32_t index = kvtest::DeviceIndexOfSerial(camera_->serial());
    uint32_t count = 0;
    EXPECT_EQ(kvGetNumberDevices(&count), KV_OK);
    EXPECT_LT(index, count) << "serial " << camera_->serial() << " not listed";
    return kvOpenDevice(index, handle);
  }

 private:
  std::unique_ptr<fakehw::PcieKitCamera> camera_;
  std::unique_ptr<kvtest::WorkingFolder> folder_;
};

// A kit camera with a CMV chip.
class CmvKit : public PresentedCamera {
 public:
  using PresentedCamera::PresentedCamera;

  fakehw::CmvChip& chip() { return *camera()->cmv_chip(); }
  bool ready() const { return camera() != nullptr && camera()->cmv_chip() != nullptr; }
};

// A kit camera opened for the life of the object: the globals of the open
// (sensor initialisation as asked), the kit (built from kit_args) and the
// camera opened by its serial number, the open checked; closed at the end,
// the close checked.
template <typename Kit>
class OpenKit {
 public:
  template <typename... KitArgs>
  explicit OpenKit(bool init_disabled, KitArgs&&... kit_args)
      : globals_(init_disabled), kit_(std::forward<KitArgs>(kit_args)...) {
    if (!kit_.ready()) return;
    EXPECT_EQ(kit_.Open(&handle_), KV_OK);
  }
  ~OpenKit() {
    if (handle_ != nullptr) {
      EXPECT_EQ(kvCloseDevice(handle_), KV_OK);
    }
  }
  OpenKit(const OpenKit&) = delete;
  OpenKit& operator=(const OpenKit&) = delete;

  bool ready() const { return handle_ != nullptr; }
  KVHANDLE handle() const { return handle_; }
  Kit& kit() { return kit_; }
  auto& chip() { return kit_.chip(); }
  fakehw::Board& board() { return kit_.board(); }

 private:
  OpenGlobals globals_;
  Kit kit_;
  KVHANDLE handle_ = nullptr;
};

// The same for a kit camera with a CMV chip.
template <typename Kit>
class OpenCmv : public OpenKit<Kit> {
 public:
  using OpenKit<Kit>::OpenKit;
};

inline int32_t SetInt(KVHANDLE h, const char* name, int32_t value) {
  return kvSetParam(h, name, &value, sizeof(value), kvTypeInteger);
}
inline int32_t SetFloat(KVHANDLE h, const char* name, float value) {
  return kvSetParam(h, name, &value, sizeof(value), kvTypeFloat);
}
inline int32_t GetInt(KVHANDLE h, const char* name) {
  int32_t value = -1;
  uint32_t size = sizeof(value);
  uint32_t type = kvTypeInteger;
  EXPECT_EQ(kvGetParam(h, name, &value, &size, &type), KV_OK) << name;
  return value;
}
inline float GetFloat(KVHANDLE h, const char* name) {
  float value = -1.0f;
  uint32_t size = sizeof(value);
  uint32_t type = kvTypeFloat;
  EXPECT_EQ(kvGetParam(h, name, &value, &size, &type), KV_OK) << name;
  return value;
}

// Starts an acquisition, takes `count` images, each `width` x `height`
// (0: that side not checked), and stops it.
inline void ExpectImages(KVHANDLE h, int count, uint32_t width, uint32_t height) {
  ASSERT_EQ(kvStartAcquisition(h), KV_OK);
  for (int i = 0; i < count; ++i) {
    KV_IMG image{};
    image.size = sizeof(KV_IMG);
    ASSERT_EQ(kvGetImage(h, 5000, &image), KV_OK) << "image " << i;
    if (width != 0) EXPECT_EQ(image.width, width) << "image " << i;
    if (height != 0) EXPECT_EQ(image.height, height) << "image " << i;
  }
  EXPECT_EQ(kvStopAcquisition(h), KV_OK);
}

}  // namespace cmv_open_test
