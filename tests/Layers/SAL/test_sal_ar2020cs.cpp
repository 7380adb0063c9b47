// The AR2020CS sensor file on the kit's CX3 camera with the sensor's
// register bank: the handler table the USB entry builds per model id, the
// 8-bit registers as the high byte of 16-bit accesses, streaming through
// register 0x0100, the window registers counted from the far edge unless
// reversed, the orientation byte, the pattern selectors that only
// validate, the pixel format against the sensor bit depth, the sensor's and
// the bridge's test patterns, and the payload with its black level.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_AR2020CS.h"
#include "Layers/SAL/B/SAL_AR2020CS_Lines.h"
#include "Layers/SAL/B/SAL_AR2020CS_Modes.h"
#include "Layers/SAL/B/SAL_AR2020CS_Timing.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/Layers/SAL/slot_table_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_sal_ar2020cs_test {

namespace {

using Access = fakehw::Ar2020csBank::Access;

// The table test expects the dual-ADC setters for this id and for 1567, and their absence for
// 1833. The fixture's default argument is this one, so the TEST_F cases here run on a table that
// has those setters.
constexpr uint32_t kColourModel = 1566;
constexpr uint32_t kMonoModel = 1567;
constexpr uint32_t kModelWithoutDualAdc = 1833;

// The kit's CX3 camera of a model with the sensor's bank, its I2C path set
// as Initialize sets it, and a sensor context whose table the USB entry
// built. The log is quiet: refusals log at severity 4.
class Ar2020cs : public ::testing::Test {
 protected:
  // The camera and the context exist before the body runs, and the body wires them in order:
  // sensor bus, device context, timer, then the handler fill, which works on a context that
  // already points at the device. The sensor log is cleared last, so that whatever the setup sent
  // is not counted by the tests that expect no access at all.
  explicit Ar2020cs(uint32_t model = kColourModel)
      : cam_(fakehw::kSensorTypeAr2020cs, model), ctx_(sal_test::MakeZeroContext()) {
    cam_.SetSensorBus(SAL_AR2020CS_I2C_BYTE_SWAP, SAL_AR2020CS_I2C_DEVICE,
                      SAL_AR2020CS_I2C_ADDRESS_WIDTH, SAL_AR2020CS_I2C_DATA_WIDTH);
    ctx_->DAL_context = cam_.ctx();
    // The context only points at the timer. The fixture owns it, so the handlers can use it for as
    // long as a test runs.
    TimeoutTimer_Start(&timer_, 5000);
    ctx_->op_timer = &timer_;
    SAL_AR2020CS_Fill_Handlers(ctx_.get());
    bank().ClearLog();
  }

  SAL_Context* ctx() { return ctx_.get(); }
  SAL_CameraDefinition& def() { return ctx_->definition; }
  SAL_Handlers& slots() { return ctx_->handlers; }
  DAL_Context* dal() { return cam_.ctx(); }
  USB_CX3_Device* dev() { return cam_.dev(); }
  fakehw::Ar2020csBank& bank() { return *cam_.ar2020cs(); }
  fakehw::Cx3Personality& bridge() { return cam_.bridge(); }

  // The accepted sensor writes as (address, value).
  std::vector<std::pair<uint16_t, uint16_t>> Writes() {
    // The order of the bank's log is kept, so a test can compare a whole write sequence at once.
    // The access width is dropped here; a test that cares about it reads bank().Writes() itself.
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const Access& a : bank().Writes()) out.emplace_back(a.address, a.value);
    return out;
  }
  // The controller data the bridge received at an address, as words.
  std::vector<uint32_t> ControllerWords(uint16_t address) {
    // The bridge's record carries the target address in its request field. Nothing clears these
    // records between steps, so a second call also returns what an earlier step sent; tests use
    // the count to show that nothing new arrived.
    std::vector<uint32_t> out;
    for (const auto& r : bridge().ControllerWrites()) {
      if (r.request == address) out.push_back(r.Word());
    }
    return out;
  }

 private:
  // Members are built in this order and destroyed in the reverse one, so the virtual clock is
  // there before the camera opens and is still there while the camera closes. Moving it further
  // down would let the open run without it.
  fakehw::VirtualClock clock_;  // first: the camera's open already sleeps
  fakehw::Cx3Camera cam_;
  sal_test::ContextPtr ctx_;
  TimeoutTimer timer_{};
  // Although declared last, this is built before the constructor body, so the handler fill there
  // already runs with the log quiet.
  KvLogQuietScope quiet_;
};

// ---------------------------------------------------------------------------
// The handler table.

using slot_table_test::SlotRow;
#define ROW(member, handler) SLOT_ROW(member, handler)
// Pastes the slot name onto the file's prefix: OWN(SetWidth) becomes ROW(SetWidth,
// SAL_AR2020CS_SetWidth). A slot whose handler has another name must be written with ROW, as
// AcquisitionAbort is, because it holds SAL_AR2020CS_AcquisitionStop.
#define OWN(member) ROW(member, SAL_AR2020CS_##member)

