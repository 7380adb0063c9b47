// The za family's settings handlers on the kit's FX2 camera through the USB
// 2.0 transport, with a zero-filled context block: the command registers
// they read and write (timestamp reset, GPIO, trigger ping, ready, LED,
// reset), the register units, the extensions, the acquisition buffer size,
// the timestamp of the current frame and the black-level hook.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB20/transport/Usb20Calculators.h"
#include "legacy/zaFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "platform/os_layer.h"
#include "tests/USB20/usb20_camera_fixture.h"
#include "tests/support/log_capture.h"

namespace za_settings_unit_test {

using Entry = usb20test::Camera::TrafficEntry;
using Request = usb20test::Camera::Request;

// Bit 4 of register kZaRegStatus. The ping tests build status words from it; the ready test spells
// the same bit as 0x0010.
constexpr uint16_t kBusy = 0x10;

// Gives each test a freshly opened camera and a zeroed context to pass to the handlers.
// Expectations on traffic are relative to mark_, so a test that loops over cases calls Mark() per
// row to see only that row's requests.
class ZaSettingsUnit : public usb20test::Usb20Camera {
 protected:
  void SetUp() override {
    // The base has to run first: it creates the bus that AddReadyCamera attaches the camera to and
    // the directory its profile is written into.
    Usb20Camera::SetUp();
    camera_ = AddReadyCamera();
    handle_ = Open(camera_);
    ASSERT_NE(nullptr, handle_);
    // Zeroed, so a handler finds 0 or null in any field the test has not filled. The fixture owns
    // this block and frees it in TearDown.
    context_ = static_cast<_CAMERA*>(GlobalAlloc(GMEM_ZEROINIT, kCameraContextSize));
    ASSERT_NE(nullptr, context_);
    // Opening the camera may already have produced requests; marking here keeps them out of the
    // first Traffic() or Writes() of a test.
    Mark();
  }
  void TearDown() override {
    // The context is the only thing freed here, because the base closes the handle and destroys
    // the camera. A null context, left when SetUp stopped early, is harmless to free.
    free(context_);
    Usb20Camera::TearDown();
  }

  // Traffic is looked at from here on.
  void Mark() { mark_ = camera_->request_count(); }
  std::vector<Entry> Traffic() const { return camera_->Traffic(mark_); }
  // Keeps the order of the traffic, so comparing the result with a list checks the sequence of
  // writes as well as their values. Reads are dropped.
  std::vector<Entry> Writes() const {
    std::vector<Entry> out;
    for (const Entry& e : Traffic()) {
      if (e.kind == Entry::kCameraWrite) out.push_back(e);
    }
    return out;
  }
  size_t ReadsOf(uint8_t reg) const {
    size_t count = 0;
    // The && expression is a bool, so each entry adds 1 or 0.
    for (const Entry& e : Traffic()) count += e.kind == Entry::kCameraRead && e.reg == reg;
    return count;
  }
  // Requests with this code stall (a USB failure), from now on.
  void Fail(uint8_t request, int reg = -1) {
    // The captures are by value because the camera keeps the predicate after this call returns. A
    // negative reg matches any request value. Rules add up: RegisterUnitErrors installs three in a
    // row and expects all of them to hold.
    camera_->FailWhen([request, reg](const Request& r) {
      return r.request == request && (reg < 0 || r.value == reg);
    });
  }

