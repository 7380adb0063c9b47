// The kit's CMV50000 cameras (models 198 and 253, the two selects) opened
// through the public camera API: the product's select, its Initialize on
// the banked 8-bit sensor chip behind the camera's serial interface with
// and without sensor initialisation (init rows, PLL lock, training checked
// by the FPGA's pattern compare), and the exposure and gain set through
// kvSetParam reaching the FPGA and the chip. The program reaches the
// product only through libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"

namespace test_cmv50000_open_test {
namespace {

using cmv_open_test::GetFloat;
using cmv_open_test::SetFloat;
using cmv_open_test::Writes;
using fakehw::FindWrites;

// The chip's name of bank:reg, and what one banked write logs: the bank,
// then the bytes low first.
constexpr uint32_t Name(uint32_t bank, uint32_t reg) { return bank * 256 + reg; }
Writes Banked(uint32_t bank, uint32_t reg, uint32_t value, uint32_t length = 1) {
  Writes w = {{0, bank}};
  for (uint32_t k = 0; k < length; ++k) w.push_back({Name(bank, reg + k), (value >> (8 * k)) & 0xFF});
  return w;
}

// The first init rows and the closing run of the start-up sequence.
Writes FirstRows() {
  Writes w = Banked(3, 49, 1);
  for (const Writes& part : {Banked(0, 22, 370, 2), Banked(1, 110, 1479, 2),
                             Banked(1, 114, 6624, 2)}) {
    w.insert(w.end(), part.begin(), part.end());
  }
  return w;
}
Writes SequenceEnd() {
  Writes w = Banked(0, 78, 255);
  for (const Writes& part : {Banked(1, 38, 32920, 2), Banked(0, 79, 1, 2), Banked(0, 81, 0)}) {
    w.insert(w.end(), part.begin(), part.end());
  }
  return w;
}

constexpr uint32_t kExposureReg = 79;

template <uint32_t kModel>
class Cmv50000Kit : private cmv_open_test::ModelRows<kModel>, public cmv_open_test::CmvKit {
 public:
  Cmv50000Kit() : CmvKit(fakehw::PresentPcieKitCamera(kModel, fakehw::PcieFlashFiles{})) {}
};

template <typename T>
class Cmv50000Open : public ::testing::Test {};

struct Model198 {
  using Open = cmv_open_test::OpenCmv<Cmv50000Kit<198>>;
};
struct Model253 {
  using Open = cmv_open_test::OpenCmv<Cmv50000Kit<253>>;
};
using Models = ::testing::Types<Model198, Model253>;
TYPED_TEST_SUITE(Cmv50000Open, Models);

// The open powers the sensor up, programs the rows, waits for the PLLs,
// runs the start-up sequence and trains with the pattern compare; the
// sensor's pattern is off afterwards.
TYPED_TEST(Cmv50000Open, OpensWithTheSensorStartedAndTrained) {
  typename TypeParam::Open cam(false);
  ASSERT_TRUE(cam.ready());
  const Writes writes = cam.chip().writes();
  const size_t rows = FindWrites(writes, FirstRows());
  ASSERT_NE(rows, std::string::npos);
  EXPECT_NE(FindWrites(writes, SequenceEnd(), rows), std::string::npos);
  EXPECT_GE(cam.chip().pll_reads(), 11);
  EXPECT_GE(cam.chip().compares(), 1);
  EXPECT_GE(cam.chip().trainings(), 1);
  EXPECT_EQ(cam.chip().Reg(Name(0, 81)), 0u);
}

// With sensor initialisation disabled nothing is powered up or trained.
TYPED_TEST(Cmv50000Open, WithInitDisabledLeavesTheSensorAlone) {
  typename TypeParam::Open cam(true);
  ASSERT_TRUE(cam.ready());
  EXPECT_EQ(FindWrites(cam.chip().writes(), FirstRows()), std::string::npos);
  EXPECT_EQ(cam.chip().pll_reads(), 0);
  EXPECT_EQ(cam.chip().compares(), 0);
  EXPECT_EQ(cam.chip().trainings(), 0);
}

// The exposure reaches the FPGA's exposure register in 1/250 us (with the
// sensor's line companion 1479: 21 us more, less 96), the gain the sensor's
// gain code in 1:38.
TYPED_TEST(Cmv50000Open, ExposureAndGainReachTheCamera) {
  typename TypeParam::Open cam(false);
  ASSERT_TRUE(cam.ready());
  const KVHANDLE h = cam.handle();
  for (float t : {1000.0f, 25000.0f}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(SetFloat(h, "exposure", t), KV_OK);
    EXPECT_EQ(cam.board().Get(0, kExposureReg), (21u + static_cast<uint32_t>(t) - 96) * 250);
    EXPECT_FLOAT_EQ(GetFloat(h, "exposure"), t);
  }
  struct Case {
    float db;
    uint32_t code;
  };
  for (const Case& c : {Case{6.03f, 33083}, Case{12.0f, 33418}, Case{0.0f, 32920}}) {
    SCOPED_TRACE(c.db);
    ASSERT_EQ(SetFloat(h, "gain", c.db), KV_OK);
    EXPECT_EQ(cam.chip().Reg(Name(1, 38)) | (cam.chip().Reg(Name(1, 39)) << 8), c.code);
  }
}

}  // namespace
}  // namespace test_cmv50000_open_test
