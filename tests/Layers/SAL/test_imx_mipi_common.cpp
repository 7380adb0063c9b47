// The MIPI IMX common handlers on a camera of the kit's USB model with the
// CX3 personality behind the real CX3 back end: the handler table, sensor
// registers over the bridge's I2C path, line status, timing mode, pixel
// format, payload, width steps, the trigger and line words, trigger
// initialisation, stop and standby, and the refusals and failures of every
// handler that talks to the bridge.
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/DAL/SensorRegistersValuesCache.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx_mipi_common_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Command = fakehw::UsbCommandResponder::Command;

// High byte of kSensorValue below. The fixture stores the same address in
// cx3_sensor_device_address, so the three must change together or the register tests look at the
// wrong device.
constexpr uint8_t kSensorDevice = 0x34;
// The low byte 2 matches the cx3_sensor_format set by the fixture. The register tests expect this
// word as the value of each I2C request, with the register number as its index.
constexpr uint16_t kSensorValue = 0x3402;  // device 0x34, 16-bit register addresses

// Formats by storage bits (data bits in brackets).
constexpr uint32_t kMono8 = 0x01080001;       // 8 (8)
constexpr uint32_t kPacked10 = 0x8400000A;    // 10 (10)
constexpr uint32_t kPacked12 = 0x8400000C;    // 12 (12)
constexpr uint32_t kMono12 = 0x01100005;      // 16 (12)
constexpr uint32_t kMono16 = 0x01100007;      // 16 (16)
constexpr uint32_t kRgb8 = 0x02180014;        // 24 (8)
// Has the 12 data bits that the sensor depth asks for but is left out of kFormatOptions, so it
// passes the depth rule and is stopped by the settable check instead.
constexpr uint32_t kTwoTap12 = 0x8461000C;    // 24 (12)
// Stands for a format without a known layout: its storage bits count as 0, which gives a line size
// of 0 and a width increment of 0.
constexpr uint32_t kUnknownFormat = 0x7E7E7E7E;

// The length must match the count of 4 in the fixture's PixelFormat. Tests that use formats
// outside this list write PixelFormat.value directly, which skips the settable check.
const uint32_t kFormatOptions[] = {kPacked12, kMono12, kPacked10, kMono8};
// Shared by the trigger features and the timing mode. Because it holds 0 to 4, a refusal of timing
// mode 1 or 3 comes from the handler's own rule and not from this list, while 9 is outside it for
// a trigger value.
const uint32_t kTriggerOptions[] = {0, 1, 2, 3, 4};

// What the slot doubles of a test saw, in call order.
std::vector<std::string> g_calls;
// The default of -1 matches no call, because the index compared with it is at least 0 once a call
// has been recorded.
int32_t g_fail_at = -1;  // index in g_calls whose call fails with -1019

// The call is stored before the result is chosen, so a failing call shows up in g_calls too. With
// g_fail_at 2 the third call is recorded and then fails, leaving three entries.
int32_t Record(const std::string& call) {
  g_calls.push_back(call);
  return static_cast<int32_t>(g_calls.size()) - 1 == g_fail_at ? GC_ERR_INVALID_VALUE
                                                                : GC_ERR_SUCCESS;
}
// The slots are plain function pointers and cannot carry state, which is why the doubles write to
// globals.
int32_t RecordSelector(SAL_Context*, uint32_t v) { return Record("selector " + std::to_string(v)); }
int32_t RecordMode(SAL_Context*, uint32_t v) { return Record("mode " + std::to_string(v)); }
int32_t RecordActivation(SAL_Context*, uint32_t v) {
  return Record("activation " + std::to_string(v));
}
// std::to_string prints a float with six decimals, so a delay of 0 is recorded as "delay
// 0.000000".
int32_t RecordDelay(SAL_Context*, float v) { return Record("delay " + std::to_string(v)); }
// Also records the timing mode found in the definition at the moment of the call. That proves the
// new mode was stored before the frame rate was applied again.
int32_t RecordFrameRate(SAL_Context* ctx, float v) {
  return Record("frame rate " + std::to_string(v) + " in mode " +
                std::to_string(ctx->definition.AcquisitionTimingMode.value));
}
// Leaves no entry in g_calls. It replaces a settable check to force a refusal of a value that the
// option list would accept.
int32_t RefuseInvalid(SAL_Context*, uint32_t) { return GC_ERR_INVALID_VALUE; }

// Fixture that joins a simulated CX3 camera to a zeroed SAL context and fills the handler table
// with the defaults and then the MIPI IMX handlers. Tests call a slot or a function directly, then
// compare three things: the definition, the DAL and device fields, and the requests logged by the
// bridge model.
class MipiImx : public ::testing::Test {
 protected:
  // cam_ is built first because it is declared first. ctx_ then borrows the camera's DAL context,
  // and on teardown ctx_ goes away while the camera still exists.
  MipiImx() : cam_(CX3_SENSOR_IMX675), ctx_(sal_test::MakeZeroContext()) {
    // The globals outlive a single test, so a call list or failure index left by an earlier one
    // has to be cleared here.
    g_calls.clear();
    g_fail_at = -1;
    ctx_->DAL_context = cam_.ctx();
    SAL_Default_Fill_Handlers(ctx_.get());
    SAL_IMX_MIPI_Common_Fill_Handlers(ctx_.get());
    // What the sensor file's Initialize sets before its first register write.
    DAL_Context* d = dal();
    d->cx3_sensor_device_address = kSensorDevice;
    d->cx3_sensor_format = 2;
    // One data byte per register. This is why a write sends just the low byte and a read replaces
    // just the low byte of the caller's word.
    d->cx3_sensor_data_width = 1;
    d->cx3_sensor_byte_swap = 0;
    SAL_CameraDefinition& f = def();
    // The numeric features list value, minimum, maximum, increment and the available flag. The
    // option features further down list value, options, option count and the available flag.
    f.Width = {64, 16, 1024, 8, 1};
    f.Height = {8, 2, 1024, 2, 1};
    // Smaller than the sensor's 1024 and not a multiple of 48, so rounding down shows in the width
    // tests: with an offset of 16, 984 pixels remain, and a step of 48 cuts that to 960.
    f.WidthMax = {1000, 0, 1000, 0, 1};
    f.HeightMax = {1024, 0, 1024, 0, 1};
    f.OffsetX = {0, 0, 0, 8, 1};
    f.OffsetY = {0, 0, 0, 2, 1};
    f.SensorWidth = {1024, 0, 1024, 8, 1};
    // The value of 12 decides which pixel formats are accepted: the handler compares it with a
    // format's data bits, not with its storage bits.
    f.SensorBitDepth = {12, 10, 12, 2, 1};
    f.PixelFormat = {kPacked12, kFormatOptions, 4, 1};
    f.TriggerSelector = {0, kTriggerOptions, 5, 1};
    f.TriggerSource = {0, kTriggerOptions, 5, 1};
    f.TriggerActivation = {0, kTriggerOptions, 5, 1};
    f.TriggerMode = {0, kTriggerOptions, 5, 1};
    f.AcquisitionTimingMode = {0, kTriggerOptions, 5, 1};
    f.AcquisitionFrameRate = {30.0f, 0.1f, 100.0f, 0, 1};
  }