// The file's slots but the dual-ADC setters, as the table holds them at the
// end of the entry.
std::vector<SlotRow> FileSlots() {
  return {
      OWN(Initialize), OWN(DeviceInitToDefaults), OWN(DisableSensor),
      ROW(SetSensorRegister, SAL_AR2020CS_SetSensorRegisterF),
      ROW(GetSensorRegister, SAL_AR2020CS_GetSensorRegisterF),
      OWN(AcquisitionStart), OWN(AcquisitionStop),
      ROW(AcquisitionAbort, SAL_AR2020CS_AcquisitionStop),
      OWN(SetAcquisitionMode), OWN(SetAcquisitionTimingMode), OWN(SetAcquisitionFrameRate),
      OWN(SetAcquisitionFrameCount), OWN(GetAcquisitionStatus), OWN(SetAcquisitionStatusSelector),
      OWN(SetExposureMode), OWN(IsExposureMode_Settable), OWN(GetExposureMode_Capab),
      OWN(GetExposureMode), OWN(SetExposureTime), OWN(SetSensorLinePeriod),
      ROW(CalculateLinePeriodFromBandwidth, SAL_AR2020CS_Calculate_line_period_from_bandwidth_bps),
      OWN(SetWidth), OWN(SetHeight), OWN(SetOffsetX), OWN(SetOffsetY), OWN(SetReverseX),
      OWN(SetReverseY), OWN(SetPixelFormat),
      ROW(IsPixelFormat_Settable, SAL_Common_IsPixelFormat_Settable), OWN(GetPixelFormat),
      OWN(SetTestPattern), OWN(SetBinningSelector), OWN(SetDecimationSelector),
      OWN(SetBinningHorizontalPattern), OWN(GetBinningHorizontalPattern),
      OWN(SetBinningVerticalPattern), OWN(GetBinningVerticalPattern),
      OWN(SetDecimationHorizontalPattern), OWN(GetDecimationHorizontalPattern),
      OWN(SetDecimationVerticalPattern), OWN(GetDecimationVerticalPattern),
      OWN(GetBinningHorizontal), OWN(GetBinningVertical), OWN(GetDecimationHorizontal),
      OWN(GetDecimationVertical), OWN(SetBinningHorizontal), OWN(SetBinningVertical),
      OWN(SetDecimationHorizontal), OWN(SetDecimationVertical),
      OWN(SetSensorBitDepth), OWN(SetSensorShutterMode),
      OWN(IsSensorShutterMode_Settable), OWN(SetGainSelector), OWN(SetGain),
      OWN(SetHeaderBlackLevelOffset), OWN(SetMetadataSamplingMode), OWN(SetLineMode),
      OWN(IsLineMode_Settable), OWN(GetLineMode), OWN(SetLineSource),
      OWN(IsLineSource_Settable), OWN(GetLineSource), OWN(GetLineInverter),
      OWN(GetLineStatus), OWN(GetLineStatusAll), OWN(GetLineFormat),
      OWN(SetUserOutputSelector), OWN(SetUserOutputValue),
      OWN(GetUserOutputValue), OWN(SetUserOutputValueAll),
      OWN(GetUserOutputValueAll), OWN(SetUserOutputValueAllMask),
      OWN(SetTriggerSelector), OWN(SetTriggerMode), OWN(GetTriggerMode),
      OWN(SetTriggerSource), OWN(GetTriggerSource), OWN(SetTriggerActivation),
      OWN(GetTriggerActivation), OWN(GetTriggerOverlap), OWN(GetTriggerDelay),
  };
}

// A context as the enumerator makes it, with a model id recorded.
struct EntryTable {
  // The model id has to be in place before the handler fill runs, since the fill chooses the
  // dual-ADC setters by it. The context points at the dal member of this same object, so an
  // EntryTable must stay where it was built; a copy or move would leave that pointer on the old
  // object.
  explicit EntryTable(uint32_t model_id) : ctx(sal_test::MakeZeroContext()), dal{} {
    dal.attributes.model_id = model_id;
    ctx->DAL_context = &dal;
  }
  sal_test::ContextPtr ctx;
  DAL_Context dal;
};

TEST(Ar2020csTable, TheFileWritesItsSlotsOverTheBridgeAndUsbFillsPerModel) {
  KvLogQuietScope quiet;
  struct Case {
    uint32_t model;
    bool dual_adc_setters;
  };
  // Two ids with the dual-ADC setters and one without, so that both outcomes of the choice by
  // model id are compared against the same list of rows.
  for (const Case c : {Case{kColourModel, true}, Case{kMonoModel, true},
                       Case{kModelWithoutDualAdc, false}}) {
    SCOPED_TRACE(c.model);
    EntryTable entry(c.model);
    SAL_AR2020CS_Fill_Handlers(entry.ctx.get());
    // The reference: the same entry's fills up to the bridge's.
    EntryTable reference(c.model);
    // The reference has its own context, so refilling it leaves the table under test alone. The
    // fills must run in the order default, USB, bridge, because the later one wins wherever two
    // write the same slot. The result is what the file's own rows are then laid over.
    SAL_AR2020CS_Fill_Handlers(reference.ctx.get());
    SAL_Default_Fill_Handlers(reference.ctx.get());
    SAL_USB_Fill_Handlers(reference.ctx.get());
    SAL_MIPI_CX3_Fill_Handlers(reference.ctx.get());
    std::vector<SlotRow> rows = FileSlots();
    if (c.dual_adc_setters) {
      // These two rows are expected only for models that have the setters. For 1833 the slots must
      // still match the reference, and the two features must also be reported as not available.
      rows.push_back(OWN(SetDualADCMode));
      rows.push_back(OWN(SetDualADCGainRatio));
    }
    // Guards the list itself: 81 rows from FileSlots, or 83 with the two dual-ADC setters. A slot
    // added to or removed from the sensor file needs both its row and this count changed.
    EXPECT_EQ(rows.size(), c.dual_adc_setters ? 83u : 81u);
    slot_table_test::ExpectRowsOverReference(entry.ctx->handlers, reference.ctx->handlers, rows,
                                             c.model);
    const SAL_CameraDefinition& d = entry.ctx->definition;
    EXPECT_EQ(d.DualADCMode.available != 0, c.dual_adc_setters);
    EXPECT_EQ(d.DualADCGainRatio.available != 0, c.dual_adc_setters);
  }
}

