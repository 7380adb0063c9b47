// The kit's IMX568 cameras (1589 colour, 1590 and 1984 mono) opened by the
// USB enumerator on the kit's CX3 camera with the sensor chip behind the
// bridge's I2C requests, sensor initialisation on: the IMX568 entry builds
// the handler table and Initialize programs the sensor's free-running mode
// (the bridge's mode requests, the register program in its 8-bit column,
// the mode registers, the bridge firmware's version and, from version 400,
// the bridge timing pairs); a refused bridge request or sensor write in
// Initialize fails the open. A model id the entry does not know gets the
// same handlers without a definition and without a word in the log.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Handlers.h"
#include "camera_models/SAL_IMX568_USB_Selects.h"
#include "tests/camera_models/cx3_open_support.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/mipi_imx_chip.h"

namespace test_imx568_open_test {
namespace {

using cx3_open_test::Cx3UsbCamera;
using cx3_open_test::RegisterRun;
using pcie_harness_test::FindWord;
using pcie_harness_test::InOrder;

constexpr uint32_t kSensorType = 60;
constexpr uint32_t kColourModel = 1589;

// The sensor's register program in its 8-bit column, in the order it is
// written: the 17 rows that depend on the bit depth, then the others.
const std::vector<RegisterRun> kProgram = {
    {0x3200, 1, {0x25}},
    {0x3430, 1, {0x02}},
    {0x35A4, 4, {0x62, 0x62}},
    {0x35EC, 1, {0x62}},
    {0x433C, 1, {0x8A, 0x02, 0xE8, 0x05, 0x9E, 0x0C}},
    {0x446A, 4, {0x4C, 0x51, 0x57}},
    {0x44EC, 4, {0x3F, 0x44, 0x4A}},
    {0x3014, 1, {0xF0, 0xD2, 0x80}},
    {0x3018, 1, {0x18, 0x03}},
    {0x301B, 1, {0x2A}},
    {0x321C, 1, {0x80, 0x05, 0x34, 0x01}},
    {0x3224, 1, {0x80, 0x14, 0xB0, 0x90}},
    {0x3502, 1, {0x08}},
    {0x3542, 1, {0x27}},
    {0x354A, 1, {0x20}},
    {0x359C, 1, {0x0F}},
    {0x35A5, 1, {0x12}},
    {0x35A9, 1, {0x42}},
    {0x35AC, 1, {0x62}},
    {0x35B6, 1, {0x02}},
    {0x35ED, 1, {0x12}},
    {0x35F0, 1, {0xFB, 0x0B, 0xFB, 0x0B}},
    {0x3904, 1, {0x02}},
    {0x3E30, 1, {0x4E}},
    {0x3E96, 1, {0x01}},
    {0x3EA0, 1, {0x4C}},
    {0x3F3A, 1, {0x04}},
    {0x4056, 1, {0x23}},
    {0x4096, 1, {0x23}},
    {0x4182, 1, {0x00}},
    {0x41A2, 1, {0x03}},
    {0x4232, 1, {0x3C}},
    {0x4306, 1, {0x00, 0x00, 0x00, 0x00}},
    {0x4310, 1, {0x04, 0x04, 0x04, 0x04}},
    {0x4467, 1, {0x83}},
    {0x4749, 1, {0x9F, 0x99, 0x09}},
    {0x4788, 1, {0x04}},
    {0x479C, 1, {0x40}},
    {0x4864, 4, {0xDC, 0xDC, 0xDC}},
    {0x48A4, 4, {0xF4, 0xF4, 0xF4}},
    {0x3CA4, 1, {0x80, 0x0D}},
    {0x3CB4, 1, {0x2F, 0x00, 0x68, 0x00, 0x39, 0x00, 0x37, 0x00, 0x28, 0x00,
                 0x3F, 0x00, 0x2F, 0x00, 0xB5, 0x00, 0x0F, 0x00, 0x4C, 0x00}},
};

// The mode requests of free-running operation, one byte each.
const std::vector<std::string> kFreeRunModeRequests = {"83:0", "80:22", "81:1", "82:0", "83:1"};

struct Case {
  uint32_t model_id;
  uint32_t firmware;  // the bridge firmware's version (0: an old bridge)
};

// What free-running mode writes after the program: the mode registers, the
// second parameter pair, the firmware version read and, from version 400,
// the bridge timing parameters 0 and 2 (both 0); the colour model's
// register 0x3797, then the four registers every mode writes.
std::vector<std::string> AfterTheProgram(const Case& c) {
  std::vector<std::string> words = {"W(0x3400,0x0)", "W(0x343C,0x0)", "80:21", "81:0", "192?"};
  if (c.firmware >= 400) {
    for (const char* w : {"106:0", "107:0", "106:2", "107:0"}) words.push_back(w);
  }
  if (c.model_id == kColourModel) words.push_back("W(0x3797,0x20)");
  for (const char* w : {"W(0x3942,0x3)", "W(0x3480,0x20)", "W(0x323D,0x0)", "W(0x3104,0x3)"}) {
    words.push_back(w);
  }
  return words;
}

fakehw::UsbKitOptions WithFirmware(uint32_t version) {
  fakehw::UsbKitOptions options;
  options.cx3_bridge = fakehw::Cx3Firmware(version);
  return options;
}

// ---------------------------------------------------------------------------
// The open

class Imx568Open : public ::testing::TestWithParam<Case> {};

// The entry's handler table over the model's definition; Initialize sends
// the free-run mode requests, then the 96 program rows as one unbroken run
// and the rest of the free-running mode (the bridge timing pairs only on a
// firmware of version 400 or later); the sensor is left in standby with its
// timing stopped and no hold set.
TEST_P(Imx568Open, InitializeProgramsTheFreeRunningSensor) {
  const Case& c = GetParam();
  Cx3UsbCamera camera(c.model_id, WithFirmware(c.firmware));
  ASSERT_TRUE(camera.ready());
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  SAL_Context* ctx = camera.sal();
  ASSERT_NE(ctx, nullptr);

  const DAL_CameraAttributes& a = camera.cal()->DAL_ctx.attributes;
  EXPECT_EQ(a.model_id, c.model_id);
  EXPECT_EQ(a.sensor_type, kSensorType);
  const SAL_Handlers& h = ctx->handlers;
  EXPECT_EQ(h.Initialize, &SAL_IMX568_Initialize);
  EXPECT_EQ(h.SetExposureTime, &SAL_IMX568_SetExposureTime);
  EXPECT_EQ(h.SetTriggerMode, &SAL_IMX568_SetTriggerMode);
  EXPECT_EQ(h.AcquisitionAbort, &SAL_IMX568_AcquisitionStop);
  // The entry leaves the select slot at its default.
  auto defaults = std::make_unique<SAL_Context>();
  SAL_Default_Fill_Handlers(defaults.get());
  EXPECT_EQ(h.FillSalHandlers, defaults->handlers.FillSalHandlers);
  EXPECT_EQ(ctx->definition.PixelColorFilter.value == 1, c.model_id != kColourModel);

  const std::vector<std::string> trace = camera.Trace();
  ASSERT_TRUE(InOrder(trace, kFreeRunModeRequests));
  const size_t mode_on = FindWord(trace, "83:1");
  std::vector<std::string> program = cx3_open_test::ProgramWords(kProgram);
  ASSERT_EQ(program.size(), 96u);
  const std::vector<std::string> after = AfterTheProgram(c);
  program.insert(program.end(), after.begin(), after.end());
  EXPECT_TRUE(cx3_open_test::StretchAt(trace, mode_on + 1, program));
  if (c.firmware < 400) {
    EXPECT_EQ(FindWord(trace, "106:0"), trace.size()) << "a timing pair on an old bridge";
  }

  EXPECT_TRUE(camera.chip().InStandby());
  EXPECT_FALSE(camera.chip().MasterRunning());
  EXPECT_FALSE(camera.chip().Held());
}

INSTANTIATE_TEST_SUITE_P(Models, Imx568Open,
                         ::testing::Values(Case{1589, 0}, Case{1590, 0}, Case{1984, 400}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "Model" + std::to_string(info.param.model_id) + "Firmware" +
                                  std::to_string(info.param.firmware);
                         });

// ---------------------------------------------------------------------------
// Failures

// A bridge request or sensor write refused in Initialize (the first mode
// request, the first program row, the firmware version read) stops it
// there and the enumerator's open answers "not initialised" with no context
// handed out.
TEST(Imx568OpenFailure, ARefusedBridgeRequestFailsTheOpen) {
  // The first firmware read is the bridge's common initialisation's.
  const cx3_open_test::Refusal refusals[] = {
      {"first mode request", 83, 1, 0, "!83:0", "W(0x3200,0x25)"},
      {"first program row", 0, 0, 0x3200, "!W(0x3200,0x25)", "W(0x3430,0x2)"},
      {"firmware version read", 192, 2, 0, "!192?", "W(0x3942,0x3)"},
  };
  for (const cx3_open_test::Refusal& r : refusals) {
    cx3_open_test::ExpectOpenStopsAt(1590, "SAL_IMX568_Initialize", r);
  }
}

// ---------------------------------------------------------------------------
// The entry without a model it knows

// Model 1234 is not one of the entry's: it builds the same handler table as
// for 1590, but no definition (the colour filter and the sensor size stay
// unset), and logs nothing.
TEST(Imx568Entry, AnUnknownModelGetsTheHandlersWithoutADefinitionOrAWord) {
  const cx3_open_test::EntryLogs logs = cx3_open_test::ExpectHandlersWithoutDefinition(
      SAL_IMX568_Fill_Handlers, kSensorType, 1590, 1234, &SAL_IMX568_Initialize);
  EXPECT_EQ(logs.unknown, "");
}

}  // namespace
}  // namespace test_imx568_open_test