  SAL_Context* ctx() { return ctx_.get(); }
  SAL_CameraDefinition& def() { return ctx_->definition; }
  DAL_Context* dal() { return cam_.ctx(); }
  USB_CX3_Device* dev() { return cam_.dev(); }
  fakehw::Cx3Personality& bridge() { return cam_.bridge(); }
  // Keeps the order in which the commands were sent and returns copies. The log is not cleared
  // between the cases of a test, so callers take back() for the latest command, which needs at
  // least one match.
  std::vector<Command> CommandsOf(uint16_t request) const {
    std::vector<Command> out;
    for (const Command& c : cam_.Commands()) {
      if (c.request == request) out.push_back(c);
    }
    return out;
  }
  // Taken before and after a call to prove that nothing went out, whatever the request code would
  // have been.
  size_t RequestCount() const { return cam_.Requests().size(); }

  // Must stay declared before ctx_, whose setup and lifetime depend on the DAL context owned by
  // the camera.
  fakehw::Cx3Camera cam_;
  sal_test::ContextPtr ctx_;
};

// ---- the handler table ----

size_t SlotIndex(const SAL_Handlers& h, const void* member) {
  // Treats the handler struct as a flat row of pointers, so the byte distance divided by the
  // pointer size is the slot number. With 8-byte pointers, a member 24 bytes into the struct is
  // slot 3. The result must use the same numbering as sal_test::SlotPointer.
  return static_cast<size_t>(static_cast<const char*>(member) -
                             reinterpret_cast<const char*>(&h)) /
         sizeof(void*);
}

// Builds a reference table from the default, USB and bridge fills, lays the listed handlers over
// it and compares slot by slot. A slot that the MIPI fill changes without being listed here fails
// just like a listed one that is missing, so a new handler needs a new line in the list.
TEST_F(MipiImx, FillInstallsItsSlotsOverTheUsbAndBridgeFillsAndNothingElse) {
  sal_test::ContextPtr base = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(base.get());
  SAL_USB_Fill_Handlers(base.get());
  SAL_MIPI_CX3_Fill_Handlers(base.get());

  const SAL_Handlers& h = ctx()->handlers;
  std::vector<std::pair<size_t, void*>> expected;
  // The member is taken by reference because its address inside h yields the slot number; a copy
  // would have an unrelated address. The lambda is generic because the slots have different
  // function types.
  auto want = [&](const auto& member, auto fn) {
    expected.emplace_back(SlotIndex(h, &member), reinterpret_cast<void*>(fn));
  };
  want(h.GetLineStatus, &SAL_IMX_MIPI_Common_GetLineStatus);
  want(h.GetLineInverter, &SAL_IMX_MIPI_Common_GetLineInverter);
  want(h.AcquisitionStop, &SAL_IMX_MIPI_AcquisitionStop);
  // Abort shares the stop function, which is why the null context test calls the abort slot and
  // looks for the stop function's name in the log.
  want(h.AcquisitionAbort, &SAL_IMX_MIPI_AcquisitionStop);
  want(h.SetAcquisitionTimingMode, &SAL_IMX_MIPI_SetAcquisitionTimingMode);
  want(h.SetPixelFormat, &SAL_IMX_MIPI_SetPixelFormat);
  want(h.SetTriggerSource, &SAL_IMX_MIPI_Common_SetTriggerSource);
  want(h.SetSensorRegister, &SAL_IMX_Common_I2C_SetSensorRegister);
  want(h.GetSensorRegister, &SAL_IMX_Common_I2C_GetSensorRegister);
  want(h.AcquisitionStart, &SAL_USB_AcquisitionStart);
  want(h.SetBinningSelector, &SAL_SetBinningSelector);
  want(h.SetDecimationSelector, &SAL_SetDecimationSelector);
  want(h.SetBinningHorizontal, &SAL_SetBinningHorizontal);
  want(h.SetBinningVertical, &SAL_SetBinningVertical);
  want(h.SetDecimationHorizontal, &SAL_SetDecimationHorizontal);
  want(h.SetDecimationVertical, &SAL_SetDecimationVertical);
  want(h.SetBinningHorizontalPattern, &SAL_SetBinningHorizontalPattern);
  want(h.SetBinningVerticalPattern, &SAL_SetBinningVerticalPattern);
  want(h.SetDecimationHorizontalPattern, &SAL_SetDecimationHorizontalPattern);
  want(h.SetDecimationVerticalPattern, &SAL_SetDecimationVerticalPattern);
  want(h.SetBinningHorizontalMode, &SAL_Common_SetBinningHorizontalMode);
  want(h.SetBinningVerticalMode, &SAL_Common_SetBinningVerticalMode);
  want(h.GetBinningHorizontal, &SAL_GetBinningHorizontal);
  want(h.GetBinningVertical, &SAL_GetBinningVertical);
  want(h.GetBinningHorizontalPattern, &SAL_GetBinningHorizontalPattern);
  want(h.GetBinningVerticalPattern, &SAL_GetBinningVerticalPattern);
  want(h.GetDecimationHorizontal, &SAL_GetDecimationHorizontal);
  want(h.GetDecimationVertical, &SAL_GetDecimationVertical);
  want(h.GetDecimationHorizontalPattern, &SAL_GetDecimationHorizontalPattern);
  want(h.GetDecimationVerticalPattern, &SAL_GetDecimationVerticalPattern);

  // Each slot starts from the reference table's pointer and takes the listed one if there is a
  // match, so both the changed and the untouched slots are checked.
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    void* expect = sal_test::SlotPointer(*base, slot);
    for (const auto& [index, fn] : expected) {
      if (index == slot) expect = fn;
    }
    EXPECT_EQ(expect, sal_test::SlotPointer(*ctx(), slot)) << "slot " << slot;
  }
  // The bridge fill's device mode id replaces the USB one; the default
  // table keeps FillSalHandlers and every common handler (no common fill).
  EXPECT_EQ(h.IncrementDeviceModeID, &SAL_MIPI_CX3_IncrementDeviceModeID);
  // Just the increment comes from the bridge fill; reading the device mode id stays with the USB
  // handler.
  EXPECT_EQ(h.GetDeviceModeID, &SAL_USB_GetDeviceModeID);
  EXPECT_EQ(h.GetAcquisitionFrameRate, &SAL_Common_GetAcquisitionFrameRate);
  // A table with the default fill alone. Equal pointers show that these slots were not replaced by
  // any of the later fills.
  sal_test::ContextPtr defaults = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(defaults.get());
  EXPECT_EQ(h.FillSalHandlers, defaults->handlers.FillSalHandlers);
  EXPECT_EQ(h.SetWidth, defaults->handlers.SetWidth);
  EXPECT_EQ(h.SetTestPattern, defaults->handlers.SetTestPattern);
}