  // Owned by the base fixture's cameras_, as the handle is by its handles_; neither may be
  // released by a test.
  usb20test::Camera* camera_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* context_ = nullptr;
  // Number of requests the camera had received at the last Mark(), used as the index of the first
  // one to look at.
  size_t mark_ = 0;
};

// ---- timestamp reset ----------------------------------------------------------------------

// The source, edge mode and input choose the code of register 24; the value
// goes to register 23 first. Bad sources and inputs write nothing.
TEST_F(ZaSettingsUnit, TimestampResetCodes) {
  // For source 1 the rows fit code = input + 4 * mode: input 3 with mode 1 gives 7, input 3 with
  // mode 0 gives 3. Source 3 gives 17 or 18 by mode, source 4 gives 19 and source 0 gives 0. Input
  // 5 is refused for source 3 as well as for source 1.
  const struct {
    uint32_t source, mode, value, input;
    int32_t result;
    int code;  // -1: nothing written
  } cases[] = {
      {1, 1, 23, 3, KV_OK, 7},  {1, 0, 1, 3, KV_OK, 3},   {1, 0, 0, 1, KV_OK, 1},
      {1, 1, 0, 4, KV_OK, 8},   {3, 0, 1, 2, KV_OK, 17},  {3, 1, 1, 2, KV_OK, 18},
      {4, 0, 0, 1, KV_OK, 19},  {0, 1, 1, 4, KV_OK, 0},   {1, 1, 0, 5, KV_INVALID_ARG, -1},
      {1, 0, 0, 0, KV_INVALID_ARG, -1}, {3, 0, 0, 5, KV_INVALID_ARG, -1},
  };
  for (const auto& k : cases) {
    Mark();
    EXPECT_EQ(k.result, za_SetTS_RST(handle_, context_, k.source, k.mode, k.value, k.input))
        << k.source << "," << k.mode << "," << k.input;
    // A refused row expects an empty list, which also rules out a value write sent before the
    // arguments were checked.
    const std::vector<Entry> expected =
        k.code < 0 ? std::vector<Entry>{}
                   : std::vector<Entry>{Entry::CameraWrite(kZaRegTsValue, k.value),
                                        Entry::CameraWrite(kZaRegTsCode, k.code)};
    EXPECT_EQ(expected, Writes()) << k.source << "," << k.mode << "," << k.input;
  }
}

TEST_F(ZaSettingsUnit, TimestampResetUnsupportedSourceIsLogged) {
  // 2 lies between accepted sources and 5 just above the highest accepted one, so the check cannot
  // be a plain range test.
  for (uint32_t source : {2u, 5u, 99u}) {
    Mark();
    // The answer leaves through a captured variable because LoggedAt itself returns the logged
    // text.
    int32_t result = -1;
    const std::string log = kvtest::LoggedAt(
        KV_DL_FATAL, [&] { result = za_SetTS_RST(handle_, context_, source, 0, 1, 1); });
    EXPECT_EQ(KV_INVALID_ARG, result) << source;
    EXPECT_EQ("kvAPI: za_SetTS_RST: not supported source\n", log) << source;
    EXPECT_TRUE(Writes().empty()) << source;
  }
}

TEST_F(ZaSettingsUnit, TimestampResetFailedWriteAnswers40) {
  // Request 0xB3 writes a command register and 0xB4 reads one; the request's value field carries
  // the register number, which is what Fail compares.
  Fail(0xB3, kZaRegTsCode);
  EXPECT_EQ(KV_IO_WRONG, za_SetTS_RST(handle_, context_, 1, 0, 1, 2));
  // After a failed value write the code is not sent.
  Fail(0xB3, kZaRegTsValue);
  Mark();
  EXPECT_EQ(KV_IO_WRONG, za_SetTS_RST(handle_, context_, 1, 0, 1, 2));
  // The raw request list also holds the stalled write, so a size of mark_ + 1 means exactly one
  // request was tried, and its value shows it was the one for the value register.
  const std::vector<Request> all = camera_->requests();
  ASSERT_EQ(mark_ + 1, all.size());
  EXPECT_EQ(kZaRegTsValue, all[mark_].value);
}

// ---- GPIO -------------------------------------------------------------------------------

// Only the index's nibble of register 6 changes.
TEST_F(ZaSettingsUnit, SetGpioReplacesTheLinesNibble) {
  const struct {
    uint32_t index, mode;
    uint16_t after;
  } cases[] = {{1, 0, 0xABC0}, {2, 5, 0xAB5D}, {3, 14, 0xAECD}, {4, 1, 0x1BCD}};
  for (const auto& k : cases) {
    // Restored for each row, otherwise the nibble changed by the row before would show up in the
    // expected word.
    camera_->SetRegister(kZaRegGpioModes, 0xABCD);
    Mark();
    EXPECT_EQ(KV_OK, za_SetGPIO(handle_, context_, k.index, k.mode)) << k.index;
    EXPECT_EQ(std::vector<Entry>{Entry::CameraWrite(kZaRegGpioModes, k.after)}, Writes())
        << k.index;
  }
}

TEST_F(ZaSettingsUnit, GpioArgumentsOutOfRangeTouchNothing) {
  uint32_t mode = 0, level = 0;
  EXPECT_EQ(KV_INVALID_ARG, za_SetGPIO(handle_, context_, 0, 1));
  EXPECT_EQ(KV_INVALID_ARG, za_SetGPIO(handle_, context_, 5, 1));
  // Mode 14 is accepted in the test above, so 15 is the first value past the range.
  EXPECT_EQ(KV_INVALID_ARG, za_SetGPIO(handle_, context_, 1, 15));
  EXPECT_EQ(KV_INVALID_ARG, za_GetGPIO(handle_, context_, 0, &mode, &level));
  EXPECT_EQ(KV_INVALID_ARG, za_GetGPIO(handle_, context_, 5, &mode, &level));
  // The acquisition asks for the levels of all lines at once: not a line here.
  EXPECT_EQ(KV_INVALID_ARG, za_GetGPIO(handle_, context_, 0xFFFFFFFFu, &mode, nullptr));
  // Looks at all traffic and not just writes: the arguments must be refused before the mode
  // register is even read.
  EXPECT_TRUE(Traffic().empty());
}

// Input modes 2, 4 and 8 are reported in the upper half; the level is the
// line's bit of register 16.
TEST_F(ZaSettingsUnit, GetGpioModesAndLevels) {
  camera_->SetRegister(kZaRegGpioModes, 0x8425);
  // The low nibble 6 is binary 0110. The twelve bits above it are set to show that they do not
  // leak into a line's level.
  camera_->SetRegister(kZaRegGpioLevels, 0xFFF6);  // lines 2 and 3 high
  const struct {
    uint32_t index, mode, level;
  } cases[] = {{1, 5, 0}, {2, 0x20000, 1}, {3, 0x40000, 1}, {4, 0x80000, 0}};
  for (const auto& k : cases) {
    // Neither 99 is a valid answer here, so an output the handler failed to fill is noticed.
    uint32_t mode = 99, level = 99;
    EXPECT_EQ(KV_OK, za_GetGPIO(handle_, context_, k.index, &mode, &level)) << k.index;
    EXPECT_EQ(k.mode, mode) << k.index;
    EXPECT_EQ(k.level, level) << k.index;
  }
}

TEST_F(ZaSettingsUnit, GpioTransferFailuresAnswer40) {
  uint32_t mode = 0, level = 0;
  // The failures are added from the last transfer to the first, since earlier rules stay in force:
  // the level read fails while the mode read still works, then the mode write fails after a good
  // read, and finally the mode read itself fails.
  Fail(0xB4, kZaRegGpioLevels);
  EXPECT_EQ(KV_IO_WRONG, za_GetGPIO(handle_, context_, 1, &mode, &level));
  Fail(0xB3, kZaRegGpioModes);
  EXPECT_EQ(KV_IO_WRONG, za_SetGPIO(handle_, context_, 1, 1));
  Fail(0xB4, kZaRegGpioModes);
  Mark();
  EXPECT_EQ(KV_IO_WRONG, za_SetGPIO(handle_, context_, 1, 1));
  EXPECT_EQ(KV_IO_WRONG, za_GetGPIO(handle_, context_, 1, &mode, &level));
  // Without the old register word the other lines' nibbles are unknown, so a failed read must not
  // be followed by a write.
  EXPECT_TRUE(Writes().empty());
}

// ---- trigger ping and ready ---------------------------------------------------------------

// The busy bit of register 8 is polled 10 ms apart for at most 20 further
// reads after the first (1 ms after the call); then the trigger pulse 1, 0
// goes to register 2.
TEST_F(ZaSettingsUnit, PingWaitsForTheBusyBitToClear) {
  // The sleep is 1 ms before the first read plus 10 ms for every busy answer: 20 busy reads give 1
  // + 20 * 10 = 201 ms.
  const struct {
    size_t busy_reads;
    uint64_t slept_ms;
  } cases[] = {{0, 1}, {1, 11}, {20, 201}};
  for (const auto& k : cases) {
    // Busy words followed by one clear word. Bit 0 is set in all of them, so a handler testing the
    // whole word instead of the busy bit would never finish waiting.
    std::vector<uint16_t> sequence(k.busy_reads, kBusy | 0x01);
    sequence.push_back(0x01);
    camera_->SetRegisterSequence(kZaRegStatus, sequence);
    Mark();
    // The clock is virtual and runs on through the rows, so each row measures a difference.
    const uint64_t start = clock_.slept_ms();
    EXPECT_EQ(KV_OK, za_PingTrigger(handle_, context_)) << k.busy_reads;
    EXPECT_EQ(k.slept_ms, clock_.slept_ms() - start) << k.busy_reads;
    EXPECT_EQ(k.busy_reads + 1, ReadsOf(kZaRegStatus)) << k.busy_reads;
    EXPECT_EQ((std::vector<Entry>{Entry::CameraWrite(kZaRegTrigger, 1),
                                  Entry::CameraWrite(kZaRegTrigger, 0)}),
              Writes())
        << k.busy_reads;
  }
}

TEST_F(ZaSettingsUnit, PingTimesOutWhenTheBusyBitStaysSet) {
  // One busy word for the first read and one for each of the 20 further reads. The time is the
  // same 201 ms as in the longest successful case; only the last answer differs, and no sleep
  // follows it.
  camera_->SetRegisterSequence(kZaRegStatus, std::vector<uint16_t>(21, kBusy));
  const uint64_t start = clock_.slept_ms();
  int32_t result = -1;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { result = za_PingTrigger(handle_, context_); });
  EXPECT_EQ(KV_DEVICE_NOT_READY, result);
  EXPECT_EQ("kvAPI: Ping timeout\r\n", log);
  EXPECT_EQ(201u, clock_.slept_ms() - start);
  EXPECT_EQ(21u, ReadsOf(kZaRegStatus));
  // A ping that timed out must leave the trigger register alone.
  EXPECT_TRUE(Writes().empty());
}

