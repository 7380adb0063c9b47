// The IMX811 handlers of the QRL board on a kit board: the supply probes
// (register and half-word per selector, 12-bit readings from bit 3), the
// probe selector, the image area stored without a mode update, and the copy
// of the 10-bit gradation compression defaults.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX811_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_QRL_Handlers.h"
#include "tests/Layers/SAL/imx811_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx811_qrl_test {
namespace {

using imx811_test::Imx811Camera;
using imx811_test::kQrl;
using imx811_test::Quiet;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kReg5V0 = 78;
constexpr uint32_t kRegAdj2 = 79;
constexpr uint32_t kRegAdj1 = 86;

// Options for a camera with the QRL interface type and every other field at its default. The tests
// build a fresh camera from it wherever state left by an earlier case could hide a failure.
imx811_test::Options Qrl() {
  imx811_test::Options o;
  o.interface_type = kQrl;
  return o;
}

// A QRL camera whose three probe words differ, so a reading shows which
// register and which half it came from:
//   79: current 8 (0x0040), voltage 50 (0x0190)
//   86: current 20 (0x00A0), voltage 100 (0x0320)
//   78: bit 15 set in both halves above the 12-bit reading: current 1
//       (0x8008), voltage 2 (0x8010)
void LoadProbeWords(Imx811Camera& cam) {
  // The high half is the current and the low half the voltage, each shifted right by 3: 0x0040 =
  // 64 gives 8, and 0x0190 = 400 gives 50.
  cam.SetCameraReg(kRegAdj2, 0x00400190);
  cam.SetCameraReg(kRegAdj1, 0x00A00320);
  // Without the 12-bit mask, 0x8008 >> 3 would read 0x1001 = 4097 instead of 1, so this word fails
  // a handler that only shifts.
  cam.SetCameraReg(kReg5V0, 0x80088010);
}

// Goes into a settable slot. Its code differs from the GC_ERR_ codes the tests expect elsewhere,
// so seeing -10003 come back shows that the setter passes on the slot's own answer.
int32_t Refuse(SAL_Context*, uint32_t) { return -10003; }

// The QRL board's probe selectors and both image areas as the features'
// lists, so that the table's settable checks accept them.
constexpr uint32_t kProbeSelectors[] = {2, 3, 4, 5, 17, 18};
constexpr uint32_t kImageAreas[] = {0, 1};
// Needed before a setter call that should succeed: a value that is not in the feature's list is
// refused by the settable check.
void QrlFeatures(Imx811Camera& cam) {
  sal_common_test::MakeEnum(cam.def().ProbeSelector, kProbeSelectors);
  sal_common_test::MakeEnum(cam.def().ImageArea, kImageAreas);
}

// ---------------------------------------------------------------------------
// Probes

TEST(Imx811QrlProbe, ReadingPerSelector) {
  struct Case {
    uint32_t selector;
    double value;
  };
  // Volts are the reading times 0.008 and amperes the reading times 0.00004 / 0.015. Selectors 2
  // and 4 are currents with 3 and 5 as their voltages, but the last pair is the other way round:
  // 17 is the voltage and 18 the current.
  const Case cases[] = {
      {3, 50 * 0.008},              // 0.4 V
      {2, 8 * 0.00004 / 0.015},     // about 0.0213 A
      {5, 100 * 0.008},             // 0.8 V
      {4, 20 * 0.00004 / 0.015},    // about 0.0533 A
      {17, 2 * 0.008},              // 0.016 V
      {18, 1 * 0.00004 / 0.015},    // about 0.00267 A
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    Imx811Camera cam(Qrl());
    LoadProbeWords(cam);
    cam.def().ProbeSelector.value = c.selector;
    float value = -1.0f;
    ASSERT_EQ(SAL_IMX811_QRL_GetProbeValue(cam.ctx(), &value), GC_ERR_SUCCESS);
    EXPECT_NEAR(value, c.value, 1e-6);
    // The handler returns the reading through the pointer and also stores it in the feature, and
    // both must agree.
    EXPECT_FLOAT_EQ(cam.def().ProbeValue.value, value);
  }
}

TEST(Imx811QrlProbe, TheDocumentedWord) {
  Imx811Camera cam(Qrl());
  // One register word serves both readings, so only the selector changes between the two calls.
  // The other two probe registers stay unloaded, and a reading taken from them would miss the
  // expected values.
  cam.SetCameraReg(kRegAdj2, 0x00400190);
  float volts = 0.0f;
  float amperes = 0.0f;
  cam.def().ProbeSelector.value = 3;
  ASSERT_EQ(SAL_IMX811_QRL_GetProbeValue(cam.ctx(), &volts), GC_ERR_SUCCESS);
  cam.def().ProbeSelector.value = 2;
  ASSERT_EQ(SAL_IMX811_QRL_GetProbeValue(cam.ctx(), &amperes), GC_ERR_SUCCESS);
  EXPECT_NEAR(volts, 0.4f, 1e-6f);
  EXPECT_NEAR(amperes, 0.0213f, 0.0001f);
}

TEST(Imx811QrlProbe, UnsupportedSelectorsAndNullOutput) {
  // 1 and 6 border the supported range 2 to 5, and 16 and 19 border the pair 17 and 18, so a range
  // check that is off by one shows up here.
  for (const uint32_t selector : {0u, 1u, 6u, 8u, 16u, 19u}) {
    SCOPED_TRACE(selector);
    Imx811Camera cam(Qrl());
    LoadProbeWords(cam);
    cam.def().ProbeSelector.value = selector;
    // 9 here and -1 below are marks that no probe word yields; both must survive, since a refused
    // selector may change neither the feature nor the caller's variable.
    cam.def().ProbeValue.value = 9.0f;
    float value = -1.0f;
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { r = SAL_IMX811_QRL_GetProbeValue(cam.ctx(), &value); });
    EXPECT_EQ(r, GC_ERR_ERROR);
    EXPECT_NE(log.find("SAL_IMX811_QRL_GetProbeValue Error: Unsupported ProbeSelector"),
              std::string::npos)
        << log;
    EXPECT_FLOAT_EQ(value, -1.0f);
    EXPECT_FLOAT_EQ(cam.def().ProbeValue.value, 9.0f);
  }
  Imx811Camera cam(Qrl());
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { r = SAL_IMX811_QRL_GetProbeValue(cam.ctx(), nullptr); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("in:../Layers/SAL/B/SAL_IMX811_QRL_Handlers SAL_IMX811_QRL_GetProbeValue"),
            std::string::npos)
      << log;
}