// ---- sensor registers over the bridge's I2C path ----

TEST_F(MipiImx, SensorRegisterWriteSendsTheLowByteToTheSensorDevice) {
  struct Case {
    uint16_t reg;
    uint32_t value;
    uint8_t sent;
  };
  // Each value is cut to its lowest 8 bits: 0x1FF becomes 0xFF, 0x100 becomes 0x00 and 0xFFFFFF81
  // becomes 0x81. The upper bits are dropped without an error.
  for (const Case& c : {Case{0x3000, 0x1FF, 0xFF}, Case{0x3001, 0x100, 0x00},
                        Case{0x3002, 0x5A, 0x5A}, Case{0x30FF, 0xFFFFFF81, 0x81}}) {
    SCOPED_TRACE(c.reg);
    ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetSensorRegister(ctx(), c.reg, c.value));
    const Command last = CommandsOf(CX3_REQUEST_I2C_WRITE).back();
    EXPECT_EQ(kSensorValue, last.value);
    EXPECT_EQ(c.reg, last.index);
    EXPECT_EQ(Bytes{c.sent}, last.data) << "one data byte on the wire";
    // Reads the simulated sensor's own register, so the byte is checked at its destination as well
    // as in the request.
    EXPECT_EQ(Bytes{c.sent}, bridge().I2c(kSensorDevice, c.reg));
  }
}

TEST_F(MipiImx, SensorRegisterReadFillsOnlyTheDataWidthBytes) {
  // Preloads the simulated register, since the bridge model answers the read from this store.
  bridge().SetI2c(kSensorDevice, 0x3A01, {0xAB});
  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetSensorRegister(ctx(), 0x3A01, &value));
  EXPECT_EQ(0xABu, value);
  const Command read = CommandsOf(CX3_REQUEST_I2C_READ).back();
  EXPECT_EQ(kSensorValue, read.value);
  EXPECT_EQ(0x3A01, read.index);
  // The upper bytes are the caller's: callers clear the word first.
  value = 0x12345600;
  // With one data byte, 0x12345600 becomes 0x123456AB. A caller that passes an uninitialised word
  // would get random upper bits back.
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetSensorRegister(ctx(), 0x3A01, &value));
  EXPECT_EQ(0x123456ABu, value);

  // The missing output is refused before any bridge traffic, so the request count has to stay the
  // same.
  const size_t before = RequestCount();
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, ctx()->handlers.GetSensorRegister(ctx(), 0x3A01, nullptr));
  });
  EXPECT_NE(std::string::npos,
            log.find("value is zero in:../Layers/SAL/B/SAL_IMX_MIPI_Common "
                     "SAL_IMX_Common_I2C_GetSensorRegister"))
      << log;
  EXPECT_EQ(before, RequestCount());
}

// Shows that the value is masked before it reaches the cache. If the unmasked 0x1FF were kept, the
// later 0xFF would look like a change and be sent a second time.
TEST_F(MipiImx, RepeatedMaskedValueIsSentOnceWhileTheCacheIsActive) {
  ASSERT_EQ(GC_ERR_SUCCESS, SRVC_SetMode(&dal()->sensor_regs_cache, SRVC_MODE_ACTIVE));
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetSensorRegister(ctx(), 0x3010, 0x1FF));
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetSensorRegister(ctx(), 0x3010, 0xFF));
  EXPECT_EQ(1u, CommandsOf(CX3_REQUEST_I2C_WRITE).size()) << "0x1FF is cached as 0xFF";
  // A different byte for the same register is a real change and goes out, which makes the second
  // request.
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetSensorRegister(ctx(), 0x3010, 0x01));
  EXPECT_EQ(2u, CommandsOf(CX3_REQUEST_I2C_WRITE).size());
}

TEST_F(MipiImx, SensorAccessDisabledSendsNoI2cRequest) {
  // The register holds 1 while the test writes 0 and clears standby, so a write that slipped
  // through would change it, and a read that slipped through would turn the 0 in value into 1.
  bridge().SetI2c(kSensorDevice, 0x3000, {0x01});
  // With this flag set, the register handlers report success without touching the bus. The standby
  // function writes through the same slot and is covered too.
  dal()->sensor_init_disabled = 1;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetSensorRegister(ctx(), 0x3000, 0x00));
  uint32_t value = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetSensorRegister(ctx(), 0x3000, &value));
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_IMX_MIPI_SetSensorStandby(ctx(), 0));
  EXPECT_TRUE(CommandsOf(CX3_REQUEST_I2C_WRITE).empty());
  EXPECT_TRUE(CommandsOf(CX3_REQUEST_I2C_READ).empty());
  EXPECT_EQ(Bytes{0x01}, bridge().I2c(kSensorDevice, 0x3000));
  EXPECT_EQ(0u, value);
}

// ---- lines ----

TEST_F(MipiImx, LineStatusAnswersTheSelectorsBitModulo32) {
  // word is what the bridge reports for its lines; status is the single bit expected from it for
  // the selector.
  struct Case {
    uint32_t selector;
    uint32_t word;
    uint32_t status;
  };
  // Selector 33 reads bit 33 - 32 = 1, so 0x2 gives 1 and 0xFFFFFFFD gives 0. Selector 64 reads
  // bit 0, which is clear in 0xFFFFFFFE. The wrap matters because shifting a 32-bit word by 32 or
  // more is undefined in C++.
  for (const Case& c : {Case{33, 0x2, 1}, Case{33, 0xFFFFFFFD, 0}, Case{1, 0x2, 1},
                        Case{0, 0x2, 0}, Case{31, 0x80000000, 1}, Case{32, 0x1, 1},
                        Case{64, 0xFFFFFFFE, 0}}) {
    SCOPED_TRACE(c.selector);
    bridge().SetValue(CX3_BRIDGE_LINE_STATUS, c.word);
    def().LineSelector.value = c.selector;
    // Starts from a value that is neither 0 nor 1, so a handler that forgets to write its output
    // is noticed.
    uint32_t status = 7;
    ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetLineStatus(ctx(), &status));
    EXPECT_EQ(c.status, status);
  }
  EXPECT_EQ(7u, CommandsOf(CX3_BRIDGE_LINE_STATUS).size()) << "one request 119 per read";
}