// A pulse write that fails answers 40: the trigger never reached the
// camera. The register is lowered again even when raising it failed.
TEST_F(ZaSettingsUnit, PingWithAFailedPulseWriteAnswers40) {
  struct Arm {
    int failing = 0;  // which pulse write fails (0: none)
    int writes = 0;
  };
  // Shared with the predicate held by the camera, so the test can re-arm it between calls without
  // installing another rule.
  auto arm = std::make_shared<Arm>();
  camera_->FailWhen([arm](const Request& r) {
    // The counter stands last in the && chain, so only writes to the trigger register advance it.
    // It is incremented before the comparison and so starts at 1, which means a failing value of 0
    // never matches.
    return r.request == 0xB3 && r.value == kZaRegTrigger && ++arm->writes == arm->failing;
  });
  // Not busy, so each ping goes on to its pulse after the first status read.
  camera_->SetRegister(kZaRegStatus, 0x01);
  for (const int failing : {1, 2}) {
    *arm = Arm{failing, 0};
    EXPECT_EQ(KV_IO_WRONG, za_PingTrigger(handle_, context_)) << failing;
    // With failing = 1 the raise stalls and the lowering must still be tried; with failing = 2 the
    // raise succeeds and the lowering stalls.
    EXPECT_EQ(2, arm->writes) << failing << ": both pulse writes were asked for";
  }
  *arm = Arm{};
  EXPECT_EQ(KV_OK, za_PingTrigger(handle_, context_));
}

