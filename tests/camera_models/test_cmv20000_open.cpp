// A CMV20000 camera of the kit (model 133) opened through the public camera
// API: the product's select and its Initialize on the sensor chip behind the
// camera's serial interface, with and without sensor initialisation, the
// exposure and gain set through kvSetParam reaching the chip, and a camera
// whose serial number names no model opened on the table's fallback row,
// which runs the same select. The program reaches the product only through
// libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"

namespace test_cmv20000_open_test {
namespace {

using cmv_open_test::OpenGlobals;
using cmv_open_test::SetFloat;
using cmv_open_test::Writes;
using fakehw::FindWrites;
using fakehw::WroteTo;

constexpr uint32_t kModel = 133;
// The sensor's init table, written first at every open.
const Writes kInitRows = {{84, 131}, {86, 3},   {87, 0},    {94, 72},  {97, 7},  {103, 72},
                          {104, 102}, {105, 68}, {108, 228}, {109, 210}, {116, 91}, {117, 91},
                          {121, 47},  {123, 102}, {92, 48},   {90, 0},   {91, 2}};

using ModelRows = cmv_open_test::ModelRows<kModel>;

// A kit camera presented for the life of the object, with the working files
// the product reads: model 133's, or one whose serial names no model.
class Cmv20000Kit : public cmv_open_test::CmvKit {
 public:
  enum class Serial { kModel133, kNoModel };
  explicit Cmv20000Kit(Serial serial = Serial::kModel133)
      : CmvKit(serial == Serial::kNoModel
                   ? fakehw::PresentPcieKitFallbackCamera()
                   : fakehw::PresentPcieKitCamera(kModel, fakehw::PcieFlashFiles{})) {}

  // The device list names no serial for a camera of no model: it is the
  // only device listed.
  int32_t OpenOnlyDevice(KVHANDLE* handle) {
    uint32_t count = 0;
    EXPECT_EQ(kvGetNumberDevices(&count), KV_OK);
    EXPECT_EQ(count, 1u);
    return kvOpenDevice(0, handle);
  }
};

// Model 133's kit camera opened, with sensor initialisation as asked.
using OpenCmv20000 = cmv_open_test::OpenCmv<Cmv20000Kit>;

// With the model's supported-parameter rows the open programs the rows,
// trains, sets ADC gain 40, the PGA at 0 dB and FOT 80; the exposure and the
// gain set through the public interface then reach the sensor's registers.
TEST(Cmv20000Open, InitializesTheSensorAndTakesExposureAndGain) {
  ModelRows rows;
  OpenCmv20000 cam(false);
  ASSERT_TRUE(cam.ready());
  const KVHANDLE h = cam.handle();
  const Writes writes = cam.chip().writes();
  EXPECT_EQ(FindWrites(writes, kInitRows), 0u);
  EXPECT_GE(cam.chip().trainings(), 1);
  EXPECT_EQ(cam.chip().Reg(126), 40u);
  EXPECT_EQ(cam.chip().Reg(82), 80u);
  EXPECT_EQ(cam.chip().Reg(93), 4u);

  // 10 ms at 120 MHz and FOT 80: (100000 - 1 - 3760) / 641 + 1 = 151.14,
  // 151 counts.
  ASSERT_EQ(SetFloat(h, "exposure", 10000.0f), KV_OK);
  EXPECT_EQ(cam.chip().Reg(32), 151u);
  EXPECT_EQ(cam.chip().Reg(33), 0u);

  // +3.6 dB: PGA 2.55 (code 12); +4 dB is beyond the PGA and refused.
  ASSERT_EQ(SetFloat(h, "gain", 3.6f), KV_OK);
  EXPECT_EQ(cam.chip().Reg(93), 12u);
  cam.chip().ClearLog();
  EXPECT_NE(SetFloat(h, "gain", 4.0f), KV_OK);
  EXPECT_FALSE(WroteTo(cam.chip().writes(), 93));
  EXPECT_EQ(cam.chip().Reg(93), 12u);
}

// With sensor initialisation disabled the open writes the rows and trains
// nothing; no ADC or gain set-up and no multi-slope set-up reach the sensor.
TEST(Cmv20000Open, WithInitDisabledWritesTheRowsOnly) {
  OpenCmv20000 cam(true);
  ASSERT_TRUE(cam.ready());
  const Writes writes = cam.chip().writes();
  EXPECT_EQ(FindWrites(writes, kInitRows), 0u);
  EXPECT_EQ(cam.chip().trainings(), 0);
  for (uint32_t address : {126u, 93u, 37u, 42u}) EXPECT_FALSE(WroteTo(writes, address)) << address;
}

// A camera whose serial names no model opens, with sensor initialisation
// disabled, on the fallback row: the CMV20000 select of model 133 programs
// its chip as it does model 133's.
TEST(Cmv20000Open, ACameraThatNamesNoModelOpensOnTheFallbackRow) {
  OpenGlobals globals(true);
  Cmv20000Kit kit(Cmv20000Kit::Serial::kNoModel);
  ASSERT_TRUE(kit.ready());
  EXPECT_EQ(kit.camera()->serial(), fakehw::PcieKitNoModelSerial());
  KVHANDLE h = nullptr;
  ASSERT_EQ(kit.OpenOnlyDevice(&h), KV_OK);
  ASSERT_NE(h, nullptr);
  // The kit camera's chip took the select's init rows and FOT.
  EXPECT_EQ(FindWrites(kit.chip().writes(), kInitRows), 0u);
  EXPECT_EQ(kit.chip().Reg(82), 80u);  // the select's Initialize set its FOT
  EXPECT_EQ(kit.chip().trainings(), 0);
  EXPECT_EQ(kvCloseDevice(h), KV_OK);
}

}  // namespace
}  // namespace test_cmv20000_open_test