TEST(Imx811QrlProbe, SelectorStoredUnlessRefused) {
  Imx811Camera cam(Qrl());
  QrlFeatures(cam);
  ASSERT_EQ(SAL_IMX811_QRL_SetProbeSelector(cam.ctx(), 17), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().ProbeSelector.value, 17u);

  Quiet quiet;
  // Replaced only after 17 has been stored, so the refused call has an earlier value to preserve.
  cam.slots().IsProbeSelector_Settable = &Refuse;
  EXPECT_EQ(SAL_IMX811_QRL_SetProbeSelector(cam.ctx(), 3), -10003);
  EXPECT_EQ(cam.def().ProbeSelector.value, 17u);
  EXPECT_EQ(SAL_IMX811_QRL_SetProbeSelector(nullptr, 3), GC_ERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Image area

TEST(Imx811QrlImageArea, StoredWithoutAModeUpdate) {
  Imx811Camera cam(Qrl());
  QrlFeatures(cam);
  // Taken before the call, because a mode update that recalculated the size limits would show as a
  // changed WidthMax.
  const uint32_t width_max = cam.def().WidthMax.value;
  ASSERT_EQ(SAL_IMX811_QRL_SetImageArea(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().ImageArea.value, 1u);
  EXPECT_TRUE(cam.SensorWrites().empty());
  // Stronger than the sensor check above: no camera register is written either, so the new area
  // lives in the feature value alone.
  EXPECT_EQ(cam.board().write_count(), 0u);
  EXPECT_EQ(cam.def().WidthMax.value, width_max);
}

TEST(Imx811QrlImageArea, RefusedWithoutRegisterAccessOrWhenNotSettable) {
  struct Case {
    const char* name;
    bool no_set_reg;
    bool no_get_reg;
    bool refusing_slot;
    int32_t code;
  };
  const Case cases[] = {
      {"no SetReg", true, false, false, GC_ERR_NOT_IMPLEMENTED},
      {"no GetReg", false, true, false, GC_ERR_NOT_IMPLEMENTED},
      {"not settable", false, false, true, -10003},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx811Camera cam(Qrl());
    QrlFeatures(cam);
    // The setter checks for both register handlers although a successful call writes no register.
    // The feature lists are filled first, so the refusal comes from the removed handler and not
    // from an unlisted value.
    DAL_Context* dal = cam.base().cam().dal();
    if (c.no_set_reg) dal->handlers.SetReg = nullptr;
    if (c.no_get_reg) dal->handlers.GetReg = nullptr;
    if (c.refusing_slot) cam.slots().IsImageArea_Settable = &Refuse;
    EXPECT_EQ(SAL_IMX811_QRL_SetImageArea(cam.ctx(), 1), c.code);
    EXPECT_EQ(cam.def().ImageArea.value, 0u);
  }
  EXPECT_EQ(SAL_IMX811_QRL_SetImageArea(nullptr, 1), GC_ERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Gradation compression defaults

const Writes kGradation = {
    {0x2003, 0}, {0x2004, 0}, {0x2005, 0}, {0x2006, 0}, {0x2007, 0}, {0x2008, 1}, {0x2009, 0},
    {0x200A, 1}, {0x200B, 0}, {0x200C, 1}, {0x200D, 0}, {0x200E, 1}, {0x200F, 0}, {0x2010, 1},
};

TEST(Imx811QrlGradation, SameSequenceAsTheSensorFile) {
  Imx811Camera cam(Qrl());
  ASSERT_EQ(SAL_IMX811_QRL_SetDefaultGradationCompressionFor10bits(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWrites(), kGradation);

  // Without this, the second comparison would see the 14 writes of the first call followed by 14
  // more.
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX811_SetDefaultGradationCompressionFor10bits(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWrites(), kGradation);
}

TEST(Imx811QrlGradation, FirstFailureEndsTheSequence) {
  Quiet quiet;
  Imx811Camera cam(Qrl());
  // 0x2008 is the sixth entry of the list, so the five writes 0x2003 to 0x2007 remain. The failed
  // write is not recorded, and nothing after it may be sent.
  cam.chip().FailNextWrite(0x2008);
  EXPECT_NE(SAL_IMX811_QRL_SetDefaultGradationCompressionFor10bits(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWrites(), Writes(kGradation.begin(), kGradation.begin() + 5));
}

}  // namespace
}  // namespace test_imx811_qrl_test