TEST_F(MipiImx, LineGettersNameTheirMissingOutput) {
  struct Case {
    std::function<int32_t()> call;
    const char* words;
  };
  const Case cases[] = {
      {[&] { return ctx()->handlers.GetLineStatus(ctx(), nullptr); },
       "line_status is zero in:../Layers/SAL/B/SAL_IMX_MIPI_Common "
       "SAL_IMX_MIPI_Common_GetLineStatus"},
      {[&] { return ctx()->handlers.GetLineInverter(ctx(), nullptr); },
       "line_inverter is zero in:../Layers/SAL/B/SAL_IMX_MIPI_Common "
       "SAL_IMX_MIPI_Common_GetLineInverter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { EXPECT_EQ(GC_ERR_INVALID_PARAMETER, c.call()); });
    EXPECT_NE(std::string::npos, log.find(c.words)) << log;
  }
  EXPECT_TRUE(CommandsOf(CX3_BRIDGE_LINE_STATUS).empty());
  // The inverter getter has no state to report and answers 0. The 9 proves that the output is
  // really written.
  uint32_t inverter = 9;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetLineInverter(ctx(), &inverter));
  EXPECT_EQ(0u, inverter);
}

// ---- timing mode ----

TEST_F(MipiImx, TimingModeAcceptsFreeRunAndLimitThenReappliesTheFrameRate) {
  // Replaces the real frame rate handler, so that the test sees which rate is applied again and
  // which mode was stored at that time.
  ctx()->handlers.SetAcquisitionFrameRate = RecordFrameRate;
  def().AcquisitionTimingMode.value = 0;
  def().AcquisitionFrameRate.value = 25.0f;
  // The rows build on each other: stored is the mode expected after the call, so a refused mode
  // must leave the one set by the row before. Mode 1 is refused and 2 remains; mode 3 is refused
  // and 0 remains.
  struct Case {
    uint32_t mode;
    int32_t result;
    uint32_t stored;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {2, GC_ERR_SUCCESS, 2, {"frame rate 25.000000 in mode 2"}},
      {1, GC_ERR_INVALID_PARAMETER, 2, {}},
      {0, GC_ERR_SUCCESS, 0, {"frame rate 25.000000 in mode 0"}},
      {3, GC_ERR_INVALID_PARAMETER, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    g_calls.clear();
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      EXPECT_EQ(c.result, ctx()->handlers.SetAcquisitionTimingMode(ctx(), c.mode));
    });
    EXPECT_EQ(c.stored, def().AcquisitionTimingMode.value);
    EXPECT_EQ(c.calls, g_calls);
    // Compares two truth values: the error text must appear for a refused mode and must be absent
    // for an accepted one.
    EXPECT_EQ(c.result != GC_ERR_SUCCESS,
              log.find("SAL_IMX_MIPI_SetAcquisitionTimingMode ERROR: invalid timing mode\n") !=
                  std::string::npos)
        << log;
  }
}

// The mode is written before the frame rate handler runs and is not taken back when that fails.
// The caller gets the frame rate's error while the new mode is already in force in the definition.
TEST_F(MipiImx, TimingModeStaysStoredWhenTheFrameRateFails) {
  ctx()->handlers.SetAcquisitionFrameRate = RecordFrameRate;
  g_fail_at = 0;
  EXPECT_EQ(GC_ERR_INVALID_VALUE, ctx()->handlers.SetAcquisitionTimingMode(ctx(), 2));
  EXPECT_EQ(2u, def().AcquisitionTimingMode.value);
}

// ---- pixel format ----

TEST_F(MipiImx, PixelFormatMustCarrySensorBitDepthDataBits) {
  struct Case {
    uint32_t format;
    int32_t result;
  };
  // SensorBitDepth 12.
  for (const Case& c : {Case{kPacked10, KVGC_ERR_PARAM_NOT_SETTABLE},
                        Case{kMono8, KVGC_ERR_PARAM_NOT_SETTABLE},
                        Case{kUnknownFormat, KVGC_ERR_PARAM_NOT_SETTABLE},
                        Case{kTwoTap12, ctx()->handlers.IsPixelFormat_Settable(ctx(), kTwoTap12)},
                        Case{kMono12, GC_ERR_SUCCESS}}) {
    SCOPED_TRACE(c.format);
    // Each case starts from a known format and a payload computed for it, so a refusal can be
    // recognised by both staying as they were.
    def().PixelFormat.value = kPacked12;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX_MIPI_UpdatePayloadSize(ctx()));
    const uint32_t payload = def().PayloadSize.value;
    const size_t requests = RequestCount();
    // The payload is sent to the bridge only while its test pattern runs. Without this flag an
    // accepted format would cause no request, and the count below could not tell it from a refused
    // one.
    dal()->cx3_test_pattern_on = 1;
    EXPECT_EQ(c.result, ctx()->handlers.SetPixelFormat(ctx(), c.format));
    dal()->cx3_test_pattern_on = 0;
    if (c.result == GC_ERR_SUCCESS) {
      EXPECT_EQ(c.format, def().PixelFormat.value);
      // 64 pixels of 16 bits make 128 bytes per line, and 8 lines make 1024. The 12 data bits
      // decide whether the format is accepted, the 16 storage bits decide its size.
      EXPECT_EQ(64u * 16 / 8 * 8, def().PayloadSize.value) << "16 storage bits";
      EXPECT_LT(requests, RequestCount()) << "the payload reached the bridge";
    } else {
      // A refusal comes before anything is stored or sent: format, payload and request count are
      // all unchanged.
      EXPECT_EQ(kPacked12, def().PixelFormat.value);
      EXPECT_EQ(payload, def().PayloadSize.value);
      EXPECT_EQ(requests, RequestCount());
    }
  }
  // The table takes the expected result for this format from the same check, so this line makes
  // sure that result really is a refusal.
  EXPECT_NE(GC_ERR_SUCCESS, ctx()->handlers.IsPixelFormat_Settable(ctx(), kTwoTap12))
      << "the settable check refuses a format outside the options";
}

// ---- payload ----