TEST_F(ZaSettingsUnit, ReadyIsTheClearBusyBit) {
  // 0xFFEF has every bit but bit 4 set and still counts as ready; 0x0010 has only that bit and
  // does not.
  const struct {
    uint16_t status;
    int32_t ready;
  } cases[] = {{0x0000, 1}, {0xFFEF, 1}, {0x0010, 0}, {0xFFFF, 0}};
  for (const auto& k : cases) {
    camera_->SetRegister(kZaRegStatus, k.status);
    EXPECT_EQ(k.ready, za_IsReady(handle_, context_)) << k.status;
  }
  Fail(0xB4, kZaRegStatus);
  // A register value of 0 would mean ready, so the 0 answered below can only come from the failed
  // read.
  camera_->SetRegister(kZaRegStatus, 0);
  EXPECT_EQ(0, za_IsReady(handle_, context_));
}

// ---- LED and reset --------------------------------------------------------------------------

TEST_F(ZaSettingsUnit, LedWritesTheModesLowByte) {
  // 0x1234 is cut to 0x34. The third argument differs between the two calls, yet both write the
  // same register.
  EXPECT_EQ(KV_OK, za_SetLED(handle_, context_, 1, 0x1234));
  EXPECT_EQ(KV_OK, za_SetLED(handle_, context_, 2, 3));
  EXPECT_EQ((std::vector<Entry>{Entry::CameraWrite(kZaRegLed, 0x34),
                                Entry::CameraWrite(kZaRegLed, 3)}),
            Writes());
  // A failed write answers 40.
  Fail(0xB3, kZaRegLed);
  EXPECT_EQ(KV_IO_WRONG, za_SetLED(handle_, context_, 1, 1));
}