// DeviceInitToDefaults runs the FillSalHandlers slot, then answers the
// Initialize slot's code.
int g_fills = 0;
TEST(Ar2020csTable, DeviceInitToDefaultsRefillsThenAnswersInitialize) {
  EntryTable entry(kColourModel);
  SAL_AR2020CS_Fill_Handlers(entry.ctx.get());
  SAL_Handlers& h = entry.ctx->handlers;
  // The counter lives at namespace scope because the slots are plain function pointers, which only
  // a lambda without captures converts to.
  g_fills = 0;
  h.FillSalHandlers = [](SAL_Context*) { ++g_fills; };
  // The odd code comes back only when the refill has run exactly once before this call. Had
  // Initialize been called first, g_fills would be 0 and the answer 0, so one return value proves
  // both the order and that the code is passed on.
  h.Initialize = [](SAL_Context*) -> int32_t { return g_fills == 1 ? -1234 : 0; };
  EXPECT_EQ(-1234, h.DeviceInitToDefaults(entry.ctx.get()));
  EXPECT_EQ(1, g_fills);
}

// ---------------------------------------------------------------------------
// Register access: an 8-bit register is the high byte of the 16-bit access
// at its address.

TEST_F(Ar2020cs, RegisterBitsPutNarrowValuesInTheHighByteAndWholeOnesWithoutARead) {
  // With 0x0012 in the register, an 8-bit 1 gives 0x0112: the value goes to the high byte, and the
  // low byte 0x12 belongs to the next address and must survive, which costs one read. A 16-bit
  // 0x1234 replaces both bytes, so no read is needed.
  struct Case {
    uint32_t width;
    uint32_t value;
    uint16_t expected;
    size_t reads;
  };
  for (const Case c : {Case{8, 1, 0x0112, 1}, Case{16, 0x1234, 0x1234, 0}}) {
    SCOPED_TRACE(c.width);
    bank().SetReg(0x0100, 0x0012);
    bank().ClearLog();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetSensorRegisterBits(ctx(), 0x0100, 0, c.width,
                                                                 c.value));
    EXPECT_EQ(c.expected, bank().Reg(0x0100));
    EXPECT_EQ(c.reads, bank().Reads().size());
    ASSERT_EQ(1u, bank().Writes().size());
    EXPECT_EQ(2u, bank().Writes()[0].width) << "always a 16-bit access";
  }
  // The same word is read in two ways: as an 8-bit register it answers the high byte 0xAB, through
  // the slot the whole 0xAB12.
  bank().SetReg(0x0600, 0xAB12);
  uint32_t byte = 0;
  uint32_t word = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_ReadRegister8(ctx(), 0x0600, &byte, "test"));
  ASSERT_EQ(GC_ERR_SUCCESS, slots().GetSensorRegister(ctx(), 0x0600, &word));
  EXPECT_EQ(0xABu, byte);
  EXPECT_EQ(0xAB12u, word);
}

TEST_F(Ar2020cs, RegisterAccessWithoutTheDeviceOperationsTouchesNothing) {
  // Only the read operation is taken away, yet a register write and an acquisition start must be
  // refused too, with no access reaching the sensor. The 7 in value shows that a refused read
  // leaves the caller's variable as it was.
  dal()->handlers.GetReg = nullptr;
  uint32_t value = 7;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, slots().SetSensorRegister(ctx(), 0x0100, 1));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, slots().GetSensorRegister(ctx(), 0x0100, &value));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, slots().AcquisitionStart(ctx()));
  EXPECT_EQ(7u, value);
  EXPECT_TRUE(bank().Accesses().empty());
  // A null context is answered with a code of its own, different from the one for missing device
  // operations.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, slots().GetSensorRegister(nullptr, 0x0100, &value));
}

// ---------------------------------------------------------------------------
// Streaming through register 0x0100's byte.

TEST_F(Ar2020cs, StartAndStopWriteTheStreamingByteOnlyWhenItDiffers) {
  // A start on 0x0034 writes 0x0134 and a stop on 0x0134 writes 0x0034; the low byte 0x34 is kept
  // both times. When the high byte already has the wanted value, the write list is empty and the
  // call still succeeds.
  struct Case {
    uint16_t before;  // register 0x0100 (the next register's byte low)
    bool start;
    std::vector<std::pair<uint16_t, uint16_t>> writes;
    uint8_t running_after;
  };
  const Case cases[] = {
      {0x0034, true, {{0x0100, 0x0134}}, 1},
      {0x0134, true, {}, 1},
      {0x0134, false, {{0x0100, 0x0034}}, 0},
      {0x0034, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << (c.start ? " start" : " stop"));
    bank().SetReg(0x0100, c.before);
    bank().ClearLog();
    // The flag starts out opposite to the expected result. That way the check afterwards shows
    // that the handler updates it even in the cases where nothing is written to the sensor.
    ctx()->acquisition_running = c.start ? 0 : 1;
    ASSERT_EQ(GC_ERR_SUCCESS,
              c.start ? slots().AcquisitionStart(ctx()) : slots().AcquisitionStop(ctx()));
    EXPECT_EQ(c.writes, Writes());
    EXPECT_EQ(c.running_after, ctx()->acquisition_running);
  }
}