TEST_F(MipiImx, PayloadCountsLinesAndImageIn32BitsAroundTheEmbeddedData) {
  // extra is the number of additional pixels per row that the device carries. line and image are
  // the expected byte counts without header and footer.
  struct Case {
    uint32_t format, width, height, extra;
    uint32_t line, image;
  };
  const Case cases[] = {
      {kPacked12, 64, 8, 0, 96, 768},
      {kPacked12, 64, 8, 16, 120, 960},
      {kPacked10, 100, 3, 0, 125, 375},
      {kRgb8, 64, 8, 0, 192, 1536},
      // 24 bits x 178956971 lines = 2^32 + 8 bits: the product wraps in
      // 32 bits before the division.
      {kMono8, 3, 178956971, 0, 3, 1},
      // Storage bits 0: nothing but the embedded data.
      {kUnknownFormat, 64, 8, 0, 0, 0},
  };
  // Header and footer add 100 + 28 = 128 bytes to the full payload but not to the image size kept
  // by the DAL.
  dev()->header_bytes = 100;
  dev()->footer_bytes = 28;
  def().SensorBlackLevelOffsetRaw.value = 240;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    def().PixelFormat.value = c.format;
    def().Width.value = c.width;
    def().Height.value = c.height;
    dev()->extra_pixels_per_row = c.extra;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX_MIPI_UpdatePayloadSize(ctx()));
    EXPECT_EQ(c.line, dev()->line_size);
    EXPECT_EQ(c.image, dal()->payload_size) << "image bytes between header and footer";
    const auto& p = def().PayloadSize;
    EXPECT_EQ(c.image + 128, p.value);
    // Minimum and maximum equal the value and the increment is 0: the size follows from the other
    // features and leaves the client no choice.
    EXPECT_EQ(p.value, p.min);
    EXPECT_EQ(p.value, p.max);
    EXPECT_EQ(0u, p.inc);
    // The DAL keeps its own copy of width, height and format, which must follow each payload
    // update.
    EXPECT_EQ(c.width, dal()->fallback_width);
    EXPECT_EQ(c.height, dal()->fallback_height);
    EXPECT_EQ(c.format, dal()->fallback_pixel_format);
  }
}

TEST_F(MipiImx, PayloadUpdatesTheMetadataOfAnnouncedBuffers) {
  // Large enough for the 1024 bytes of a 64 x 8 image at 16 storage bits. It must outlive the
  // announced buffer that refers to it.
  std::vector<uint8_t> memory(4096);
  BUFFER_HANDLE h = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS,
            dal()->handlers.AnnounceBuffer(dal(), memory.data(), memory.size(), nullptr, &h));
  // Looks into the buffer behind the opaque handle, because the metadata is written there and not
  // into the client's memory.
  const uint8_t* leader = static_cast<ACQ_BUFFER_USB*>(h)->leader;
  // Copies four bytes instead of casting the pointer, so an offset that is not aligned for a
  // 32-bit read does no harm.
  auto at = [&](size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, leader + offset, 4);
    return v;
  };
  def().SensorBlackLevelOffsetRaw.value = 240;
  def().PixelFormat.value = kMono12;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX_MIPI_UpdatePayloadSize(ctx()));
  EXPECT_EQ(64u, at(cx3_meta::kWidth));
  EXPECT_EQ(8u, at(cx3_meta::kHeight));
  EXPECT_EQ(kMono12, at(cx3_meta::kPixelFormat));
  EXPECT_EQ(240u, at(cx3_meta::kValue1002)) << "the black level";
  // kMono12 stores 12 data bits in 16, so a 12 here tells the data bits apart from the storage
  // bits.
  EXPECT_EQ(12u, dal()->cx3_frame_counter_offset) << "the format's data bits";
}

TEST_F(MipiImx, PayloadReachesTheBridgeOnlyWhileItsTestPatternRuns) {
  dev()->header_bytes = 100;
  dev()->footer_bytes = 28;
  // With the pattern off the payload is still computed and the call succeeds, but neither size is
  // sent.
  dal()->cx3_test_pattern_on = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX_MIPI_UpdatePayloadSize(ctx()));
  EXPECT_TRUE(CommandsOf(CX3_BRIDGE_EMBEDDED_BYTES).empty());
  EXPECT_TRUE(CommandsOf(CX3_BRIDGE_IMAGE_BYTES).empty());

  dal()->cx3_test_pattern_on = 1;
  const size_t before = cam_.Commands().size();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX_MIPI_UpdatePayloadSize(ctx()));
  const std::vector<Command> all = cam_.Commands();
  // Exactly two commands, embedded bytes first and image bytes second; the checks below rely on
  // that order.
  ASSERT_EQ(before + 2, all.size());
  EXPECT_EQ(CX3_BRIDGE_EMBEDDED_BYTES, all[before].request);
  // 100 + 28 = 128, sent as a 32-bit little-endian number. The image size of 768 is 0x300 and so
  // travels as 00 03 00 00.
  EXPECT_EQ((Bytes{128, 0, 0, 0}), all[before].data);
  EXPECT_EQ(CX3_BRIDGE_IMAGE_BYTES, all[before + 1].request);
  EXPECT_EQ((Bytes{0x00, 0x03, 0, 0}), all[before + 1].data) << "768 bytes";
  for (const Command& c : {all[before], all[before + 1]}) {
    EXPECT_EQ(0, c.value);
    EXPECT_EQ(0, c.index);
  }
}

// ---- width steps ----

TEST_F(MipiImx, WidthIncrementFollowsStorageBitsAndSensorStep) {
  struct Case {
    uint32_t format;
    uint32_t inc_for_8, inc_for_16;
  };
  // The step must fill whole 24-bit units and whole sensor steps. Eight pixels of 8 bits are 64
  // bits, and the first common multiple with 24 is 192 bits, or 24 pixels. Eight pixels of 12 bits
  // are 96 bits, already four units, so the step stays 8.
  const Case cases[] = {
      {kMono8, 24, 48},     {kPacked10, 24, 48}, {kPacked12, 8, 16},
      {kMono16, 24, 48},    {kRgb8, 8, 16},      {kUnknownFormat, 0, 0},
  };
  for (const Case& c : cases) {
    for (uint32_t sensor_inc : {8u, 16u}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.format << std::dec << " step " << sensor_inc);
      def().PixelFormat.value = c.format;
      def().SensorWidth.inc = sensor_inc;
      // 96 is a multiple of each nonzero increment in the table, so the current width fits
      // whichever step comes out.
      def().Width.value = 96;
      def().OffsetX.value = 16;
      ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(ctx()));
      const uint32_t inc = sensor_inc == 8 ? c.inc_for_8 : c.inc_for_16;
      EXPECT_EQ(inc, def().Width.inc);
      // The maximum ranges follow the new increment (an increment of 0
      // leaves no width at all).
      EXPECT_EQ(inc == 0 ? 0u : 984u / inc * inc, def().Width.max);
      // The offset may use what the width leaves: 1000 - 96 = 904, which is a whole number of the
      // 8-pixel offset steps.
      EXPECT_EQ(904u, def().OffsetX.max);
    }
  }
}