// The camera resets without completing the request: that is success.
TEST_F(ZaSettingsUnit, ResetIsAnUncompletedRequest255) {
  // The stall stands in for a camera that drops off the bus before completing the request.
  Fail(255);
  EXPECT_EQ(KV_OK, za_ResetCamera(handle_, context_));
  const std::vector<Request> resets = camera_->RequestsOf(255);
  // Exactly one request: the failure must not lead to a retry.
  ASSERT_EQ(1u, resets.size());
  EXPECT_EQ(0x40, resets[0].type);  // vendor, host to device
}

// ---- register units ------------------------------------------------------------------------

// Unit 0 is the auxiliary register bank (I2C device 0x48), unit 1 the
// command registers; the read fills the caller's whole 32-bit integer.
TEST_F(ZaSettingsUnit, RegisterUnitsReadAndWrite) {
  camera_->SetI2cWord(kI2cAuxDevice, 0x21, 0xBEEF);
  camera_->SetRegister(0x30, 0x1234);
  // Starts with all bits set, so a read that filled only the low 16 bits would leave 0xFFFFBEEF
  // and fail the comparison.
  uint32_t out = 0xFFFFFFFFu;
  EXPECT_EQ(KV_OK, za_ReadRegEx(handle_, context_, 0, 0x21, reinterpret_cast<uint8_t*>(&out)));
  EXPECT_EQ(0xBEEFu, out);
  out = 0xFFFFFFFFu;
  EXPECT_EQ(KV_OK, za_ReadRegEx(handle_, context_, 1, 0x30, reinterpret_cast<uint8_t*>(&out)));
  EXPECT_EQ(0x1234u, out);
  uint32_t plain = 0;
  // The variant without a unit argument gives the same word as unit 0, so it reads the auxiliary
  // bank.
  EXPECT_EQ(KV_OK, za_ReadReg(handle_, context_, 0x21, &plain));
  EXPECT_EQ(0xBEEFu, plain);

  EXPECT_EQ(KV_OK, za_WriteRegEx(handle_, context_, 0, 0x22, 0x5A5A));
  // Checked in the camera model directly, so a matching mistake in the read handler could not hide
  // a wrong write.
  EXPECT_EQ(0x5A5A, camera_->I2cWord(kI2cAuxDevice, 0x22));
  EXPECT_EQ(KV_OK, za_WriteRegEx(handle_, context_, 1, 0x31, 0x0102));
  EXPECT_EQ(0x0102, camera_->Register(0x31));
}