TEST_F(Ar2020cs, AbortStopsStreaming) {
  bank().SetReg(0x0100, 0x0100);
  ctx()->acquisition_running = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().AcquisitionAbort(ctx()));
  EXPECT_FALSE(bank().Streaming());
  EXPECT_EQ(0, ctx()->acquisition_running);

  // The handler the table replaced only clears the flag.
  bank().SetReg(0x0100, 0x0100);
  ctx()->acquisition_running = 1;
  // Called by its own name, since the slot now leads to the stop handler. The register and the
  // flag were set again above because the first half had already stopped the stream; here the
  // sensor goes on streaming while the flag drops to 0.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_AcquisitionAbort(ctx()));
  EXPECT_TRUE(bank().Streaming());
  EXPECT_EQ(0, ctx()->acquisition_running);

}

// A stop whose streaming read fails still stops the sensor, and answers
// the failure; the flag is cleared once the sensor is stopped, and kept
// while the stop itself could not be written.
TEST_F(Ar2020cs, AStopWhoseReadFailsStillStopsTheSensor) {
  struct Case {
    const char* what;
    bool write_fails;
    bool streaming_after;
    uint8_t running_after;
  };
  const Case cases[] = {
      {"the read fails", false, false, 0},
      {"the read and the stop fail", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bank().SetReg(0x0100, 0x0100);
    ctx()->acquisition_running = 1;
    // The stop begins by reading the streaming byte, so the one failed access falls on that read.
    // The write that follows goes through unless FailWrite blocks it as well, and that separates
    // the two cases.
    bank().FailAccess(1);
    if (c.write_fails) bank().FailWrite(0x0100);
    // Only the fact that an error comes back is checked, not which one. The flag then has to agree
    // with the sensor: 0 when the stop was written, 1 while it is still streaming.
    EXPECT_NE(GC_ERR_SUCCESS, slots().AcquisitionStop(ctx()));
    EXPECT_EQ(c.streaming_after, bank().Streaming());
    EXPECT_EQ(c.running_after, ctx()->acquisition_running);
  }
}

// ---------------------------------------------------------------------------
// Acquisition settings and exposure mode.

TEST_F(Ar2020cs, AcquisitionSettingsAcceptOnlyTheirValues) {
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, slots().SetAcquisitionMode(ctx(), 1));
  EXPECT_EQ(GC_ERR_SUCCESS, slots().SetAcquisitionMode(ctx(), 2));
  EXPECT_EQ(2u, def().AcquisitionMode.value);
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, slots().SetAcquisitionStatusSelector(ctx(), 1));
  EXPECT_EQ(GC_ERR_SUCCESS, slots().SetAcquisitionStatusSelector(ctx(), 0));

  // The timing mode re-applies the current frame rate through its slot.
  static float applied = -1;
  // A stub in the slot proves that the timing mode setter goes through the table and does not call
  // the rate handler directly. The captured value is static so that the lambda needs no capture,
  // and its -1 shows below that a refused mode applies no rate.
  slots().SetAcquisitionFrameRate = [](SAL_Context*, float fps) -> int32_t {
    applied = fps;
    return GC_ERR_SUCCESS;
  };
  def().AcquisitionFrameRate.value = 12.5f;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, slots().SetAcquisitionTimingMode(ctx(), 1));
  EXPECT_EQ(-1.0f, applied);
  EXPECT_EQ(GC_ERR_SUCCESS, slots().SetAcquisitionTimingMode(ctx(), 2));
  EXPECT_EQ(2u, def().AcquisitionTimingMode.value);
  EXPECT_EQ(12.5f, applied);

  // The exposure mode is never settable.
  def().ExposureMode.value = 0;
  // The value asked for differs from the stored 0, so a setter that stored it before refusing
  // would be noticed.
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, slots().SetExposureMode(ctx(), 1));
  EXPECT_EQ(0u, def().ExposureMode.value);
  EXPECT_TRUE(bank().Accesses().empty());
}

// The rate is only kept (nothing reaches the camera), but a new one lies
// within the range the camera reports; the rate in force given again by a
// timing mode change is taken even after its range narrowed.
TEST_F(Ar2020cs, AFrameRateOutsideTheReportedRangeIsRefusedAndTheRateInForceStays) {
  SAL_FeatureRangeF32& rate = def().AcquisitionFrameRate;
  rate.available = 1;
  rate.min = 0.1f;
  rate.max = 10000.0f;
  rate.value = 30.0f;
  // Values above and below the range of 0.1 to 10000, then the special ones. NaN needs its own
  // case: every ordered comparison with it is false, so a test for below min or above max alone
  // would let it through.
  const float outside[] = {10010.0f, 0.05f, -1e30f, std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
  for (const float fps : outside) {
    SCOPED_TRACE(fps);
    int32_t r = GC_ERR_SUCCESS;
    kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = slots().SetAcquisitionFrameRate(ctx(), fps); });
    EXPECT_EQ(GC_ERR_INVALID_VALUE, r);
    EXPECT_EQ(30.0f, rate.value);
  }
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetAcquisitionFrameRate(ctx(), 10000.0f));
  EXPECT_EQ(10000.0f, rate.value);
  // The rate in force, 10000, now lies far above the new maximum of 50. The timing mode change
  // hands that same rate back to the rate slot, and it must be accepted there, or the mode could
  // not be changed after the range had narrowed.
  rate.max = 50.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetAcquisitionTimingMode(ctx(), 0));
  EXPECT_EQ(10000.0f, rate.value);
  EXPECT_TRUE(bank().Accesses().empty());
}