// Checks the step search against a closed formula for 32 * 32 = 1024 combinations. For 10 bits and
// a sensor step of 8, lcm(24, 80) = 240 bits, which is 24 pixels. The result is at most 24 * 32 =
// 768 pixels, so the 4096 passed in does not cut the search short.
TEST(MipiImxWidthStep, AgreesWithTheLeastCommonMultipleOf24BitsAndTheSensorStep) {
  sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
  for (uint32_t bits = 1; bits <= 32; ++bits) {
    for (uint32_t sensor_inc = 1; sensor_inc <= 32; ++sensor_inc) {
      // The narrowest whole number of 24-bit units that is also a whole
      // number of sensor steps, in pixels.
      const uint32_t expected = std::lcm(24u, bits * sensor_inc) / bits;
      // Cleared for each combination, so a result left from the previous one cannot satisfy the
      // comparison.
      uint32_t inc = 0;
      ASSERT_EQ(GC_ERR_SUCCESS,
                SAL_IMX_MIPI_Common_WidthIncrement(ctx.get(), bits, sensor_inc, 4096, &inc));
      ASSERT_EQ(expected, inc) << bits << " bits, sensor step " << sensor_inc;
    }
  }
}

TEST_F(MipiImx, WidthIncrementWithoutAFittingStepKeepsTheOldIncrement) {
  // Eight pixels of 10 bits are 80 bits, and the first multiple that 24 divides is 240 bits, hence
  // the 10 units. The current width bounds the search, so a width of 0 makes it fail.
  def().PixelFormat.value = kPacked10;  // needs 10 units of 24 bits per 8 pixels
  def().Width.value = 0;                // allows none
  // Differs from the fixture's 8 and from the 24 that a successful search would give, so the check
  // below shows that the failed search wrote nothing.
  def().Width.inc = 16;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(ctx()));
  });
  EXPECT_EQ(16u, def().Width.inc);
  EXPECT_NE(std::string::npos, log.find("SAL_Common_FindIncrements ERROR: invalid value\n"));
  EXPECT_NE(std::string::npos,
            log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX_MIPI_Common "
                     "SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges"))
      << log;
}

// ---- trigger and line words ----

TEST_F(MipiImx, TriggerSourceSendsTheTriggerWordThenStoresTheSource) {
  // Selector, activation, mode and the new source all differ, so a swapped byte in the word is
  // visible.
  def().TriggerSelector.value = 2;
  def().TriggerActivation.value = 1;
  def().TriggerMode.value = 3;
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetTriggerSource(ctx(), 4));
  const std::vector<Command> sent = CommandsOf(CX3_BRIDGE_TRIGGER_WORD);
  ASSERT_EQ(1u, sent.size());
  // The word mixes the new source with the stored activation, selector and mode. It must therefore
  // be built from the argument, since the definition still holds the old source at that time.
  EXPECT_EQ((Bytes{4, 1, 2, 3}), sent[0].data) << "source, activation, selector, mode";
  EXPECT_EQ(0, sent[0].value);
  EXPECT_EQ(0, sent[0].index);
  EXPECT_EQ(4u, def().TriggerSource.value);
}

TEST_F(MipiImx, TriggerWordCarriesTheFourValuesAndStoresNothing) {
  // A copy of the whole definition, compared byte for byte at the end, shows that no feature at
  // all was changed by sending the word.
  const SAL_CameraDefinition before = def();
  // The arguments are selector, source, activation and mode, but the wire order is source,
  // activation, selector and mode. So (3, 1, 4, 2) arrives as 1, 4, 3, 2.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX_MIPI_Common_SetTriggerActivationLocal(ctx(), 3, 1, 4, 2));
  // A selector of 0x1FF keeps its low byte 0xFF and does not spill into the mode byte next to it.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX_MIPI_Common_SetTriggerActivationLocal(ctx(), 0x1FF, 0, 0, 0));
  const std::vector<Bytes> words = bridge().WritesOf(CX3_BRIDGE_TRIGGER_WORD);
  EXPECT_EQ((std::vector<Bytes>{{1, 4, 3, 2}, {0, 0, 0xFF, 0}}), words)
      << "each value passes unchanged as one byte";
  EXPECT_EQ(0, std::memcmp(&before, &def(), sizeof(before)));
}

TEST_F(MipiImx, RefusedTriggerValuesSendNoTriggerWord) {
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  // The options end at 4, so 9 is refused as a source and as an activation. The last case stays
  // last because its replaced check remains installed in the context.
  const Case cases[] = {
      {"source outside the options", [&] { return ctx()->handlers.SetTriggerSource(ctx(), 9); }},
      {"activation outside the options",
       [&] { return SAL_IMX_MIPI_Common_SetTriggerActivationLocal(ctx(), 0, 1, 9, 0); }},
      {"stored activation refused",
       [&] {
         // The new source 2 is fine by itself. The call must fail because the activation already
         // stored is checked again before the word is sent.
         ctx()->handlers.IsTriggerActivation_Settable = RefuseInvalid;
         return ctx()->handlers.SetTriggerSource(ctx(), 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(GC_ERR_SUCCESS, c.call());
    EXPECT_EQ(0u, def().TriggerSource.value);
  }
  EXPECT_TRUE(CommandsOf(CX3_BRIDGE_TRIGGER_WORD).empty());
}

// Four bytes in the order line, mode, source and a constant 0. A source of 0xFF fills its byte
// without reaching the last one.
TEST_F(MipiImx, LineWordCarriesLineModeSourceAndZero) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX_MIPI_Common_SetLine(ctx(), 2, 5, 7));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX_MIPI_Common_SetLine(ctx(), 0, 1, 0xFF));
  const std::vector<Command> sent = CommandsOf(CX3_BRIDGE_LINE_WORD);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ((Bytes{2, 5, 7, 0}), sent[0].data);
  EXPECT_EQ((Bytes{0, 1, 0xFF, 0}), sent[1].data);
  EXPECT_EQ(0, sent[0].value);
  EXPECT_EQ(0, sent[0].index);
}

// ---- trigger initialisation ----