TEST_F(ZaSettingsUnit, RegisterUnitErrors) {
  // A marker value: it is checked after each of the two tables to show that refused and failed
  // reads leave the caller's integer untouched.
  uint32_t out = 7;
  auto* bytes = reinterpret_cast<uint8_t*>(&out);
  EXPECT_EQ(KV_INVALID_HANDLE, za_ReadRegEx(nullptr, context_, 1, 3, bytes));
  EXPECT_EQ(KV_INVALID_HANDLE, za_ReadRegEx(handle_, nullptr, 1, 3, bytes));
  EXPECT_EQ(KV_INVALID_ARG, za_ReadRegEx(handle_, context_, 1, 3, nullptr));
  const struct {
    const char* name;
    // std::function lets lambdas of different types share one table. They capture by reference and
    // run only while this test's locals are alive.
    std::function<int32_t()> call;
    int32_t result;
    const char* line;
  } cases[] = {
      {"read unit 2", [&] { return za_ReadRegEx(handle_, context_, 2, 3, bytes); },
       KV_NOT_SUPPORTED, "za_ReadRegEx ERROR: selected register unit not supproted\n"},
      {"write unit 2", [&] { return za_WriteRegEx(handle_, context_, 2, 3, 1); },
       KV_NOT_SUPPORTED, "za_WriteRegEx ERROR: selected register unit not supported\n"},
  };
  for (const auto& k : cases) {
    int32_t result = -1;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { result = k.call(); });
    EXPECT_EQ(k.result, result) << k.name;
    EXPECT_EQ(std::string("kvAPI: ") + k.line, log) << k.name;
  }
  EXPECT_EQ(7u, out);

  // Failed transfers: a command-register read 2, an auxiliary write 1, a
  // command-register write 3.
  Fail(0xB4, 0x30);
  Fail(0xB3, 0x31);
  // No register is given, so every auxiliary write stalls, whatever its value field holds.
  Fail(0xB0);
  // The code depends on the unit as well as the direction: a failed write to unit 0 answers
  // KV_INVALID_HANDLE although the handle is good, while one to unit 1 answers KV_WRITEREG.
  const struct {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
    const char* line;
  } failures[] = {
      {"read unit 1", [&] { return za_ReadRegEx(handle_, context_, 1, 0x30, bytes); },
       KV_READREG, "za_ReadRegEx ERROR: register read failed\n"},
      {"write unit 0", [&] { return za_WriteRegEx(handle_, context_, 0, 0x22, 1); },
       KV_INVALID_HANDLE, "za_WriteRegEx ERROR: register write failed\n"},
      {"write unit 1", [&] { return za_WriteRegEx(handle_, context_, 1, 0x31, 1); },
       KV_WRITEREG, "za_WriteRegEx ERROR: register write failed\n"},
  };
  for (const auto& k : failures) {
    int32_t result = -1;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { result = k.call(); });
    EXPECT_EQ(k.result, result) << k.name;
    EXPECT_EQ(std::string("kvAPI: ") + k.line, log) << k.name;
  }
  EXPECT_EQ(7u, out);
}

// ---- extensions ---------------------------------------------------------------------------

TEST_F(ZaSettingsUnit, ExtensionsStoreAndAnswer) {
  // Each place points into the context, so the value is checked where the handler stored it and
  // not only through the getter.
  const struct {
    uint32_t id;
    uint32_t value;
    uint32_t* place;
  } stored[] = {
      {1400, 1, ztctx::do_bpc(context_)},
      {1402, 5, ztctx::extension_1402(context_)},
      {1404, 1, ztctx::extension_1404(context_)},
      {1052, 1, ztctx::za_recent_frame(context_)},
      {1013, 1, reinterpret_cast<uint32_t*>(ztctx::HorizontalFlip(context_))},
      {1014, 3, reinterpret_cast<uint32_t*>(ztctx::VerticalFlip(context_))},
  };
  for (const auto& k : stored) {
    EXPECT_EQ(KV_OK, za_SetExtention(handle_, context_, k.id, k.value)) << k.id;
    EXPECT_EQ(k.value, *k.place) << k.id;
  }
  // Only these three of the stored ids are read back; the getter refuses 1013, as checked at the
  // end of this test.
  for (uint32_t id : {1400u, 1402u, 1404u}) {
    uint32_t value = 0;
    EXPECT_EQ(KV_OK, za_GetExtention(handle_, context_, id, &value)) << id;
    uint32_t expected = 0;
    for (const auto& k : stored) expected = k.id == id ? k.value : expected;
    EXPECT_EQ(expected, value) << id;
  }
  uint32_t value = 0;
  // Answers 1 although nothing was stored for this id.
  EXPECT_EQ(KV_OK, za_GetExtention(handle_, context_, 1344, &value));
  EXPECT_EQ(1u, value);
  // Known without a value.
  for (uint32_t id : {1000u, 1001u, 1002u, 1006u, 1007u}) {
    // The getter answers KV_OK for these ids without writing, so the marker has to survive.
    value = 0xDEAD;
    EXPECT_EQ(KV_OK, za_GetExtention(handle_, context_, id, &value)) << id;
    EXPECT_EQ(0xDEADu, value) << id;
  }
  // Not listed.
  EXPECT_EQ(KV_INVALID_ARG, za_SetExtention(handle_, context_, 1006, 1));
  EXPECT_EQ(KV_INVALID_ARG, za_GetExtention(handle_, context_, 1013, &value));
  EXPECT_EQ(KV_INVALID_ARG, za_GetExtention(handle_, context_, 1096, &value));
}

