// The GMAX0505 cameras of the kit (models 706, 707, 1366) opened through the
// public camera API on the kit's PCIe driver model: the product's select,
// its Initialize on the GMAX chip behind the camera's sensor interface (the
// sensor started, trained and running), with sensor initialisation disabled
// (restarts that leave the sensor alone) and with a flash whose user-ID
// partition gives the address 0. The program reaches the product only
// through libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/log_capture.h"

namespace test_gmax0505_open_test {
namespace {

using cmv_open_test::GetInt;
using cmv_open_test::OpenGlobals;
using cmv_open_test::SetInt;
using fakehw::GmaxChip;

// The kit's camera of a GMAX0505 model; user_id_base: the base of the
// flash's user-ID partition instead of the kit's default.
std::unique_ptr<fakehw::PcieKitCamera> Gmax0505Camera(uint32_t model,
                                                      std::optional<uint64_t> user_id_base) {
  return cmv_open_test::KitCameraOfModel(model, [&](const fakehw::PcieModelData&) {
    fakehw::PcieKitOptions options;
    options.user_id_base = user_id_base;
    return options;
  });
}

// A kit camera with the GMAX chip, presented for the life of the object.
class GmaxKit : public cmv_open_test::PresentedCamera {
 public:
  explicit GmaxKit(uint32_t model, std::optional<uint64_t> user_id_base = std::nullopt)
      : PresentedCamera(Gmax0505Camera(model, user_id_base)) {}

  GmaxChip& chip() { return *camera()->gmax_chip(); }
  bool ready() const { return camera() != nullptr && camera()->gmax_chip() != nullptr; }
};

// A model's supported-parameter rows, then its kit camera.
template <uint32_t kModelId>
class GmaxKitWithRows : private cmv_open_test::ModelRows<kModelId>, public GmaxKit {
 public:
  GmaxKitWithRows() : GmaxKit(kModelId) {}
};

// Each model opens with its rows: the sensor stopped first, then trained and
// left running in its default channel mode for the model's bit depth; the
// camera logic's register 77 holds 148.
template <uint32_t kModelId>
void ExpectOpensAndRuns() {
  SCOPED_TRACE(kModelId);
  cmv_open_test::OpenKit<GmaxKitWithRows<kModelId>> cam(false);
  ASSERT_TRUE(cam.ready());
  GmaxChip& chip = cam.chip();
  ASSERT_FALSE(chip.config_words().empty());
  EXPECT_EQ(chip.config_words().front(), 0u);
  EXPECT_GE(chip.trainings(), 1);
  EXPECT_TRUE(chip.running());
  EXPECT_EQ(cam.board().Get(0, 77), 148u);
  const int32_t depth = GetInt(cam.handle(), "sensor_bit_depth");
  const int32_t channels = GetInt(cam.handle(), "sensor_output_channel_count");
  EXPECT_EQ(channels, depth == 12 ? 16 : 48);
  const GmaxChip::Config running = GmaxChip::Config::Of(chip.config_words().back());
  EXPECT_EQ(running.bit_depth_code, depth == 12 ? 2u : 1u);
  EXPECT_EQ(running.channel_mode, depth == 12 ? 2u : 0u);
}

TEST(Gmax0505Open, EveryModelOpensWithTheSensorRunning) {
  ExpectOpensAndRuns<706>();
  ExpectOpensAndRuns<707>();
  ExpectOpensAndRuns<1366>();
}

// With sensor initialisation disabled the open succeeds without a word to
// the sensor or its configuration; the restarts of a bit-depth change
// (and with it the channel count) succeed and leave the sensor alone too.
TEST(Gmax0505Open, WithInitDisabledTheRestartsLeaveTheSensorAlone) {
  cmv_open_test::OpenKit<GmaxKitWithRows<706>> cam(true);
  ASSERT_TRUE(cam.ready());
  GmaxChip& chip = cam.chip();
  EXPECT_TRUE(chip.writes().empty());
  EXPECT_TRUE(chip.config_words().empty());
  EXPECT_EQ(chip.trainings(), 0);
  for (int32_t depth : {10, 12}) {
    SCOPED_TRACE(depth);
    EXPECT_EQ(SetInt(cam.handle(), "sensor_bit_depth", depth), KV_OK);
    EXPECT_EQ(GetInt(cam.handle(), "sensor_bit_depth"), depth);
  }
  EXPECT_TRUE(chip.writes().empty());
  EXPECT_TRUE(chip.config_words().empty());
  EXPECT_EQ(chip.trainings(), 0);
}

// A flash whose user-ID partition starts at 0 fails Initialize with its
// message: the open answers that the device did not initialise, gives no
// handle and the sensor is never clocked, powered or started.
TEST(Gmax0505Open, AZeroUserIdAddressFailsTheOpen) {
  OpenGlobals globals(false);
  cmv_open_test::ModelRows<706> rows;
  GmaxKit kit(706, 0);
  ASSERT_TRUE(kit.ready());
  KVHANDLE h = nullptr;
  int32_t result = KV_OK;
  const std::string log = kvtest::LoggedAt(3, [&] { result = kit.Open(&h); });
  EXPECT_EQ(result, KV_NOT_INITIALIZED);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(log.find("SAL_Common_SetDeviceUserID Error: memory address zero (probably invalid "
                     "partition table)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(kit.chip().trainings(), 0);
  EXPECT_TRUE(kit.chip().writes().empty());
  EXPECT_EQ(kit.board().Get(0, 77), 0u);
  if (h != nullptr) kvCloseDevice(h);
}

}  // namespace
}  // namespace test_gmax0505_open_test