// ---------------------------------------------------------------------------
// The window: counted from the far edge unless the direction is reversed.

TEST_F(Ar2020cs, OffsetsWriteTheWindowFromTheFarEdgeUnlessReversed) {
  // Unreversed, the start is (max - size - offset) * factor + 8: 5112 - 1024 - 16 + 8 = 4080, and
  // at factor 2, 4064 * 2 + 8 = 8136. Reversed, it is offset * factor + 8, so 16 gives 24. The
  // horizontal end is start + size * factor - 1, here 5103. The vertical end at factor 2 is 3730 *
  // 2 + 100 * 2 + 5 = 7665.
  struct Case {
    bool horizontal;
    uint32_t factor;  // binning of the axis
    uint32_t reverse;
    uint32_t size;
    uint32_t offset;
    uint16_t start;
    uint16_t end;
  };
  // WidthMax 5112, HeightMax 3840; the vertical end adds the factor's row
  // adjustment (7 at 1, 5 at 2).
  const Case cases[] = {
      {true, 1, 0, 1024, 16, 4080, 5103},
      {true, 1, 1, 1024, 16, 24, 1047},
      {true, 2, 0, 1024, 24, 8136, 10183},
      {false, 1, 0, 100, 10, 3738, 3837},
      {false, 1, 1, 100, 10, 18, 117},
      {false, 2, 0, 100, 10, 7468, 7665},
      {false, 2, 1, 100, 10, 28, 225},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.horizontal ? "X" : "Y") << " factor " << c.factor
                                    << " reverse " << c.reverse);
    def().WidthMax.value = 5112;
    def().HeightMax.value = 3840;
    def().Width.value = c.horizontal ? c.size : 1024;
    def().Height.value = c.horizontal ? 100 : c.size;
    // Increments and ranges that let the bridge's window check pass.
    def().Width.inc = def().OffsetX.inc = def().Height.inc = def().OffsetY.inc = 1;
    def().OffsetX.max = def().OffsetY.max = 4000;
    // The other axis stays at factor 1 and unreversed, so a handler that picked up the wrong
    // axis's factor or direction would miss the expected numbers.
    def().BinningHorizontal.value = c.horizontal ? c.factor : 1;
    def().BinningVertical.value = c.horizontal ? 1 : c.factor;
    def().ReverseX.value = c.horizontal ? c.reverse : 0;
    def().ReverseY.value = c.horizontal ? 0 : c.reverse;
    bank().ClearLog();
    const int32_t r = c.horizontal ? slots().SetOffsetX(ctx(), c.offset)
                                   : slots().SetOffsetY(ctx(), c.offset);
    ASSERT_EQ(GC_ERR_SUCCESS, r);
    const uint16_t start = c.horizontal ? 0x0344 : 0x0346;
    const uint16_t end = c.horizontal ? 0x0348 : 0x034A;
    const auto w = Writes();
    // A successful call may write more than the window, so only the first two writes are pinned:
    // the start register, then the end register of the same axis.
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ((std::pair<uint16_t, uint16_t>{start, c.start}), w[0]);
    EXPECT_EQ((std::pair<uint16_t, uint16_t>{end, c.end}), w[1]);
    EXPECT_EQ(c.offset, c.horizontal ? def().OffsetX.value : def().OffsetY.value);
  }
}

TEST_F(Ar2020cs, SetWidthWritesEndsAndSizesThenTheStartAndSizesThePayload) {
  def().PixelFormat.value = SAL_PFNC_BayerGB8;
  def().SensorBitDepth.value = 8;
  def().OffsetX.value = 24;
  def().OffsetY.value = 0;
  def().Height.value = 1000;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetWidth(ctx(), 1200));
  const uint32_t w = def().Width.value;
  // The numbers below hold only for a width of exactly 1200, so the test stops here if the stored
  // width came out different.
  ASSERT_EQ(1200u, w) << "a size the bridge takes";
  // Worked out, the horizontal end is 5120 - 24 + 7 = 5103 and the start 5120 - 1200 - 24 + 8 =
  // 3904, which spans 1200 columns. The vertical end is 3847. Both ends are written although only
  // the width changed, and the start comes after the output sizes.
  const auto writes = Writes();
  // The two ends and output sizes, then the start, before any other write.
  const std::vector<std::pair<uint16_t, uint16_t>> first(writes.begin(), writes.begin() + 5);
  EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{
                {0x0348, (5120 - 24) + 7},
                {0x034A, (3840 - 0) + 7},
                {0x034C, 1200},
                {0x034E, 1000},
                {0x0344, (5120 - 1200 - 24) + 8},
            }),
            first);
  EXPECT_EQ(1200u * 2, SAL_AR2020CS_MetadataSize(ctx())) << "two 8-bit lines";
  // The device's payload size counts the image alone, 1200000 bytes at one byte per pixel. The
  // PayloadSize feature adds the 2400 bytes of metadata and comes to 1202400.
  EXPECT_EQ(1200u * 1000, dal()->payload_size);
  EXPECT_EQ(1200u * 1000 + 2400, def().PayloadSize.value);
}

