// A CMV12000 camera of the kit with 64 outputs and a frame buffer of kind 1
// (model 173) opened through the public camera API: the product's select,
// its Initialize on the 16-bit sensor chip behind the camera's serial
// interface with and without sensor initialisation, and the exposure and
// gain set through kvSetParam reaching the chip. The program reaches the
// product only through libkvapi.so.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"

namespace test_cmv12000_open_test {
namespace {

using cmv_open_test::GetFloat;
using cmv_open_test::GetInt;
using cmv_open_test::SetFloat;
using cmv_open_test::Writes;
using fakehw::FindWrites;

constexpr uint32_t kModel = 173;
// The model runs 12 bits on 64 outputs: the init rows of the 12-bit depth,
// mode key 0 and the 64-output column, in table order.
const Writes kRows12Bit64Outputs = {
    {82, 1822},  {83, 5897},  {84, 244},    {85, 244},    {86, 244},   {87, 1950},
    {88, 1950},  {98, 39433}, {107, 11102}, {109, 113},   {113, 534},  {114, 200},
    {117, 1},    {69, 2},     {102, 8302},  {108, 12288}, {110, 12368}, {112, 277},
    {124, 15},   {81, 0},     {90, 65535},  {91, 65535},  {92, 65535}, {93, 65535},
    {118, 0},    {123, 50},   {89, 128}};
constexpr uint32_t kFrameBufferStart = 0x2EAAAB;

// The kit's camera of model 173 with the model's supported-parameter rows
// (the simulated camera's, copied), presented for the life of the object;
// the rows come before the camera and stay until it is gone.
class Cmv12000Kit : private cmv_open_test::ModelRows<kModel>, public cmv_open_test::CmvKit {
 public:
  Cmv12000Kit() : CmvKit(fakehw::PresentPcieKitCamera(kModel, fakehw::PcieFlashFiles{})) {}
};

// The kit's camera opened, with sensor initialisation as asked.
using OpenCmv12000 = cmv_open_test::OpenCmv<Cmv12000Kit>;

// The open programs the rows first, trains, starts the frame buffer and
// waits for it, then leaves the sensor's test pattern off and the PGA at 1.
TEST(Cmv12000Open, OpensWithTheFrameBufferStartedAndTheSensorTrained) {
  OpenCmv12000 cam(false);
  ASSERT_TRUE(cam.ready());
  EXPECT_EQ(FindWrites(cam.chip().writes(), kRows12Bit64Outputs), 0u);
  EXPECT_GE(cam.chip().trainings(), 1);
  EXPECT_EQ(cam.chip().frame_buffer_words(), std::vector<uint32_t>{kFrameBufferStart});
  EXPECT_EQ(cam.chip().Reg(122), 32u);
  EXPECT_EQ(cam.chip().Reg(115), 0u);
  // ADC range multiplier 1 (116 bits 8-9 and 100), then ADC gain 200.
  EXPECT_NE(FindWrites(cam.chip().writes(), {{116, 0}, {100, 0}, {116, 200}},
                       kRows12Bit64Outputs.size()),
            std::string::npos);
}

// With sensor initialisation disabled the rows are written all the same,
// but nothing is trained and the frame buffer is left alone.
TEST(Cmv12000Open, WithInitDisabledWritesTheRowsAndLeavesTheFrameBuffer) {
  OpenCmv12000 cam(true);
  ASSERT_TRUE(cam.ready());
  EXPECT_EQ(FindWrites(cam.chip().writes(), kRows12Bit64Outputs), 0u);
  EXPECT_EQ(cam.chip().trainings(), 0);
  EXPECT_TRUE(cam.chip().frame_buffer_words().empty());
}

// The exposure reaches the sensor's count registers 71 and 72 and reads back
// as the realised time; the gain picks the PGA step of register 115.
TEST(Cmv12000Open, ExposureAndGainReachTheChip) {
  OpenCmv12000 cam(false);
  ASSERT_TRUE(cam.ready());
  const KVHANDLE h = cam.handle();
  // The counts of an exposure from the camera's clock and bit depth (read
  // through the public interface) and the sensor's timing registers 82 (low
  // byte) and 85; the time read back is that of the counts.
  const double clock = GetFloat(h, "sensor_clock_freq_hz");
  const double depth = GetInt(h, "sensor_bit_depth");
  const double r82 = cam.chip().Reg(82) & 0xFF;
  const double r85 = cam.chip().Reg(85);
  const double unit = 1e6 / clock * depth;
  for (float t : {1000.0f, 25000.5f, 3000000.0f}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(SetFloat(h, "exposure", t), KV_OK);
    const uint32_t counts = static_cast<uint32_t>((t / unit - 1 - 34 * r82) / (r85 + 1) + 1);
    EXPECT_EQ(cam.chip().Reg(71), counts & 0xFFFF);
    EXPECT_EQ(cam.chip().Reg(72), counts >> 16);
    const double realised = ((counts - 1.0) * (r85 + 1) + 1 + 34 * r82) * unit + 0.499;
    EXPECT_NEAR(GetFloat(h, "exposure"), realised, 1e-3 * realised);
  }
  struct Case {
    float db;
    uint32_t code;
  };
  for (const Case& c : {Case{6.02f, 1}, Case{12.0f, 7}, Case{2.5f, 15}, Case{0.0f, 0}}) {
    SCOPED_TRACE(c.db);
    ASSERT_EQ(SetFloat(h, "gain", c.db), KV_OK);
    EXPECT_EQ(cam.chip().Reg(115), c.code);
  }
}

}  // namespace
}  // namespace test_cmv12000_open_test