// Depths 0, 8, 10, 12 and 14 are taken; others leave the depth alone.
TEST_F(ZaSettingsUnit, BitDepthExtensionKeepsKnownDepths) {
  // The order of the rows matters, as each refused depth reads back the one set before it: 9
  // leaves 12, 16 leaves 8 and 1 leaves 0.
  const struct {
    uint32_t set;
    uint32_t read;
  } cases[] = {{12, 12}, {9, 12}, {8, 8}, {16, 8}, {14, 14}, {10, 10}, {0, 0}, {1, 0}};
  for (const auto& k : cases) {
    // A depth that is not taken still answers KV_OK, so a caller learns of it only by reading the
    // value back.
    EXPECT_EQ(KV_OK, za_SetExtention(handle_, context_, 1005, k.set)) << k.set;
    uint32_t value = 99;
    EXPECT_EQ(KV_OK, za_GetExtention(handle_, context_, 1005, &value)) << k.set;
    EXPECT_EQ(k.read, value) << k.set;
  }
}

TEST_F(ZaSettingsUnit, OriginExtensionsAreTheNegatedFirstActivePixel) {
  // Element 0 feeds extension 1096 and element 1 feeds 1097; different values would expose a swap.
  ztctx::za_first_active(context_)[0] = 24;
  ztctx::za_first_active(context_)[1] = 9;
  double value = 0;
  EXPECT_EQ(KV_OK, za_GetExtentionDouble(handle_, context_, 1096, &value));
  EXPECT_EQ(-24.0, value);
  EXPECT_EQ(KV_OK, za_GetExtentionDouble(handle_, context_, 1097, &value));
  EXPECT_EQ(-9.0, value);
  // 1005 belongs to the integer getter only.
  EXPECT_EQ(KV_INVALID_ARG, za_GetExtentionDouble(handle_, context_, 1005, &value));
}

// ---- acquisition buffer size ---------------------------------------------------------------

// A transfer is PPTB packets of 512 bytes (1024 with large packets); the
// buffer holds 46 to 2048 of them.
TEST_F(ZaSettingsUnit, AcquisitionBufferSizeInTransfers) {
  *ztctx::pptb(context_) = 256;
  // With 256 packets a transfer is 256 * 512 = 131072 bytes, or 262144 with large packets. One
  // byte below 46 transfers is refused, and so is one byte above 2048, though it would round down
  // to 2048. Within the limits a remainder is dropped: 100 * 262144 + 5 gives 100. The last row is
  // only 23 large transfers.
  const struct {
    uint32_t large;
    uint32_t bytes;
    int32_t result;
    uint32_t transfer, count;
  } cases[] = {
      {0, 46 * 131072, KV_OK, 131072, 46},
      {0, 46 * 131072 - 1, KV_INVALID_ARG, 0, 0},
      {0, 2048 * 131072, KV_OK, 131072, 2048},
      {0, 2048 * 131072 + 1, KV_INVALID_ARG, 0, 0},
      {1, 100 * 262144 + 5, KV_OK, 262144, 100},
      {1, 46 * 131072, KV_INVALID_ARG, 0, 0},
  };
  // Both outputs are cleared before each call, so a refused size must leave them at 0.
  for (const auto& k : cases) {
    *ztctx::za_large_packets(context_) = k.large;
    *ztctx::za_transfer_size(context_) = 0;
    *ztctx::transfer_count(context_) = 0;
    EXPECT_EQ(k.result, za_SetAcquisitionBufferSize(handle_, context_, k.bytes)) << k.bytes;
    EXPECT_EQ(k.transfer, *ztctx::za_transfer_size(context_)) << k.bytes;
    EXPECT_EQ(k.count, *ztctx::transfer_count(context_)) << k.bytes;
  }
  *ztctx::pptb(context_) = 0;
  // With no packets per transfer the transfer size is 0, and the size must be refused without
  // dividing by it.
  EXPECT_EQ(KV_INVALID_ARG, za_SetAcquisitionBufferSize(handle_, context_, 1u << 30));
}