TEST_F(Ar2020cs, ReverseWritesTheOrientationByteWithBothBitsInverted) {
  // Bit 0 stands for X and bit 1 for Y, each set while that direction is not reversed. X reversed
  // alone gives 2, Y alone 1, both 0 and neither 3. Each setter has to merge the other direction's
  // current state, which is why the cases carry it.
  struct Case {
    bool x_axis;
    uint32_t other;  // the other direction's current reverse
    uint32_t value;
    uint8_t byte;
  };
  const Case cases[] = {
      {true, 0, 1, 2}, {true, 1, 1, 0}, {true, 0, 0, 3}, {false, 0, 1, 1}, {false, 1, 0, 2},
  };
  bank().SetByte(0x0102, 0x5A);  // the low byte of the access
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.x_axis ? "X" : "Y") << c.value << " other " << c.other);
    // The axis under test starts at 0 in the definition. The third case asks for 0 again while the
    // register still holds 0 from the case before, and must end at 3, so the write cannot be
    // skipped just because the stored value is the same.
    def().ReverseX.value = c.x_axis ? 0 : c.other;
    def().ReverseY.value = c.x_axis ? c.other : 0;
    ASSERT_EQ(GC_ERR_SUCCESS, c.x_axis ? slots().SetReverseX(ctx(), c.value)
                                       : slots().SetReverseY(ctx(), c.value));
    EXPECT_EQ(c.byte, bank().Byte(0x0101));
    EXPECT_EQ(0x5A, bank().Byte(0x0102));
    EXPECT_EQ(c.value, c.x_axis ? def().ReverseX.value : def().ReverseY.value);
  }
}

// ---------------------------------------------------------------------------
// Binning and decimation selectors: the pattern setters only validate.

TEST_F(Ar2020cs, PatternSettersValidateOnlyAndRefuseAnotherSelector) {
  using Setter = int32_t (*)(SAL_Context*, uint32_t);
  using Getter = int32_t (*)(SAL_Context*, uint32_t*);
  // The member pointer names the pattern feature that belongs to each setter and getter pair, so
  // one loop covers all four pairs and can look at the right stored value.
  struct Case {
    Setter set;
    Getter get;
    bool binning;
    SAL_FeatureEnum SAL_CameraDefinition::*pattern;
  };
  const Case cases[] = {
      {SAL_AR2020CS_SetBinningHorizontalPattern, SAL_AR2020CS_GetBinningHorizontalPattern, true,
       &SAL_CameraDefinition::BinningHorizontalPattern},
      {SAL_AR2020CS_SetBinningVerticalPattern, SAL_AR2020CS_GetBinningVerticalPattern, true,
       &SAL_CameraDefinition::BinningVerticalPattern},
      {SAL_AR2020CS_SetDecimationHorizontalPattern, SAL_AR2020CS_GetDecimationHorizontalPattern,
       false, &SAL_CameraDefinition::DecimationHorizontalPattern},
      {SAL_AR2020CS_SetDecimationVerticalPattern, SAL_AR2020CS_GetDecimationVerticalPattern, false,
       &SAL_CameraDefinition::DecimationVerticalPattern},
  };
  static uint32_t checked = 0;
  // One stub serves all four check slots. It records the value it was asked about and answers a
  // code that no handler would produce by itself, so the setter must have called the check and
  // returned its answer unchanged.
  const auto check = [](SAL_Context*, uint32_t value) -> int32_t {
    checked = value;
    return -4321;
  };
  slots().IsBinningHorizontalPattern_Settable = check;
  slots().IsBinningVerticalPattern_Settable = check;
  slots().IsDecimationHorizontalPattern_Settable = check;
  slots().IsDecimationVerticalPattern_Settable = check;
  for (const Case& c : cases) {
    (def().*c.pattern).value = 2;
    auto& selector = c.binning ? def().BinningSelector : def().DecimationSelector;
    selector.value = 0;
    checked = 0;
    EXPECT_EQ(-4321, c.set(ctx(), 1)) << "the check's code";
    EXPECT_EQ(1u, checked);
    EXPECT_EQ(2u, (def().*c.pattern).value) << "nothing stored";
    uint32_t read = 0;
    EXPECT_EQ(GC_ERR_SUCCESS, c.get(ctx(), &read));
    EXPECT_EQ(2u, read);

    // With another selector the setter must refuse before it reaches the check, so checked stays
    // 0, and the getter must leave the 9 in the caller's variable.
    selector.value = 1;
    checked = 0;
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, c.set(ctx(), 1));
    EXPECT_EQ(0u, checked) << "no check with another selector";
    read = 9;
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, c.get(ctx(), &read));
    EXPECT_EQ(9u, read);
    selector.value = 0;
  }
}

TEST_F(Ar2020cs, FactorGettersFollowTheirSelector) {
  def().BinningHorizontal.value = 2;
  def().DecimationVertical.value = 4;
  uint32_t v = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, slots().GetBinningHorizontal(ctx(), &v));
  EXPECT_EQ(2u, v);
  EXPECT_EQ(GC_ERR_SUCCESS, slots().GetDecimationVertical(ctx(), &v));
  EXPECT_EQ(4u, v);
  // Only the decimation selector moves, so the binning getter goes on answering while the
  // decimation getter refuses. The last call has a valid selector and fails for its null output
  // pointer alone.
  def().DecimationSelector.value = 2;
  EXPECT_EQ(GC_ERR_SUCCESS, slots().GetBinningHorizontal(ctx(), &v));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, slots().GetDecimationVertical(ctx(), &v));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, slots().GetBinningVertical(ctx(), nullptr));
}