TEST_F(MipiImx, TriggerInitialisationRunsItsFiveSlotsInOrderUntilOneFails) {
  // Four of the five steps are replaced by recording doubles. The source step keeps its real
  // handler and is seen through its settable check, so it also sends a real trigger word.
  SAL_Handlers& h = ctx()->handlers;
  h.SetTriggerSelector = RecordSelector;
  h.SetTriggerMode = RecordMode;
  h.SetTriggerActivation = RecordActivation;
  h.SetTriggerDelay = RecordDelay;
  // The source step is this file's handler: it shows as its trigger word.
  h.IsTriggerSource_Settable = [](SAL_Context*, uint32_t) { return Record("source 0"); };
  // The selector comes from the argument 2 of the call below; the other steps set their feature to
  // 0.
  const std::vector<std::string> all = {"selector 2", "mode 0", "source 0", "activation 0",
                                        "delay 0.000000"};
  // Round -1 lets all five steps pass; rounds 0 to 4 fail one step each.
  for (int32_t fail_at = -1; fail_at < 5; ++fail_at) {
    SCOPED_TRACE(fail_at);
    g_calls.clear();
    g_fail_at = fail_at;
    const size_t words = CommandsOf(CX3_BRIDGE_TRIGGER_WORD).size();
    EXPECT_EQ(fail_at < 0 ? GC_ERR_SUCCESS : GC_ERR_INVALID_VALUE,
              SAL_IMX_MIPI_Common_InitializeTrigger(ctx(), 2));
    // The failing step is recorded before it fails, so a failure at index 2 leaves three entries
    // and the steps after it do not appear.
    const size_t ran = fail_at < 0 ? all.size() : static_cast<size_t>(fail_at) + 1;
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + ran), g_calls);
    // At index 2 the source's settable check fails, before its word goes out. A failure at index 3
    // or 4 comes after the word was sent, and it is not taken back.
    const bool source_sent = fail_at < 0 || fail_at > 2;
    EXPECT_EQ(words + (source_sent ? 1 : 0), CommandsOf(CX3_BRIDGE_TRIGGER_WORD).size());
  }
}

// ---- acquisition stop and standby ----

TEST_F(MipiImx, StopAndAbortClearTheRunningFlagWithoutBridgeRequests) {
  for (auto stop : {ctx()->handlers.AcquisitionStop, ctx()->handlers.AcquisitionAbort}) {
    // Starts again in each round, because the flag must be 1 for the clearing to mean anything.
    ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.AcquisitionStart(ctx()));
    EXPECT_EQ(1, ctx()->acquisition_running);
    // Counted after the start, so requests made by starting do not blur the check that stopping
    // sends none.
    const size_t before = RequestCount();
    EXPECT_EQ(GC_ERR_SUCCESS, stop(ctx()));
    EXPECT_EQ(0, ctx()->acquisition_running);
    EXPECT_EQ(before, RequestCount());
  }
}

TEST_F(MipiImx, StandbyWritesItsRegisterAndPausesOnlyWhenEntering) {
  // Counts the requested pauses on a simulated clock, which lets the test check their exact
  // length.
  fakehw::VirtualClock clock;
  struct Case {
    uint32_t standby;
    uint8_t sent;
    uint64_t paused_ms;
  };
  // Entering standby writes 1 and pauses 20 ms; leaving writes 0 and goes on at once. 0x101 is cut
  // to the byte 1 and pauses as entering does.
  for (const Case& c : {Case{1, 1, 20}, Case{0, 0, 0}, Case{0x101, 1, 20}}) {
    SCOPED_TRACE(c.standby);
    const uint64_t slept = clock.slept_ms();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX_MIPI_SetSensorStandby(ctx(), c.standby));
    EXPECT_EQ(c.paused_ms, clock.slept_ms() - slept);
    EXPECT_EQ(Bytes{c.sent}, bridge().I2c(kSensorDevice, IMX_MIPI_REG_STANDBY));
  }
  // Through the slot: a sensor file's own register access is used.
  ctx()->handlers.SetSensorRegister = [](SAL_Context*, uint32_t, uint32_t) {
    return static_cast<int32_t>(GC_ERR_INVALID_VALUE);
  };
  const uint64_t slept = clock.slept_ms();
  // The register error is handed back as it is, and the pause is skipped because the sensor did
  // not enter standby.
  EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_IMX_MIPI_SetSensorStandby(ctx(), 1));
  EXPECT_EQ(slept, clock.slept_ms()) << "no pause after a failed write";
}

// ---- refusals and failures of the handlers that talk to the bridge ----

struct BridgeCall {
  const char* name;
  std::function<int32_t(SAL_Context*)> call;
};

// One entry for each handler that goes through the bridge. The context is a parameter and not
// captured, so the list can be built outside the fixture.
std::vector<BridgeCall> BridgeCalls() {
  // Static because the returned lambdas use it as the output of the getters after this function
  // has ended.
  static uint32_t value = 0;
  return {
      {"SetSensorRegister", [](SAL_Context* c) { return c->handlers.SetSensorRegister(c, 0x3000, 1); }},
      {"GetSensorRegister",
       [](SAL_Context* c) { return c->handlers.GetSensorRegister(c, 0x3000, &value); }},
      {"GetLineStatus", [](SAL_Context* c) { return c->handlers.GetLineStatus(c, &value); }},
      {"SetTriggerSource", [](SAL_Context* c) { return c->handlers.SetTriggerSource(c, 1); }},
      {"SetTriggerActivationLocal",
       [](SAL_Context* c) { return SAL_IMX_MIPI_Common_SetTriggerActivationLocal(c, 0, 1, 1, 0); }},
      {"SetLine", [](SAL_Context* c) { return SAL_IMX_MIPI_Common_SetLine(c, 1, 1, 1); }},
      {"UpdatePayloadSize", [](SAL_Context* c) { return SAL_IMX_MIPI_UpdatePayloadSize(c); }},
      {"SetPixelFormat", [](SAL_Context* c) { return c->handlers.SetPixelFormat(c, kPacked12); }},
      {"SetSensorStandby", [](SAL_Context* c) { return SAL_IMX_MIPI_SetSensorStandby(c, 1); }},
  };
}

TEST_F(MipiImx, EveryBridgeHandlerNeedsSetRegAndGetReg) {
  // Gives the payload update, and the pixel format change that runs it, something to send, so
  // these rows depend on the bridge like the others.
  dal()->cx3_test_pattern_on = 1;
  for (const bool drop_set : {true, false}) {
    for (const BridgeCall& b : BridgeCalls()) {
      SCOPED_TRACE(testing::Message() << b.name << (drop_set ? " without SetReg" : " without GetReg"));
      // A copy of the whole table, put back right after the call so the next row again has just
      // one missing entry.
      DAL_Handlers saved = dal()->handlers;
      if (drop_set) {
        dal()->handlers.SetReg = nullptr;
      } else {
        dal()->handlers.GetReg = nullptr;
      }
      const size_t before = RequestCount();
      const int32_t r = b.call(ctx());
      dal()->handlers = saved;
      // Both entries are required up front: even a handler that just writes is refused when GetReg
      // is missing, and the reverse. No request goes out in either case.
      EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, r);
      EXPECT_EQ(before, RequestCount());
    }
  }
  EXPECT_EQ(0u, def().TriggerSource.value);
}

