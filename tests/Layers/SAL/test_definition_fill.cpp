// Model definition fills: the stores by member kind, the build order of a
// model select and of a route fill, the rebuild through DeviceInitToDefaults,
// and the checks of the content every definition keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_DeviceInitToDefaults.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "camera_models/SAL_DefinitionContent.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "sal_defaults_test_support.h"

namespace {

// ---------------------------------------------------------------------------
// A small synthetic model, written the way every definition fill is.

const uint32_t kPixelFormats[] = {0x01080001, 0x010C0047};
// An enum feature keeps a pointer to its list rather than a copy of it, so these arrays need
// static storage. A list local to the fill function would dangle as soon as the fill returned.
const uint32_t kColorFilter[] = {1};
const uint32_t kAcquisitionMode[] = {2};
const uint32_t kExposureMode[] = {1, 4};
const uint32_t kTriggerMode[] = {0, 1};
const uint32_t kTriggerActivation[] = {0, 1};
// Shared by the selectors and modes that offer code 0 alone. Changing it changes all of those
// lists at once.
const uint32_t kZero[] = {0};
const uint32_t kTriggerSource[] = {0, 1, 2};
const uint32_t kLineMode[] = {0, 1};
const uint32_t kLineFormat[] = {1};
const uint32_t kTestPatternGenerator[] = {0, 1};
const uint32_t kClockSelector[] = {0};

// Writes the definition members and nothing else in the context. The stores are unconditional
// because a rebuild runs this over a record already in use, and a skipped store would let an old
// value survive. Members not named here, such as DecimationHorizontal, keep what the default fill
// gave them. The result has to satisfy both content checks, since the tests further down start
// from it and break one rule at a time.
void SAL_FillCameraDefinition_Test(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  SAL_DefineText(d.DeviceModelName, "ZL-TEST-2048");
  // The content check demands the placeholder text for the firmware version, so a real version
  // string here would be reported.
  SAL_DefinePlaceholder(d.DeviceFirmwareVersion);
  SAL_DefinePlaceholder(d.DeviceID);
  SAL_DefinePlaceholder(d.DeviceUserID);
  SAL_DefineText(d.DeviceFamilyName, "ZL");
  SAL_DefineAvailable(d.TimeStamp);
  SAL_DefinePlaceholder(d.DeviceVersion);
  SAL_DefinePlaceholder(d.DeviceSerialNumber);
  SAL_DefineEnum(d.DeviceClockSelector, 0, kClockSelector);
  SAL_DefineRange(d.DeviceClockFrequency, 75000000.0f, 75000000.0f, 75000000.0f);
  SAL_DefineRange(d.SensorWidth, 2048, 2048, 2048, 1);
  SAL_DefineRange(d.SensorHeight, 1088, 1088, 1088, 1);
  // The step of 16 decides what the default check accepts: 1024 is 64 steps of 16 and passes, 1020
  // is no multiple of 16 and is refused.
  SAL_DefineRange(d.Width, 2048, 16, 2048, 16);
  SAL_DefineRange(d.Height, 1088, 8, 1088, 8);
  // The value has to occur in the list, or the form check reports it. Here it is the second entry,
  // so the default need not come first.
  SAL_DefineEnum(d.PixelFormat, 0x010C0047, kPixelFormats);
  SAL_DefineRange(d.BinningVertical, 1, 1, 2, 1);  // BinningHorizontal left out
  SAL_DefineRange(d.OffsetX, 0, 0, 0, 16);
  SAL_DefineRange(d.OffsetY, 0, 0, 0, 8);
  SAL_DefineEnum(d.PixelColorFilter, 1, kColorFilter);
  SAL_DefineRange(d.SensorBitDepth, 12, 8, 12, 2);
  SAL_DefineEnum(d.TestPatternGeneratorSelector, 1, kTestPatternGenerator);
  SAL_DefineRange(d.WidthMax, 2048, 2048, 2048, 1);
  SAL_DefineRange(d.HeightMax, 1088, 1088, 1088, 1);
  // The common content check accepts only value 2 with the list {2} for this member.
  SAL_DefineEnum(d.AcquisitionMode, 2, kAcquisitionMode);
  SAL_DefineAvailable(d.AcquisitionStart);
  SAL_DefineAvailable(d.AcquisitionStop);
  SAL_DefineEnum(d.ExposureMode, 1, kExposureMode);
  SAL_DefineRange(d.ExposureTime, 1000.0f, 10.0f, 10000000.0f);
  SAL_DefineEnum(d.TriggerSelector, 0, kZero);
  SAL_DefineEnum(d.TriggerMode, 0, kTriggerMode);
  SAL_DefineAvailable(d.TriggerSoftware);
  SAL_DefineEnum(d.TriggerSource, 0, kTriggerSource);
  SAL_DefineEnum(d.TriggerActivation, 0, kTriggerActivation);
  SAL_DefineRange(d.AcquisitionFrameRate, 100.0f, 0.1f, 1000.0f);
  SAL_DefineEnum(d.AcquisitionTimingMode, 0, kZero);
  SAL_DefineRange(d.AcquisitionFrameCount, 0, 0, 4294967295u, 1);
  SAL_DefineEnum(d.LineSelector, 0, kZero);
  SAL_DefineEnum(d.LineMode, 0, kLineMode);
  SAL_DefineAvailable(d.LineStatus);
  SAL_DefineEnum(d.LineFormat, 1, kLineFormat);
  SAL_DefineEnum(d.GainSelector, 0, kZero);
  SAL_DefineAvailable(d.PayloadSize);
}

// Stand-ins for the later steps of a build, recording their order.
std::vector<std::string>& Steps() {
  // A function-local static lives for the whole run, so steps from one test would still be there
  // in the next. The fixture clears it before each test, and some tests clear it again halfway to
  // drop the steps of the first build.
  static std::vector<std::string> steps;
  return steps;
}

// Does the same as InterfaceSetWidth. They are separate functions so that the address left in the
// SetWidth slot tells which step wrote it last.
int32_t CommonSetWidth(SAL_Context* ctx, uint32_t value) {
  ctx->definition.Width.value = value;
  return GC_ERR_SUCCESS;
}
int32_t InterfaceSetWidth(SAL_Context* ctx, uint32_t value) {
  ctx->definition.Width.value = value;
  return GC_ERR_SUCCESS;
}
int32_t SensorInitialize(SAL_Context* ctx) {
  // Records the width as it stands at the moment of the call, which lets a test see whether the
  // record was rebuilt before Initialize ran.
  Steps().push_back("Initialize Width=" + std::to_string(ctx->definition.Width.value));
  // An unusual answer on purpose: a caller that replaced it with success would be noticed.
  return GC_ERR_BUSY;
}
int32_t OverrideGetWidthMax(SAL_Context*, uint32_t* out) {
  *out = 99;
  return GC_ERR_SUCCESS;
}

// Stands for the common step and installs the real SAL_Common_DeviceInitToDefaults, so the rebuild
// tests run production code. It also writes to the definition, which is why it has to come after
// the definition step, and why a build without it leaves this range at zeros.
void TestCommonFill(SAL_Context* ctx) {
  Steps().push_back("common");
  ctx->handlers.SetWidth = CommonSetWidth;
  ctx->handlers.DeviceInitToDefaults = SAL_Common_DeviceInitToDefaults;
  SAL_DefineRange(ctx->definition.AcquisitionFrameRateLimitBandwidthBased, 0.0f, 0.0f,
                  100000000.0f);
}
void TestInterfaceFill(SAL_Context* ctx) {
  Steps().push_back("interface");
  // Replaces the setter of the common step, which works only because this step runs later.
  ctx->handlers.SetWidth = InterfaceSetWidth;
}
void TestSensorFill(SAL_Context* ctx) {
  Steps().push_back("sensor");
  ctx->handlers.Initialize = SensorInitialize;
}
void TestOverrides(SAL_Context* ctx) {
  Steps().push_back("overrides");
  ctx->handlers.GetWidth_Max = OverrideGetWidthMax;
}
void RecordingDefinition(SAL_Context* ctx) {
  Steps().push_back("definition");
  SAL_FillCameraDefinition_Test(ctx);
}

// Declared ahead because the two refer to each other: the table below stores this function's
// address, and its body passes the table to the build.
void SAL_Test_FillSalHandlers(SAL_Context* ctx);
// The third entry is the select itself, which the build stores in the FillSalHandlers slot.
// DeviceInitToDefaults can then call that slot to run the same build again on the open context.
const SAL_ModelSelectSteps kTestSelect = {RecordingDefinition, TestCommonFill,
                                          SAL_Test_FillSalHandlers, TestInterfaceFill,
                                          TestSensorFill, TestOverrides};
void SAL_Test_FillSalHandlers(SAL_Context* ctx) { SAL_BuildModelSelect(ctx, kTestSelect); }

// A select that keeps the do-nothing rebuild (no self-store).
void SAL_TestOnce_FillSalHandlers(SAL_Context* ctx) {
  // Works on a copy, because kTestSelect is shared with the ordinary select and must keep its own
  // entry.
  SAL_ModelSelectSteps steps = kTestSelect;
  steps.select = nullptr;
  SAL_BuildModelSelect(ctx, steps);
}

class DefinitionFill : public ::testing::Test {
 protected:
  void SetUp() override { Steps().clear(); }
  // A member, so it is in place from before SetUp until the test object is destroyed.
  sal_test::LogCapture quiet_{KV_DL_DISABLED};
};

// ---------------------------------------------------------------------------
// Stores.

TEST_F(DefinitionFill, TextIsABoundedTerminatedCopy) {
  SAL_TextFeature f;
  // Filling the field with a nonzero byte first shows that the store clears the tail as well.
  // Starting from zeros, a copy that left old bytes behind the text would go unnoticed.
  std::memset(&f, 0x7F, sizeof(f));
  SAL_DefineText(f, "ZL-2048");
  EXPECT_STREQ(f.text, "ZL-2048");
  EXPECT_TRUE(std::all_of(f.text + 7, f.text + 30, [](char c) { return c == 0; }));
  EXPECT_EQ(f.available, 1);
  // The field holds 30 bytes and the last is kept for the terminator, so 34 characters are cut to
  // 29 and text[29] stays 0.
  SAL_DefineText(f, "0123456789012345678901234567890123");  // 34 characters
  EXPECT_EQ(std::string(f.text), "01234567890123456789012345678");  // 29 kept
  EXPECT_EQ(f.text[29], 0);
  SAL_DefinePlaceholder(f);
  EXPECT_STREQ(f.text, "used");
}

TEST_F(DefinitionFill, RangesAndListsByKind) {
  SAL_FeatureRangeF32 f{};
  // The float form takes no increment and writes 1 itself. The form check relies on that and
  // reports a float range whose increment word holds 5.
  SAL_DefineRange(f, 100.0f, 0.25f, 1000.0f);
  EXPECT_EQ(f.value, 100.0f);
  EXPECT_EQ(f.min, 0.25f);
  EXPECT_EQ(f.max, 1000.0f);
  EXPECT_EQ(f.inc, 1u);  // the fourth word of a float range
  EXPECT_EQ(f.available, 1);
  SAL_FeatureRangeU64 t{};
  SAL_DefineRange(t, 0, 0, 10, 1);
  EXPECT_EQ(t.max, 10u);
  EXPECT_EQ(t.available, 1);
  SAL_FeatureEnum e{};
  SAL_DefineEnum(e, 0x010C0047, kPixelFormats);
  // Compares addresses, not contents: the feature must point at the caller's own array.
  EXPECT_EQ(e.list, kPixelFormats);
  EXPECT_EQ(e.count, 2u);
  EXPECT_EQ(e.value, 0x010C0047u);
  EXPECT_EQ(e.available, 1);
  SAL_FeatureRangeU32 v{};
  // Sets the flag and leaves the numbers alone, so the value is still the 0 it was initialised
  // with.
  SAL_DefineAvailable(v);
  EXPECT_EQ(v.available, 1);
  EXPECT_EQ(v.value, 0u);
}

// ---------------------------------------------------------------------------
// The build of a model select.

TEST_F(DefinitionFill, SelectRunsItsStepsInOrder) {
  auto ctx = sal_test::MakeZeroContext();
  SAL_Test_FillSalHandlers(ctx.get());
  EXPECT_EQ(Steps(), (std::vector<std::string>{"definition", "common", "interface", "sensor",
                                               "overrides"}));
  const SAL_Handlers& h = ctx->handlers;
  // Common and interface both wrote this slot. Swapping the two steps would leave CommonSetWidth
  // here.
  EXPECT_EQ(h.SetWidth, &InterfaceSetWidth);  // the later step wins
  EXPECT_EQ(h.GetWidth_Max, &OverrideGetWidthMax);
  EXPECT_EQ(h.FillSalHandlers, &SAL_Test_FillSalHandlers);
  EXPECT_EQ(h.GetWidth_Min, &SAL_DefH_GetWidth_Min);  // defaults where nothing else
  // Walks the whole handler table, because a slot that no step filled would be a null function
  // pointer for its caller. The default fill covers the slots the later steps leave alone.
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    EXPECT_TRUE(SAL_IsHandlerSlotSet(&h, slot)) << SAL_GetHandlerSlotName(slot);
  }
  const SAL_CameraDefinition& d = ctx->definition;
  // Step 1 stays under the definition: BinningHorizontal's value is 1 with
  // no range; the definition's own BinningVertical is as it wrote it.
  EXPECT_EQ(d.BinningHorizontal.value, 1u);
  EXPECT_EQ(d.BinningHorizontal.max, 0u);
  EXPECT_EQ(d.BinningHorizontal.available, 0);
  EXPECT_EQ(d.BinningVertical.max, 2u);
  // Not one of the test's own steps writes FOT, so the flag has to come from the default fill
  // beneath them.
  EXPECT_EQ(d.FOT.available, 1);
  // Written by the common step after the definition, so it also shows that the later step keeps
  // its say over the record.
  EXPECT_EQ(d.AcquisitionFrameRateLimitBandwidthBased.max, 100000000.0f);
  EXPECT_TRUE(SAL_CheckDefinitionForm(d).empty());
  // The true argument also asks for the members that only used definitions write, such as the
  // family name and the gain selector list.
  EXPECT_TRUE(SAL_CheckCommonDefinitionContent(d, true).empty());
}