TEST_F(Ar2020cs, SubsamplingIsOneWhileSensorAccessIsOffAndRangesExcludeEachOther) {
  def().BinningHorizontal.value = 2;
  def().DecimationHorizontal.value = 2;
  def().BinningVertical.value = 1;
  def().DecimationVertical.value = 4;
  // The subsampling is binning times decimation: 2 * 2 horizontally and 1 * 4 vertically. A null
  // context answers an error code through the same return value, so a caller must not take the
  // result for a factor unchecked.
  EXPECT_EQ(4, AR2020CS_GetSubsamplingHorizontal(ctx()));
  EXPECT_EQ(4, AR2020CS_GetSubsamplingVertical(ctx()));
  ctx()->sensor_init_disabled = 1;
  EXPECT_EQ(1, AR2020CS_GetSubsamplingHorizontal(ctx()));
  EXPECT_EQ(1, AR2020CS_GetSubsamplingVertical(ctx()));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, AR2020CS_GetSubsamplingVertical(nullptr));

  // An axis that uses one of the two leaves the other a maximum of 1. Horizontally binning 2 with
  // decimation 1 gives maxima 4 and 1; vertically binning 1 with decimation 4 gives 1 and 4.
  // Sensor access is still off at this point, and the ranges are set all the same.
  def().DecimationHorizontal.value = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetSubsamplingRanges(ctx()));
  EXPECT_EQ(4u, def().BinningHorizontal.max);
  EXPECT_EQ(1u, def().DecimationHorizontal.max);
  EXPECT_EQ(1u, def().BinningVertical.max);
  EXPECT_EQ(4u, def().DecimationVertical.max);
}

// ---------------------------------------------------------------------------
// Pixel format.

TEST_F(Ar2020cs, APixelFormatOfOtherDataBitsIsRefusedUntouched) {
  // The sensor delivers 10 bits, so a 12-bit format does not match it. The refusal has to come
  // before any register access, and the getter must still answer the old format.
  def().SensorBitDepth.value = 10;
  def().PixelFormat.value = SAL_PFNC_BayerGB10;
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, slots().SetPixelFormat(ctx(), SAL_PFNC_BayerGB12));
  EXPECT_EQ(SAL_PFNC_BayerGB10, def().PixelFormat.value);
  EXPECT_TRUE(bank().Accesses().empty());
  uint32_t format = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().GetPixelFormat(ctx(), &format));
  EXPECT_EQ(SAL_PFNC_BayerGB10, format);
}

// ---------------------------------------------------------------------------
// Test patterns.

TEST_F(Ar2020cs, TestPatternsOfTheSensorAndTheBridge) {
  // Selector 0 addresses the sensor's generator, where pattern 9 is written as 2 to register
  // 0x0600 and pattern 0 as 0. Selector 2 addresses the bridge's, where pattern 11 turns it on and
  // 0 off without touching that register. Each refuses the other's pattern.
  struct Case {
    uint32_t selector;
    uint32_t pattern;
    int32_t code;
    int register_0600;  // -1: not written
    uint8_t bridge_pattern;
  };
  const Case cases[] = {
      {0, 9, GC_ERR_SUCCESS, 2, 0},   {0, 0, GC_ERR_SUCCESS, 0, 0},
      {2, 11, GC_ERR_SUCCESS, -1, 1}, {2, 0, GC_ERR_SUCCESS, -1, 0},
      // A refused pattern leaves the running one (the bridge's) on.
      {0, 11, GC_ERR_NOT_IMPLEMENTED, -1, 1}, {2, 9, GC_ERR_NOT_IMPLEMENTED, -1, 1},
      {1, 0, GC_ERR_NOT_IMPLEMENTED, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "selector " << c.selector << " pattern " << c.pattern);
    def().TestPatternGeneratorSelector.value = c.selector;
    def().TestPattern.value = 77;
    // The bridge's pattern is on before every case. An accepted sensor pattern must therefore
    // switch it off, and a refused one must leave it at 1; the 77 above shows in the same way
    // whether the stored pattern was changed.
    dal()->cx3_test_pattern_on = 1;
    bank().ClearLog();
    EXPECT_EQ(c.code, slots().SetTestPattern(ctx(), c.pattern));
    const auto w = bank().WritesOf(0x0600);
    if (c.register_0600 < 0) {
      EXPECT_TRUE(w.empty());
    } else {
      ASSERT_EQ(1u, w.size());
      EXPECT_EQ(c.register_0600, w[0].value);
      EXPECT_EQ(c.pattern, ctx()->sensor_test_pattern);
    }
    EXPECT_EQ(c.bridge_pattern, dal()->cx3_test_pattern_on);
    EXPECT_EQ(c.code == GC_ERR_SUCCESS ? c.pattern : 77u, def().TestPattern.value);
  }
}

TEST_F(Ar2020cs, TheBridgePatternSendsBothSizesAtTheNextPayloadUpdate) {
  def().PixelFormat.value = SAL_PFNC_BayerGB12;
  def().Width.value = 240;
  def().Height.value = 100;
  // The header size goes to controller address 100 and the image size to 101. A 12-bit pixel takes
  // two bytes, so the image is 240 * 100 * 2 = 48000 bytes.
  dev()->header_bytes = 960;
  def().TestPatternGeneratorSelector.value = 2;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetTestPattern(ctx(), 11));
  EXPECT_EQ(std::vector<uint32_t>{960}, ControllerWords(100));
  EXPECT_EQ(std::vector<uint32_t>{240 * 100 * 2}, ControllerWords(101));
  // Off again: a payload update sends nothing.
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetTestPattern(ctx(), 0));
  EXPECT_EQ(1u, ControllerWords(100).size());
  EXPECT_EQ(1u, ControllerWords(101).size());
}