TEST_F(MipiImx, NullContextIsRefusedByEveryHandler) {
  // The slots are looked up in the valid context, since a null one has no table to call through.
  const SAL_Handlers& h = ctx()->handlers;
  uint32_t value = 0;
  // Each name is the function expected in the log, not the slot. It proves that the refusal came
  // from that function's own check.
  const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
      {"SAL_IMX_Common_I2C_SetSensorRegister",
       [&] { return h.SetSensorRegister(nullptr, 0x3000, 1); }},
      {"SAL_IMX_Common_I2C_GetSensorRegister",
       [&] { return h.GetSensorRegister(nullptr, 0x3000, &value); }},
      {"SAL_IMX_MIPI_Common_GetLineStatus", [&] { return h.GetLineStatus(nullptr, &value); }},
      {"SAL_IMX_MIPI_Common_GetLineInverter", [&] { return h.GetLineInverter(nullptr, &value); }},
      {"SAL_IMX_MIPI_AcquisitionStop", [&] { return h.AcquisitionAbort(nullptr); }},
      {"SAL_IMX_MIPI_SetAcquisitionTimingMode",
       [&] { return h.SetAcquisitionTimingMode(nullptr, 0); }},
      {"SAL_IMX_MIPI_SetPixelFormat", [&] { return h.SetPixelFormat(nullptr, kPacked12); }},
      {"SAL_IMX_MIPI_Common_SetTriggerSource", [&] { return h.SetTriggerSource(nullptr, 1); }},
      {"SAL_IMX_MIPI_UpdatePayloadSize", [] { return SAL_IMX_MIPI_UpdatePayloadSize(nullptr); }},
      {"SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges",
       [] { return SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(nullptr); }},
      {"SAL_IMX_MIPI_Common_InitializeTrigger",
       [] { return SAL_IMX_MIPI_Common_InitializeTrigger(nullptr, 0); }},
      {"SAL_IMX_MIPI_Common_SetTriggerActivationLocal",
       [] { return SAL_IMX_MIPI_Common_SetTriggerActivationLocal(nullptr, 0, 0, 0, 0); }},
      {"SAL_IMX_MIPI_Common_SetLine", [] { return SAL_IMX_MIPI_Common_SetLine(nullptr, 0, 0, 0); }},
      {"SAL_IMX_MIPI_SetSensorStandby", [] { return SAL_IMX_MIPI_SetSensorStandby(nullptr, 1); }},
  };
  const size_t before = RequestCount();
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { EXPECT_EQ(GC_ERR_INVALID_PARAMETER, call()); });
    EXPECT_NE(std::string::npos,
              log.find(std::string("ctx is zero in:../Layers/SAL/B/SAL_IMX_MIPI_Common ") + name))
        << log;
  }
  EXPECT_EQ(before, RequestCount());
}

TEST_F(MipiImx, FailingBridgeRequestIsReturnedUnchanged) {
  // Needed for the two payload cases, whose requests are not sent while the pattern is off.
  dal()->cx3_test_pattern_on = 1;
  struct Case {
    uint16_t request;
    const char* handler;  // the one whose Expected form is logged
    std::function<int32_t()> call;
  };
  uint32_t value = 0;
  // The payload update appears twice, once for each of its requests. In the second case the
  // embedded bytes have already been accepted when the image bytes fail.
  const Case cases[] = {
      {CX3_REQUEST_I2C_WRITE, "SAL_IMX_Common_I2C_SetSensorRegister",
       [&] { return ctx()->handlers.SetSensorRegister(ctx(), 0x3000, 1); }},
      {CX3_REQUEST_I2C_READ, "SAL_IMX_Common_I2C_GetSensorRegister",
       [&] { return ctx()->handlers.GetSensorRegister(ctx(), 0x3000, &value); }},
      {CX3_BRIDGE_LINE_STATUS, "SAL_IMX_MIPI_Common_GetLineStatus",
       [&] { return ctx()->handlers.GetLineStatus(ctx(), &value); }},
      {CX3_BRIDGE_TRIGGER_WORD, "SAL_IMX_MIPI_Common_SetTriggerSource",
       [&] { return ctx()->handlers.SetTriggerSource(ctx(), 3); }},
      {CX3_BRIDGE_LINE_WORD, "SAL_IMX_MIPI_Common_SetLine",
       [&] { return SAL_IMX_MIPI_Common_SetLine(ctx(), 1, 1, 1); }},
      {CX3_BRIDGE_EMBEDDED_BYTES, "SAL_IMX_MIPI_UpdatePayloadSize",
       [&] { return SAL_IMX_MIPI_UpdatePayloadSize(ctx()); }},
      {CX3_BRIDGE_IMAGE_BYTES, "SAL_IMX_MIPI_UpdatePayloadSize",
       [&] { return SAL_IMX_MIPI_UpdatePayloadSize(ctx()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Makes the simulated bridge refuse this request code, so the failure arises below the handler
    // under test.
    bridge().FailRequest(c.request);
    const uint32_t payload = def().PayloadSize.value;
    int32_t r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = c.call(); });
    EXPECT_EQ(GC_ERR_ERROR, r) << "the back end's code for a failed request";
    EXPECT_NE(std::string::npos,
              log.find(std::string("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                                   "SAL_IMX_MIPI_Common ") +
                       c.handler))
        << log;
    // The new size is stored after both requests have succeeded, so a failure of the second one
    // also leaves the old value.
    EXPECT_EQ(payload, def().PayloadSize.value) << "the record waits for the bridge";
    EXPECT_EQ(0u, def().TriggerSource.value) << "the source waits for the bridge";
  }
  // The format stays stored when its payload update fails (nothing is
  // rolled back).
  def().PixelFormat.value = kMono12;
  // The image size is the second request, so by then the format is stored and the embedded size
  // sent. The call returns the error, yet the definition holds kPacked12 and not the earlier
  // kMono12.
  bridge().FailRequest(CX3_BRIDGE_IMAGE_BYTES);
  EXPECT_EQ(GC_ERR_ERROR, ctx()->handlers.SetPixelFormat(ctx(), kPacked12));
  EXPECT_EQ(kPacked12, def().PixelFormat.value);
}

}  // namespace
}  // namespace test_imx_mipi_common_test
