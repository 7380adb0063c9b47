// The kit's IMX675 cameras (1579 mono, 1580 colour) opened by the USB
// enumerator on the kit's CX3 camera with the sensor chip behind the
// bridge's I2C requests, sensor initialisation on: the IMX675 entry builds
// the handler table and Initialize programs the sensor (the bridge's mode
// requests, the register program, the line period) and ends with the
// bridge's trigger time; a refused bridge request or sensor write anywhere
// in Initialize fails the open. A model id the entry does not know gets the
// same handlers without a definition and one error line.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX675_Handlers.h"
#include "camera_models/SAL_IMX675_USB_Selects.h"
#include "tests/Layers/SAL/imx675_test_support.h"
#include "tests/camera_models/cx3_open_support.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/mipi_imx_chip.h"

namespace test_imx675_open_test {
namespace {

using cx3_open_test::Cx3UsbCamera;
using pcie_harness_test::FindWord;
using pcie_harness_test::InOrder;

constexpr uint32_t kSensorType = 59;

// The mode requests of free-running operation, one byte each.
const std::vector<std::string> kFreeRunModeRequests = {"83:0", "80:21", "81:1", "82:0", "83:1"};

// The bridge's trigger time, the last step of Initialize.
const std::string kTriggerTime = "88:20000";

// The position of the last word of `words` that starts with `prefix`, or
// the size of `words`.
size_t LastStartingWith(const std::vector<std::string>& words, const std::string& prefix) {
  for (size_t i = words.size(); i > 0; --i) {
    if (words[i - 1].rfind(prefix, 0) == 0) return i - 1;
  }
  return words.size();
}

// ---------------------------------------------------------------------------
// The open

class Imx675Open : public ::testing::TestWithParam<uint32_t> {};

// The entry's handler table over the model's definition; Initialize sends
// the free-run mode requests, then the whole register program as one
// unbroken run followed by the mode register 0x30A6, and at its end the
// bridge's trigger time 20000 after the last program pass; the sensor is
// left in standby with its timing stopped and no hold set.
TEST_P(Imx675Open, InitializeProgramsTheSensorThroughTheBridge) {
  const uint32_t model = GetParam();
  Cx3UsbCamera camera(model);
  ASSERT_TRUE(camera.ready());
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  SAL_Context* ctx = camera.sal();
  ASSERT_NE(ctx, nullptr);

  const DAL_CameraAttributes& a = camera.cal()->DAL_ctx.attributes;
  EXPECT_EQ(a.model_id, model);
  EXPECT_EQ(a.sensor_type, kSensorType);
  const SAL_Handlers& h = ctx->handlers;
  EXPECT_EQ(h.Initialize, &SAL_IMX675_Initialize);
  EXPECT_EQ(h.SetExposureTime, &SAL_IMX675_SetExposureTime);
  EXPECT_EQ(h.SetLineSource, &SAL_IMX675_SetLineSource);
  EXPECT_EQ(h.AcquisitionAbort, &SAL_IMX675_AcquisitionStop);
  // The entry leaves the select slot at its default.
  auto defaults = std::make_unique<SAL_Context>();
  SAL_Default_Fill_Handlers(defaults.get());
  EXPECT_EQ(h.FillSalHandlers, defaults->handlers.FillSalHandlers);
  EXPECT_EQ(ctx->definition.PixelColorFilter.value, model == 1579 ? 1u : 2u);

  const std::vector<std::string> trace = camera.Trace();
  ASSERT_TRUE(InOrder(trace, kFreeRunModeRequests));
  const size_t mode_on = FindWord(trace, "83:1");
  std::vector<std::string> program;
  for (const imx675_test::RegisterWrite& w : imx675_test::ExpandedProgram()) {
    program.push_back(cx3_open_test::WriteWord(w.address, w.value));
  }
  ASSERT_EQ(program.size(), 134u);
  program.push_back("W(0x30A6,0x0)");
  EXPECT_TRUE(cx3_open_test::StretchAt(trace, mode_on + 1, program));
  // Request 88 comes once, after the last program pass.
  const size_t trigger_time = FindWord(trace, kTriggerTime);
  ASSERT_LT(trigger_time, trace.size()) << "no trigger time";
  EXPECT_EQ(LastStartingWith(trace, "88:"), trigger_time);
  EXPECT_GT(trigger_time, LastStartingWith(trace, program.front()));
  EXPECT_EQ(camera.bridge().Value(88), 20000u);

  EXPECT_TRUE(camera.chip().InStandby());
  EXPECT_FALSE(camera.chip().MasterRunning());
  EXPECT_FALSE(camera.chip().Held());
}

INSTANTIATE_TEST_SUITE_P(Models, Imx675Open, ::testing::Values(1579u, 1580u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Model" + std::to_string(info.param);
                         });

// ---------------------------------------------------------------------------
// Failures

// A bridge request or sensor access refused anywhere in Initialize (the
// stop's register read, the first mode request, a write of the program,
// the trigger time at the end) stops it there and the enumerator's open
// answers "not initialised" with no context handed out.
TEST(Imx675OpenFailure, ARefusedBridgeRequestFailsTheOpen) {
  const cx3_open_test::Refusal refusals[] = {
      {"stop's register read", CX3_REQUEST_I2C_READ, 1, 0, "!R(0x3002)", "83:0"},
      {"first mode request", 83, 1, 0, "!83:0", "W(0x3018,0x4)"},
      {"program write", 0, 0, 0x3C30, "!W(0x3C30,0x73)", "W(0x30A6,0x0)"},
      {"trigger time", 88, 1, 0, "!88:20000", ""},
  };
  for (const cx3_open_test::Refusal& r : refusals) {
    cx3_open_test::ExpectOpenStopsAt(1580, "SAL_IMX675_Initialize", r);
  }
}

// ---------------------------------------------------------------------------
// The entry without a model it knows

// Model 1581 is not one of the entry's: it logs the invalid-model line and
// builds the same handler table as for 1580, but no definition (the colour
// filter and the sensor size stay unset); 1580 logs nothing of it.
TEST(Imx675Entry, AnUnknownModelGetsTheHandlersWithoutADefinition) {
  const std::string line = "SAL_IMX675_Fill_Handlers Error: Invalid Device Model Name\n";
  const cx3_open_test::EntryLogs logs = cx3_open_test::ExpectHandlersWithoutDefinition(
      SAL_IMX675_Fill_Handlers, kSensorType, 1580, 1581, &SAL_IMX675_Initialize);
  EXPECT_EQ(logs.known.find(line), std::string::npos) << logs.known;
  EXPECT_NE(logs.unknown.find(line), std::string::npos) << logs.unknown;
}

}  // namespace
}  // namespace test_imx675_open_test