// The acquisition buffers carry the black level of the pattern being set:
// the pedestal (168 in 10-bit counts) with the pattern off, 0 with it on.
TEST_F(Ar2020cs, TheBuffersCarryTheBlackLevelOfThePatternJustSet) {
  std::vector<uint8_t> memory(4096);
  BUFFER_HANDLE h = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS,
            dal()->handlers.AnnounceBuffer(dal(), memory.data(), memory.size(), nullptr, &h));
  // The handlers write into the leader of a buffer that is already announced, so this pointer is
  // taken once and read again after each step.
  const uint8_t* leader = static_cast<ACQ_BUFFER_USB*>(h)->leader;
  const auto black_level = [&] {
    uint32_t v = 0;
    std::memcpy(&v, leader + cx3_meta::kValue1002, 4);
    return v;
  };
  bank().SetReg(0x0008, 168);
  def().PixelFormat.value = SAL_PFNC_BayerGB10;
  def().Width.value = 240;
  def().Height.value = 100;
  struct Step {
    uint32_t selector;
    uint32_t pattern;
    uint32_t black_level;
  };
  // Each generator is switched on and then off. A level worked out from the previously stored
  // pattern would lag one step behind: the first step would show 168 instead of 0, and the second
  // 0 instead of 168.
  const Step steps[] = {{0, 9, 0}, {0, 0, 168}, {2, 11, 0}, {2, 0, 168}};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "selector " << s.selector << " pattern " << s.pattern);
    def().TestPatternGeneratorSelector.value = s.selector;
    ASSERT_EQ(GC_ERR_SUCCESS, slots().SetTestPattern(ctx(), s.pattern));
    EXPECT_EQ(s.black_level, black_level());
  }
}

TEST_F(Ar2020cs, ATestPatternIsRefusedWhileAcquiring) {
  ctx()->acquisition_running = 1;
  for (uint32_t selector : {0u, 2u}) {
    def().TestPatternGeneratorSelector.value = selector;
    dal()->cx3_test_pattern_on = 1;
    // Pattern 9 for the sensor and 11 for the bridge are both accepted when idle, so the running
    // acquisition is the only reason for the refusal. The bridge's flag and the sensor must stay
    // as they were.
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, slots().SetTestPattern(ctx(), selector == 0 ? 9 : 11));
    EXPECT_EQ(1, dal()->cx3_test_pattern_on);
  }
  EXPECT_TRUE(bank().Accesses().empty());
}

// ---------------------------------------------------------------------------
// Payload and black level.

TEST_F(Ar2020cs, PayloadSizesAndTheBlackLevelOfTheAcquisitionBuffers) {
  std::vector<uint8_t> memory(4096);
  BUFFER_HANDLE h = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS,
            dal()->handlers.AnnounceBuffer(dal(), memory.data(), memory.size(), nullptr, &h));
  const uint8_t* leader = static_cast<ACQ_BUFFER_USB*>(h)->leader;
  const auto at = [&](size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, leader + offset, 4);
    return v;
  };
  // The pedestal is scaled to the format's bits: 168 / 4 = 42 for 8 bits and 168 * 4 = 672 for 12.
  // With dual-ADC mode 1 the 12-bit level stays at 168. Mode 2 doubles the 8-bit image from 24000
  // to 48000 bytes and leaves its level at 42. A running test pattern makes the level 0.
  struct Case {
    uint32_t format;
    uint32_t test_pattern;
    uint32_t dual_adc;
    uint32_t image;
    uint32_t black_level;
  };
  // Pedestal 168 (10-bit counts); 240 x 100 pixels.
  const Case cases[] = {
      {SAL_PFNC_BayerGB10, 0, 0, 240 * 100 * 2, 168},
      {SAL_PFNC_BayerGB8, 0, 0, 240 * 100, 42},
      {SAL_PFNC_BayerGB12, 0, 0, 240 * 100 * 2, 672},
      {SAL_PFNC_BayerGB12, 0, 1, 240 * 100 * 2, 168},
      {SAL_PFNC_BayerGB8, 0, 2, 240 * 100 * 2, 42},
      {SAL_PFNC_BayerGB10, 9, 0, 240 * 100 * 2, 0},
  };
  bank().SetReg(0x0008, 168);
  def().Width.value = 240;
  def().Height.value = 100;
  // The feature value counts this header and the device's payload size does not: the 8-bit case
  // gives 24000 for the device and 24480 for the feature.
  dev()->header_bytes = 480;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.format << " pattern " << c.test_pattern
                                    << " dual " << c.dual_adc);
    def().PixelFormat.value = c.format;
    def().TestPattern.value = c.test_pattern;
    def().DualADCMode.value = c.dual_adc;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_UpdatePayloadSize(ctx()));
    EXPECT_EQ(c.image, dal()->payload_size);
    const auto& p = def().PayloadSize;
    EXPECT_EQ(c.image + 480, p.value);
    // The size follows from the other settings, so the range is closed to the single current
    // value, with an increment of 0.
    EXPECT_EQ(p.value, p.min);
    EXPECT_EQ(p.value, p.max);
    EXPECT_EQ(0u, p.inc);
    EXPECT_EQ(c.black_level, at(cx3_meta::kValue1002));
    EXPECT_EQ(c.format, at(cx3_meta::kPixelFormat));
    EXPECT_EQ(240u, at(cx3_meta::kWidth));
  }
  // Pattern 9 in the last case is the sensor's, so none of these updates may send the bridge its
  // sizes.
  EXPECT_TRUE(ControllerWords(100).empty()) << "no bridge pattern";
}

}  // namespace

}  // namespace test_sal_ar2020cs_test