// With no special handler in the way, the default handlers read the record the fill has written.
// Two kinds of refusal are kept apart: a width off its step is an invalid value, while a pixel
// format missing from the list is a parameter that cannot be set.
TEST_F(DefinitionFill, DefaultsAnswerFromTheDefinition) {
  auto ctx = sal_test::MakeZeroContext();
  SAL_Test_FillSalHandlers(ctx.get());
  SAL_Handlers& h = ctx->handlers;
  char name[30];
  EXPECT_EQ(h.GetDeviceModelName(ctx.get(), name, sizeof(name)), GC_ERR_SUCCESS);
  EXPECT_STREQ(name, "ZL-TEST-2048");
  EXPECT_EQ(h.GetDeviceSerialNumber(ctx.get(), name, sizeof(name)), GC_ERR_SUCCESS);
  EXPECT_STREQ(name, "used");
  EXPECT_EQ(h.IsWidth_Settable(ctx.get(), 1024), GC_ERR_SUCCESS);
  EXPECT_EQ(h.IsWidth_Settable(ctx.get(), 1020), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(h.IsPixelFormat_Settable(ctx.get(), 0x01080001), GC_ERR_SUCCESS);
  EXPECT_EQ(h.IsPixelFormat_Settable(ctx.get(), 0x01100003), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(h.SetAcquisitionMode(ctx.get(), 2), GC_ERR_SUCCESS);  // its one code
  uint32_t total = 0;
  EXPECT_EQ(h.GetHeightTotal(ctx.get(), &total), GC_ERR_SUCCESS);
  EXPECT_EQ(total, 1088u);
  // The start value 5 is a marker. Decimation is not part of this model, so the getter must refuse
  // and leave the caller's variable untouched.
  uint32_t dm = 5;
  EXPECT_EQ(h.GetDecimationHorizontal(ctx.get(), &dm), GC_ERR_NOT_AVAILABLE);
  EXPECT_EQ(dm, 5u);
}

// DeviceInitToDefaults runs the whole build again on the live context, then
// Initialize, and answers Initialize's code.
TEST_F(DefinitionFill, DeviceInitToDefaultsRebuildsBeforeInitialize) {
  // A context that is built once and never used serves as the reference for the byte comparison at
  // the end.
  auto fresh = sal_test::MakeZeroContext();
  SAL_Test_FillSalHandlers(fresh.get());
  auto ctx = sal_test::MakeZeroContext();
  SAL_Test_FillSalHandlers(ctx.get());

  // Handlers change the record and the table while the camera is open.
  ASSERT_EQ(ctx->handlers.SetWidth(ctx.get(), 1024), GC_ERR_SUCCESS);
  // Each change tests another part of the rebuild: the maximum is restored by the definition step,
  // the binning value by the default fill, as this model does not write it, and the handler slot
  // by the handler fills.
  ctx->definition.Width.max = 1024;
  ctx->definition.BinningHorizontal.value = 2;
  ctx->handlers.GetWidth_Min = OverrideGetWidthMax;
  ctx->multislope_exposure_limit[0] = 77;  // only handlers write this
  // Drops the steps of the first build, so the list compared below holds only what the rebuild
  // ran.
  Steps().clear();

  EXPECT_EQ(ctx->handlers.DeviceInitToDefaults(ctx.get()), GC_ERR_BUSY);
  // The recorded width proves the order. Had Initialize run before the rebuild, it would have seen
  // the 1024 set above instead of 2048.
  EXPECT_EQ(Steps(), (std::vector<std::string>{"definition", "common", "interface", "sensor",
                                               "overrides", "Initialize Width=2048"}));
  // A byte comparison works here because both contexts started zeroed, padding included, and their
  // list pointers refer to the same static arrays.
  EXPECT_EQ(std::memcmp(&fresh->definition, &ctx->definition, sizeof(SAL_CameraDefinition)), 0);
  EXPECT_EQ(std::memcmp(&fresh->handlers, &ctx->handlers, sizeof(SAL_Handlers)), 0);
  EXPECT_EQ(ctx->multislope_exposure_limit[0], 77u);  // the context is not zeroed again
}

// The rebuild depends on this: a fill that added to the old state instead of overwriting it would
// drift with each DeviceInitToDefaults.
TEST_F(DefinitionFill, FillingTwiceEqualsFillingOnce) {
  auto once = sal_test::MakeZeroContext();
  auto twice = sal_test::MakeZeroContext();
  SAL_Test_FillSalHandlers(once.get());
  SAL_Test_FillSalHandlers(twice.get());
  SAL_Test_FillSalHandlers(twice.get());
  EXPECT_EQ(std::memcmp(once.get(), twice.get(), sizeof(SAL_Context)), 0);
  // The definition fill alone, twice over the same record, too.
  SAL_FillCameraDefinition_Test(twice.get());
  EXPECT_EQ(std::memcmp(&once->definition, &twice->definition, sizeof(SAL_CameraDefinition)),
            0);
}

TEST_F(DefinitionFill, SelectWithoutSelfStoreIsAppliedOncePerOpen) {
  auto ctx = sal_test::MakeZeroContext();
  SAL_TestOnce_FillSalHandlers(ctx.get());
  // With a null select the default handler stays in the slot. It rebuilds nothing, so a later
  // DeviceInitToDefaults goes straight to Initialize.
  EXPECT_EQ(ctx->handlers.FillSalHandlers, &SAL_Default_Handler_FillSalHandlers);
  ASSERT_EQ(ctx->handlers.SetWidth(ctx.get(), 512), GC_ERR_SUCCESS);
  Steps().clear();
  EXPECT_EQ(SAL_Common_DeviceInitToDefaults(ctx.get()), GC_ERR_BUSY);
  // Only Initialize ran, and it saw the 512 set by the handler. What was changed while the camera
  // was open therefore survives.
  EXPECT_EQ(Steps(), (std::vector<std::string>{"Initialize Width=512"}));
  EXPECT_EQ(ctx->definition.Width.value, 512u);
}

TEST_F(DefinitionFill, DeviceInitToDefaultsWithoutContextOrInitialize) {
  EXPECT_EQ(SAL_Common_DeviceInitToDefaults(nullptr), GC_ERR_INVALID_PARAMETER);
  auto ctx = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(ctx.get());
  // Only the defaults: nothing rebuilt, the default Initialize answers -1003.
  EXPECT_EQ(SAL_Common_DeviceInitToDefaults(ctx.get()), GC_ERR_NOT_IMPLEMENTED);
  // An empty slot must be caught before the call. The answer is the same as from the default
  // handler, so callers need not tell the two cases apart.
  ctx->handlers.Initialize = nullptr;
  EXPECT_EQ(SAL_Common_DeviceInitToDefaults(ctx.get()), GC_ERR_NOT_IMPLEMENTED);
}

// ---------------------------------------------------------------------------
// Route fills (USB and simulated cameras).

TEST_F(DefinitionFill, RouteAppliesTheDefinitionOfTheModelId) {
  // Pairs a model id with a definition fill. The second row has an id but no fill, to test a model
  // that is known by number only.
  const SAL_DefinitionRoute routes[] = {{1800, RecordingDefinition}, {1833, nullptr}};
  auto ctx = sal_test::MakeZeroContext();
  EXPECT_TRUE(SAL_BuildRouteDefinition(ctx.get(), 1800, routes, 2));
  EXPECT_EQ(Steps(), std::vector<std::string>{"definition"});
  EXPECT_EQ(ctx->definition.Width.max, 2048u);
  // A route fill stores no select of its own, so the slot keeps the default handler.
  EXPECT_EQ(ctx->handlers.FillSalHandlers, &SAL_Default_Handler_FillSalHandlers);
  // No common handlers: the bandwidth ceiling stays available with zeros.
  EXPECT_EQ(ctx->definition.AcquisitionFrameRateLimitBandwidthBased.available, 1);
  EXPECT_EQ(ctx->definition.AcquisitionFrameRateLimitBandwidthBased.max, 0.0f);

  auto other = sal_test::MakeZeroContext();
  auto defaults_only = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(defaults_only.get());
  // A false result does not mean an untouched context: the default fill has still run, as the
  // comparison with defaults_only shows. An id with a null fill ends in the same state as an
  // unknown id.
  EXPECT_FALSE(SAL_BuildRouteDefinition(other.get(), 4242, routes, 2));
  EXPECT_FALSE(SAL_BuildRouteDefinition(other.get(), 1833, routes, 2));
  EXPECT_EQ(std::memcmp(other.get(), defaults_only.get(), sizeof(SAL_Context)), 0);
}

// ---------------------------------------------------------------------------
// Content checks.

TEST_F(DefinitionFill, FormCheckFindsBrokenRules) {
  auto ctx = sal_test::MakeZeroContext();
  SAL_Test_FillSalHandlers(ctx.get());
  SAL_CameraDefinition d = ctx->definition;
  ASSERT_TRUE(SAL_CheckDefinitionForm(d).empty());

  // Each row holds one change and the single finding it must cause. Lambdas without captures
  // convert to plain function pointers, so the table needs no other wrapper.
  struct Breakage {
    void (*apply)(SAL_CameraDefinition&);
    const char* finding;
  };
  // Findings print codes in decimal, so 0x01100003 appears as 17825795. Gain, DecimationVertical
  // and TestPattern are absent from this model, so writing any part of them breaks the rule that
  // an unavailable feature stays blank.
  const Breakage cases[] = {
      {[](SAL_CameraDefinition& x) { x.PixelFormat.value = 0x01100003; },
       "PixelFormat: value 17825795 not in its list"},
      {[](SAL_CameraDefinition& x) { std::memset(x.DeviceModelName.text, 'A', 30); },
       "DeviceModelName: text not terminated within its field"},
      {[](SAL_CameraDefinition& x) { x.Gain.max = 24.0f; },
       "Gain: components written without the flag"},
      {[](SAL_CameraDefinition& x) { x.DecimationVertical.value = 2; },
       "DecimationVertical: components written without the flag"},
      {[](SAL_CameraDefinition& x) { x.TestPattern.list = kZero; },
       "TestPattern: components written without the flag"},
      {[](SAL_CameraDefinition& x) { x.LineMode.list = nullptr; },
       "LineMode: count without a list"},
      {[](SAL_CameraDefinition& x) { x.ExposureTime.inc = 5; },
       "ExposureTime: float range with an increment word"},
  };
  for (const Breakage& b : cases) {
    // A fresh copy for each row keeps the breakages apart. The copy shares the list arrays with
    // the original, so a row may redirect a list pointer but must not write through it.
    SAL_CameraDefinition broken = d;
    b.apply(broken);
    // The whole vector is compared, so a second finding caused by the same change fails the test
    // too.
    EXPECT_EQ(SAL_CheckDefinitionForm(broken), std::vector<std::string>{b.finding});
  }
}

TEST_F(DefinitionFill, CommonContentCheckFindsMissingMembers) {
  auto ctx = sal_test::MakeZeroContext();
  SAL_Test_FillSalHandlers(ctx.get());
  const SAL_CameraDefinition d = ctx->definition;

  struct Breakage {
    void (*apply)(SAL_CameraDefinition&);
    // Passed on as the flag that says whether the definition is a used one. Rows about members
    // asked only of used definitions need true.
    bool used;
    const char* finding;
  };
  // Static, so the lambdas can name the arrays without capturing them. The list {3} has one entry
  // like the original, so only its content is wrong.
  static const uint32_t kModeThree[] = {3};
  static const uint32_t kTwoFilters[] = {1, 2};
  const Breakage cases[] = {
      {[](SAL_CameraDefinition& x) { x.PayloadSize.available = 0; }, false,
       "PayloadSize: not available"},
      {[](SAL_CameraDefinition& x) { x.AcquisitionMode.list = kModeThree; }, false,
       "AcquisitionMode: not value 2 with the list {2}"},
      {[](SAL_CameraDefinition& x) { x.TriggerMode.value = 1; }, false,
       "TriggerMode: not value 0 with the list {0, 1}"},
      {[](SAL_CameraDefinition& x) {
         // Value 1 is still in the longer list, so what breaks the rule is the second entry.
         x.PixelColorFilter.list = kTwoFilters;
         x.PixelColorFilter.count = 2;
       },
       false, "PixelColorFilter: not a single entry equal to the value"},
      {[](SAL_CameraDefinition& x) { SAL_DefineText(x.DeviceFirmwareVersion, "01.02"); }, false,
       "DeviceFirmwareVersion: not the placeholder text"},
      {[](SAL_CameraDefinition& x) { x.OffsetY.value = 8; }, true,
       "OffsetY: not value 0, min 0"},
      {[](SAL_CameraDefinition& x) { x.DeviceFamilyName.text[0] = 0; }, true,
       "DeviceFamilyName: no text"},
      {[](SAL_CameraDefinition& x) { x.GainSelector = SAL_FeatureEnum{}; }, true,
       "GainSelector: no option list"},
  };
  for (const Breakage& b : cases) {
    SAL_CameraDefinition broken = d;
    b.apply(broken);
    EXPECT_EQ(SAL_CheckCommonDefinitionContent(broken, b.used),
              std::vector<std::string>{b.finding});
  }
  // What only the used definitions write is not asked of the others.
  SAL_CameraDefinition unused = d;
  // Clearing the gain selector is a finding in the table above, where the flag is true. With
  // false, the same gap and an empty model name are accepted.
  unused.DeviceModelName = SAL_TextFeature{};
  unused.GainSelector = SAL_FeatureEnum{};
  EXPECT_TRUE(SAL_CheckCommonDefinitionContent(unused, false).empty());
}

TEST_F(DefinitionFill, DefaultsAloneLackTheCommonContent) {
  auto ctx = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(ctx.get());
  EXPECT_TRUE(SAL_CheckDefinitionForm(ctx->definition).empty());
  // The form check passes because a blank record contradicts nothing. The content check asks for
  // members a definition has to supply and names 16 of them, a number that changes when a required
  // member is added or the defaults begin to provide one.
  EXPECT_EQ(SAL_CheckCommonDefinitionContent(ctx->definition, false).size(), 16u);
}

}  // namespace