// ---- timestamp ------------------------------------------------------------------------------

TEST_F(ZaSettingsUnit, TimestampOfTheCurrentFieldCopy) {
  uint32_t seconds = 1, microseconds = 1;
  // The zeroed context has no current frame yet.
  EXPECT_EQ(KV_INVALID_BUFFER, za_GetTimestamp(handle_, context_, &seconds, &microseconds));

  auto* frame = static_cast<ZTFRAMEBUFFER*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTFRAMEBUFFER)));
  ASSERT_NE(nullptr, frame);
  // 48 bits of microseconds: beyond 32 bits.
  const uint64_t time = (uint64_t{0x8001} << 32) | 0x12345678u;
  // Copy 0 gets a very different time, so reading the wrong copy would give 0 seconds and 5
  // microseconds.
  frame->fields[0].timestamp_us = 5;
  frame->fields[1].timestamp_us = time;
  frame->current_field = 4;  // copy 1
  ztAcquisitionStateOf(context_)->current_frame = &frame->head;
  EXPECT_EQ(KV_OK, za_GetTimestamp(handle_, context_, &seconds, &microseconds));
  // The time is 140742088742520 microseconds, which splits into 140742088 seconds and 742520
  // microseconds. Cutting it to 32 bits first would give 305 seconds.
  EXPECT_EQ(time / 1000000, seconds);
  EXPECT_EQ(time % 1000000, microseconds);
  // Detached before the free, so the context does not keep a pointer to released memory.
  ztAcquisitionStateOf(context_)->current_frame = nullptr;
  free(frame);
}

// ---- black level ----------------------------------------------------------------------------

struct BlackLevelCall {
  int calls = 0;
  ZTDEVICEHANDLE* handle = nullptr;
  _CAMERA* camera = nullptr;
  ZtFrameRecord* frame = nullptr;
};
// Global because the place takes a plain function pointer, which cannot carry captured state.
BlackLevelCall g_black_level;
int32_t RecordingBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord* frame) {
  ++g_black_level.calls;
  g_black_level.handle = handle;
  g_black_level.camera = camera;
  g_black_level.frame = frame;
  // Any recognisable value other than KV_OK would do; the test expects to get it back unchanged.
  return 6;
}

// The record's black-level place is called when filled, and its answer is
// the answer.
TEST_F(ZaSettingsUnit, BlackLevelCallsTheRecordsCalculator) {
  void** places = handle_->device->device_functions;
  // The table belongs to the opened device, which is closed only in TearDown, so the original
  // entry is put back at the end. The checks in between are all EXPECT, which do not leave the
  // test early and skip that.
  void* const saved = places[kUsb20BlackLevelPlace];
  ZtFrameRecord frame{};
  // An empty place is not an error: the handler answers KV_OK without calling anything.
  places[kUsb20BlackLevelPlace] = nullptr;
  EXPECT_EQ(KV_OK, za_CalculateBlackLevel(handle_, context_, &frame));
  g_black_level = {};
  // The table stores untyped pointers, so the compiler cannot check the signature;
  // RecordingBlackLevel has to match what the handler calls.
  places[kUsb20BlackLevelPlace] = reinterpret_cast<void*>(&RecordingBlackLevel);
  EXPECT_EQ(6, za_CalculateBlackLevel(handle_, context_, &frame));
  EXPECT_EQ(1, g_black_level.calls);
  EXPECT_EQ(handle_, g_black_level.handle);
  EXPECT_EQ(context_, g_black_level.camera);
  EXPECT_EQ(&frame, g_black_level.frame);
  places[kUsb20BlackLevelPlace] = saved;
}

}  // namespace za_settings_unit_test
