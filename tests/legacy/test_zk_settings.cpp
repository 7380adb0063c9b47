// The zk family's settings handlers on the kit's USB 3.0 camera: the TG-based
// setters and the bridge operations they choose, the packets per block, the
// LED table, the trigger register, the reset, the frame counter, register
// access by unit, the user-id record in the I2C EEPROM, the factory
// information, both temperatures and the sensor register bus table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/transport/Usb30Identity.h"
#include "legacy/BadPixels.h"
#include "legacy/zaFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zkFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProducts.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_recording_sensor.h"
#include "tests/support/legacy_za_profile.h"
#include "tests/support/log_capture.h"

namespace zk_settings_test {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using Kit = fakehw::LegacyUsb3Camera;

constexpr uint32_t kZk1 = 0x5A4B3031;  // "ZK01"

// Sensor model ids of the register bus table.
constexpr uint32_t kSensorOnBus0 = 49;
// The bus table test below expects sub-unit 1 for id 53. The tests that install this row therefore
// program and check the kit's sensor registers on sub-unit 1, and the two choices have to change
// together.
constexpr uint32_t kSensorOnBus1 = 53;
// Id 51 maps to sub-unit 3, for which the image sensor temperature call is expected to answer
// KV_NOT_SUPPORTED.
constexpr uint32_t kSensorOnBus3 = 51;

// The kit camera's product row with a chosen sensor model id, for the
// object's lifetime (create it after the harness, whose row it replaces).
class SensorProductRow {
 public:
  // Builds a one-row product table inside the object and installs its address. The library then
  // reads memory owned by this object, so the row must stay in scope for as long as a test depends
  // on the sensor model.
  explicit SensorProductRow(uint32_t sensor_id) {
    // The code is the kit camera's own serial number under the serial mask, so that the row
    // matches the camera that is already open.
    row_.legacy_code = LegacyCameraHarness::kKitSerial & kLegacySerialMask;
    row_.model_id = 0x4D11;
    row_.model_name = LegacyCameraHarness::kModelName;
    row_.sensor_id = sensor_id;
    row_.life_cycle = "active";
    tables_ = ZtProductTables{&row_, 1, nullptr, 0};
    // The call hands back the table that was installed before, which the destructor needs to undo
    // the change.
    previous_ = ztSetProductTables(&tables_);
  }
  // Puts the earlier table back before the members go away. Otherwise the library would keep a
  // pointer into a destroyed object and later tests would look up products through it.
  ~SensorProductRow() { ztSetProductTables(previous_); }
  // A copy would hold a table that still points to the row of the source object, and its
  // destructor would restore the earlier table a second time, so copying is ruled out.
  SensorProductRow(const SensorProductRow&) = delete;
  SensorProductRow& operator=(const SensorProductRow&) = delete;

 private:
  ZTPRODUCTINFO row_{};
  ZtProductTables tables_{};
  const ZtProductTables* previous_ = nullptr;
};

// The kit USB 3.0 camera opened through the library; the handlers are
// called with the open's handle and context.
class ZkSettingsKit : public ::testing::Test {
 protected:
  // Opens the camera and caches the pointers the tests use. A failed assertion here makes the
  // framework skip the test body, but TearDown still runs.
  void SetUp() override {
    handle_ = harness_.Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    kit_ = harness_.kit_camera();
  }
  void TearDown() override {
    // The handle is still null when the open failed, so the close is skipped in that case. Closing
    // is itself checked, which means a test must undo any scripted state that would make it fail.
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
  }

  // The harness is a member, so it is destroyed only after TearDown has closed the handle that was
  // opened through it.
  LegacyCameraHarness harness_{LegacyHarnessCamera::kKitUsb3, kZk1};
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  Kit* kit_ = nullptr;
};

// ---- the sensor register bus --------------------------------------------------------------

TEST(ZkSensorBus, ModelIdsMapToTheirSubUnit) {
  struct Case {
    uint32_t id;
    uint32_t sub_unit;
  };
  // The value 255 stands for an id without a bus. Several of those ids sit right beside listed
  // ones, such as 48 before 49, 57 after 56, 1538 after 1537 and 1787 after 1786, so a comparison
  // that takes in one id too many is caught.
  const Case cases[] = {
      {49, 0},    {50, 0},    {72, 0},    {77, 0},    {1520, 0},  {1537, 0},   {1545, 0},
      {53, 1},    {56, 1},    {60, 1},    {73, 1},    {147, 1},   {919, 1},    {1510, 1},
      {1513, 1},  {1786, 1},  {70, 2},    {157, 2},   {215, 2},   {1519, 2},   {51, 3},
      {52, 3},    {0, 255},   {7, 255},   {48, 255},  {57, 255},  {74, 255},   {142, 255},
      {1538, 255}, {1546, 255}, {1787, 255}, {0xFFFFFFFFu, 255},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sub_unit, zk_SensorRegisterBus(c.id)) << c.id;
}

// ---- the TG-based setters -----------------------------------------------------------------

// What the bridge operations of the device record were asked, one line per
// call.
std::vector<std::string>& BridgeCalls() {
  // The list is one object for the whole test program and keeps its lines from test to test, so
  // the fixture clears it in SetUp and tests clear it again between steps.
  static std::vector<std::string> calls;
  return calls;
}
// Returned by each of the recording operations below. Tests set it to a non-zero number to see
// whether a setter passes the bridge's answer on.
int32_t g_bridge_answer = 0;
// Joins a name and its numbers with single spaces, so the values 500, 3, 4, 2, 64 and 48 after
// "ApplyMode" give "ApplyMode 500 3 4 2 64 48". The expected strings in the tests depend on this
// exact form.
std::string Line(const char* name, std::initializer_list<uint32_t> values) {
  std::string text = name;
  for (uint32_t v : values) text += " " + std::to_string(v);
  return text;
}
int32_t RecordApply(ZTDEVICEHANDLE*, _CAMERA*, uint32_t e, uint32_t m, uint32_t ox, uint32_t oy,
                    uint32_t w, uint32_t h) {
  BridgeCalls().push_back(Line("ApplyMode", {e, m, ox, oy, w, h}));
  return g_bridge_answer;
}
// One template serves the five operations that take a single number. Each name gives a separate
// function with its own address, so a recorded line shows which table slot was called.
template <const char* kName>
int32_t RecordValue(ZTDEVICEHANDLE*, _CAMERA*, uint32_t value) {
  BridgeCalls().push_back(Line(kName, {value}));
  return g_bridge_answer;
}
// The gain arrives as a double, and std::to_string prints six decimals, so 6.5 is recorded as
// "SetGain 6.500000".
int32_t RecordGain(ZTDEVICEHANDLE*, _CAMERA*, double gain) {
  BridgeCalls().push_back("SetGain " + std::to_string(gain));
  return g_bridge_answer;
}
// These are named arrays because a string literal can't be a template argument, while an array
// with static storage can.
constexpr char kExposure[] = "SetExposure";
constexpr char kOffsetX[] = "SetOffsetX";
constexpr char kOffsetY[] = "SetOffsetY";
constexpr char kWidth[] = "SetWidth";
constexpr char kHeight[] = "SetHeight";

// Replaces the device record's bridge operations with the recorders, so these tests see what a
// setter asks for without any change reaching the camera.
class ZkSetters : public ZkSettingsKit {
 protected:
  void SetUp() override {
    ZkSettingsKit::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the handle has to be
    // checked again before it is used here.
    ASSERT_NE(nullptr, handle_);
    BridgeCalls().clear();
    g_bridge_answer = 0;
    void** table = handle_->device->device_functions;
    // The whole table is copied before the first slot is replaced, so that TearDown can restore
    // every slot, including those a test sets to null.
    saved_.assign(table, table + kDeviceSalTableSize);
    // The slots are untyped pointers, so the compiler can't check a recorder against the signature
    // the library calls it with. A change to an operation's parameters has to be made in the
    // recorder by hand.
    table[kDeviceSalApplyMode] = reinterpret_cast<void*>(&RecordApply);
    table[kDeviceSalSetExposure] = reinterpret_cast<void*>(&RecordValue<kExposure>);
    table[kDeviceSalSetOffsetX] = reinterpret_cast<void*>(&RecordValue<kOffsetX>);
    table[kDeviceSalSetOffsetY] = reinterpret_cast<void*>(&RecordValue<kOffsetY>);
    table[kDeviceSalSetWidth] = reinterpret_cast<void*>(&RecordValue<kWidth>);
    table[kDeviceSalSetHeight] = reinterpret_cast<void*>(&RecordValue<kHeight>);
    table[kDeviceSalSetGain] = reinterpret_cast<void*>(&RecordGain);
    // The six stored values all differ, so a fallback line such as "ApplyMode 1000 2 8 6 320 240"
    // shows at once if two arguments were swapped.
    ZtSettingsState* s = ztSettingsStateOf(camera_);
    s->exposure = 1000;
    s->mode = 2;
    s->offset_x = 8;
    s->offset_y = 6;
    s->width = 320;
    s->height = 240;
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      // The original operations go back before the base class closes the camera, so that the close
      // runs with the real table and not with the recorders.
      std::copy(saved_.begin(), saved_.end(), handle_->device->device_functions);
    }
    ZkSettingsKit::TearDown();
  }
  std::vector<void*> saved_;
};

TEST_F(ZkSetters, SetModePassesEveryArgumentToTheBridge) {
  // The null pointer in the middle does not show up in the recorded line, because the bridge
  // operation takes only the six numbers.
  EXPECT_EQ(KV_OK, zk_SetMode(handle_, camera_, 500, 3, nullptr, 4, 2, 64, 48));
  EXPECT_EQ(std::vector<std::string>{"ApplyMode 500 3 4 2 64 48"}, BridgeCalls());
  g_bridge_answer = 11;
  EXPECT_EQ(11, zk_SetMode(handle_, camera_, 0, 0, nullptr, 0, 0, 0, 0))
      << "the bridge's answer is the setter's";
}

// Each single change takes the bridge's own operation when the table has it,
// else the whole mode with the context's current values and the one value
// replaced.
TEST_F(ZkSetters, SingleChangesTakeTheirOperationElseTheWholeMode) {
  using Setter = int32_t (*)(ZTDEVICEHANDLE*, _CAMERA*, uint32_t);
  // Here place is the table slot to empty, own is the line expected while the slot is filled, and
  // whole is the line expected once it is null.
  struct Case {
    Setter setter;
    uint32_t place;
    const char* own;
    const char* whole;
  };
  const Case cases[] = {
      {zk_SetExposure, kDeviceSalSetExposure, "SetExposure 77", "ApplyMode 77 2 8 6 320 240"},
      {zk_SetOffsetX, kDeviceSalSetOffsetX, "SetOffsetX 77", "ApplyMode 1000 2 77 6 320 240"},
      {zk_SetOffsetY, kDeviceSalSetOffsetY, "SetOffsetY 77", "ApplyMode 1000 2 8 77 320 240"},
      {zk_SetWidth, kDeviceSalSetWidth, "SetWidth 77", "ApplyMode 1000 2 8 6 77 240"},
      {zk_SetHeight, kDeviceSalSetHeight, "SetHeight 77", "ApplyMode 1000 2 8 6 320 77"},
  };
  void** table = handle_->device->device_functions;
  for (const Case& c : cases) {
    BridgeCalls().clear();
    // The first half returns 21 so that an answer made up by the setter, such as KV_OK, would not
    // pass for the bridge's own.
    g_bridge_answer = 21;
    EXPECT_EQ(21, c.setter(handle_, camera_, 77)) << c.own;
    EXPECT_EQ(std::vector<std::string>{c.own}, BridgeCalls());

    void* own = table[c.place];
    // Emptying the slot forces the fallback. For the width setter with 77, the stored values 1000
    // 2 8 6 320 240 then become "ApplyMode 1000 2 8 6 77 240".
    table[c.place] = nullptr;
    BridgeCalls().clear();
    g_bridge_answer = 0;
    EXPECT_EQ(KV_OK, c.setter(handle_, camera_, 77)) << c.whole;
    EXPECT_EQ(std::vector<std::string>{c.whole}, BridgeCalls());
    // The slot is filled again so that the next case starts with a complete table.
    table[c.place] = own;
  }
  // The recorders never write the settings state. The exposure is therefore still 1000 after all
  // the cases, unless a setter stored the 77 itself.
  EXPECT_EQ(1000u, ztSettingsStateOf(camera_)->exposure) << "the context is the bridge's to set";
}

TEST_F(ZkSetters, GainTakesItsOperationElseTheWholeModeWithTheStoredValues) {
  EXPECT_EQ(KV_OK, zk_SetGain(handle_, camera_, 6.5f));
  EXPECT_EQ(std::vector<std::string>{"SetGain " + std::to_string(6.5)}, BridgeCalls());
  handle_->device->device_functions[kDeviceSalSetGain] = nullptr;
  BridgeCalls().clear();
  EXPECT_EQ(KV_OK, zk_SetGain(handle_, camera_, 6.5f));
  // The whole-mode operation has no gain parameter, so the fallback line carries the six stored
  // values unchanged and the requested 6.5 does not appear in it.
  EXPECT_EQ(std::vector<std::string>{"ApplyMode 1000 2 8 6 320 240"}, BridgeCalls());
  // Without any operation nothing is asked and the change answers 0.
  handle_->device->device_functions[kDeviceSalApplyMode] = nullptr;
  BridgeCalls().clear();
  // Both the gain setter and the mode setter accept an empty slot: they answer KV_OK and call
  // nothing.
  EXPECT_EQ(KV_OK, zk_SetGain(handle_, camera_, 1.0f));
  EXPECT_EQ(KV_OK, zk_SetMode(handle_, camera_, 1, 1, nullptr, 0, 0, 0, 0));
  EXPECT_TRUE(BridgeCalls().empty());
}

// The trace lines: enter, then exit with the current timing-set index (not
// the answer).
TEST_F(ZkSetters, EnterAndExitLinesNameTheTimingSetIndex) {
  *ztctx::descriptor_ring_index(camera_) = 42;
  // The answer 11 differs from the index 42, so an exit line that printed the answer would be
  // caught.
  g_bridge_answer = 11;
  struct Case {
    std::function<int32_t()> call;
    std::string enter;
    std::string exit;
  };
  ZtModeEx record{};
  const Case cases[] = {
      {[&] { return zk_SetMode(handle_, camera_, 0, 0, nullptr, 0, 0, 0, 0); },
       "SetMode enter\n", "SetMode exit 42\n"},
      {[&] { return zk_SetExposure(handle_, camera_, 1); },
       "zk_SetExposure enter\n", "zk_SetExposure exit 42\n"},
      {[&] { return zk_SetOffsetX(handle_, camera_, 1); },
       "zk_SetOffsetX enter\n", "zk_SetOffsetX exit 42\n"},
      {[&] { return zk_SetOffsetY(handle_, camera_, 1); },
       "zk_SetOffsetX enter\n", "zk_SetOffsetX exit 42\n"},
      {[&] { return zk_SetWidth(handle_, camera_, 1); },
       "zk_SetOffsetX enter\n", "zk_SetOffsetX exit 42\n"},
      {[&] { return zk_SetHeight(handle_, camera_, 1); },
       "zk_SetOffsetX enter\n", "zk_SetOffsetX exit 42\n"},
      {[&] { return zk_SetGain(handle_, camera_, 1.0f); },
       "zk_SetGain enter\n", "zk_SetGain exit 42\n"},
      {[&] { return zk_SetModeEx(handle_, camera_, &record); },
       "SetMode enter\n", "SetMode exit 42\n"},
  };
  for (const Case& c : cases) {
    int32_t answer = -1;
    // The level passed is the threshold for the capture. Level 1 lets the trace lines through, and
    // the same call repeated at level 2 must not log them.
    const std::string log = kvtest::LoggedAt(1, [&] { answer = c.call(); });
    EXPECT_EQ(11, answer) << c.enter;
    const size_t enter = log.find("kvAPI: " + c.enter);
    const size_t exit = log.find("kvAPI: " + c.exit);
    EXPECT_NE(std::string::npos, enter) << log;
    EXPECT_NE(std::string::npos, exit) << log;
    // Both lines being present is not enough; their positions in the log show that the enter line
    // came first.
    EXPECT_LT(enter, exit) << log;
    const std::string quiet = kvtest::LoggedAt(2, [&] { c.call(); });
    EXPECT_EQ(std::string::npos, quiet.find("enter")) << "trace-level lines: " << quiet;
  }
}

TEST_F(ZkSetters, SettersGiveUpAfterTheLockWaitWithTimeOut) {
  const int32_t timeouts = *ztctx::tg_lock_timeouts(camera_);
  *ztctx::pptb(camera_) = 512;
  // The test thread takes the load lock and keeps it. A Windows mutex can be taken again by the
  // thread that owns it, so the setters have to run on other threads to be blocked at all.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztTgLoadLock(camera_), 0));
  ZtModeEx record{};
  ZfModeExRecord fields{};
  // 1024 lies within the accepted range, so only the missing lock can keep it from replacing the
  // stored 512.
  fields.pptb = 1024;
  // The public record is filled by copying the bytes of the structure that names its fields;
  // whatever lies beyond those fields stays zero.
  std::memcpy(&record, &fields, sizeof(fields));
  std::vector<std::function<int32_t()>> calls = {
      [&] { return zk_SetMode(handle_, camera_, 0, 0, nullptr, 0, 0, 0, 0); },
      [&] { return zk_SetExposure(handle_, camera_, 1); },
      [&] { return zk_SetOffsetX(handle_, camera_, 1); },
      [&] { return zk_SetOffsetY(handle_, camera_, 1); },
      [&] { return zk_SetWidth(handle_, camera_, 1); },
      [&] { return zk_SetHeight(handle_, camera_, 1); },
      [&] { return zk_SetGain(handle_, camera_, 1.0f); },
      [&] { return zk_SetModeEx(handle_, camera_, &record); },
  };
  // Each thread writes only its own element, and the vector is read after the joins, so no further
  // locking is needed. The starting value -1 would show a call that never answered.
  std::vector<int32_t> answers(calls.size(), -1);
  const DWORD start = GetTickCount();
  const std::string log = kvtest::LoggedAt(4, [&] {
    // The eight calls wait side by side, so the test takes about the time of one lock wait instead
    // of eight.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < calls.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while the threads
      // start; everything else is captured by reference and outlives the joins.
      threads.emplace_back([&, i] { answers[i] = calls[i](); });
    }
    for (std::thread& t : threads) t.join();
  });
  const DWORD waited = GetTickCount() - start;
  // The release must come from the thread that took the mutex, and before TearDown, where the
  // close may need the lock.
  ReleaseMutex(ztTgLoadLock(camera_));

  for (int32_t answer : answers) EXPECT_EQ(KV_TIMEOUT, answer);
  // The time runs until the last thread is joined. The bound is a lower one only, so a busy
  // machine that takes longer does not fail the test.
  EXPECT_GE(waited, 4900u);
  EXPECT_EQ(timeouts + 8, *ztctx::tg_lock_timeouts(camera_));
  EXPECT_EQ(8u, kvtest::Occurrences(log, "LoadTG dwLoadTGTimeout\r\n")) << log;
  EXPECT_TRUE(BridgeCalls().empty()) << "nothing was done without the lock";
  EXPECT_EQ(512u, *ztctx::pptb(camera_));
}

// ---- packets per block ----------------------------------------------------------------------

TEST_F(ZkSettingsKit, SetModeExTakesPacketsPerBlockFrom64To4096) {
  // The field stored is what must be in the camera after the call. For refused values it is 300,
  // the number set before each case, which shows that a refusal leaves the old setting alone.
  struct Case {
    uint32_t pptb;
    int32_t answer;
    uint32_t stored;
  };
  const Case cases[] = {{63, KV_INVALID_ARG, 300}, {64, KV_OK, 64},   {4096, KV_OK, 4096},
                        {4097, KV_INVALID_ARG, 300}, {0, KV_INVALID_ARG, 300},
                        {1000, KV_OK, 1000}};
  for (const Case& c : cases) {
    *ztctx::pptb(camera_) = 300;
    ZfModeExRecord fields{};
    fields.pptb = c.pptb;
    ZtModeEx record{};
    std::memcpy(&record, &fields, sizeof(fields));
    EXPECT_EQ(c.answer, zk_SetModeEx(handle_, camera_, &record)) << c.pptb;
    EXPECT_EQ(c.stored, *ztctx::pptb(camera_)) << c.pptb;
  }
  EXPECT_EQ(KV_INVALID_ARG, zk_SetModeEx(handle_, camera_, nullptr));
}

// ---- LEDs, trigger, reset, frame counter ----------------------------------------------------

TEST_F(ZkSettingsKit, LedModesWriteTheirRegisterValue) {
  // The values for LED 2 are those of LED 1 moved up by eight bits, for example mode 5 gives 0x2
  // and 0x200. LED 3 has a light for modes 7 and 8 only.
  struct Case {
    uint8_t led;
    uint32_t mode;
    uint16_t value;
  };
  const Case cases[] = {{1, 4, 0x1},   {1, 5, 0x2},   {1, 6, 0x7},     {1, 7, 0x0},
                        {1, 8, 0x10},  {2, 4, 0x100}, {2, 5, 0x200},   {2, 6, 0x700},
                        {2, 7, 0x0},   {2, 8, 0x1000}, {3, 7, 0x8000}, {3, 8, 0x0}};
  for (const Case& c : cases) {
    // The register starts as 0xABCD so that a write of 0 can be seen. It also shows that the
    // setter replaces the whole register: nothing of the old bits is left after LED 1 takes mode 4
    // and the value is 0x1.
    kit_->SetFpga(kZkRegLed, 0xABCD);
    EXPECT_EQ(KV_OK, zk_SetLED(handle_, camera_, c.led, c.mode)) << int{c.led} << "/" << c.mode;
    EXPECT_EQ(c.value, kit_->Fpga(kZkRegLed)) << int{c.led} << "/" << c.mode;
    // LEDs are numbered from 1 while the stored modes are indexed from 0.
    EXPECT_EQ(c.mode, ztctx::zk_led_modes(camera_)[c.led - 1]);
  }
}

TEST_F(ZkSettingsKit, LedRefusalsAndWhetherTheModeIsKept) {
  struct Case {
    uint8_t led;
    uint32_t mode;
    bool stored;  // LED 3 keeps a mode it has no light for
  };
  const Case cases[] = {{3, 4, true}, {3, 5, true},  {3, 6, true},   {0, 5, false},
                        {4, 5, false}, {1, 3, false}, {1, 9, false}, {2, 0, false},
                        {2, 0xFFFFFFFFu, false}};
  for (const Case& c : cases) {
    uint32_t* modes = ztctx::zk_led_modes(camera_);
    // 99 is not a mode used by any case, so an entry that still reads 99 was not touched.
    modes[0] = modes[1] = modes[2] = 99;
    // Earlier register writes are dropped from the kit's history, so the empty list checked below
    // speaks for this call alone.
    kit_->ForgetHistory();
    EXPECT_EQ(KV_INVALID_ARG, zk_SetLED(handle_, camera_, c.led, c.mode))
        << int{c.led} << "/" << c.mode;
    EXPECT_TRUE(kit_->FpgaValues(kZkRegLed).empty()) << "no register write";
    for (uint32_t led = 1; led <= 3; ++led) {
      // Only the addressed LED may change. With LED 3 and mode 4 the three entries must read 99,
      // 99, 4; with LED 1 and mode 9 they must all stay 99.
      const uint32_t expected = c.stored && led == c.led ? c.mode : 99u;
      EXPECT_EQ(expected, modes[led - 1]) << int{c.led} << "/" << c.mode << " LED " << led;
    }
  }
}

TEST_F(ZkSettingsKit, LedWriteFailureAnswers3) {
  // Arms a failure for the first write to the LED register from here on.
  kit_->FailFpgaWriteAt(kZkRegLed, 1);
  EXPECT_EQ(KV_WRITEREG, zk_SetLED(handle_, camera_, 2, 5));
  // The mode is kept even though the register write failed, so the stored mode can differ from
  // what the LED shows.
  EXPECT_EQ(5u, ztctx::zk_led_modes(camera_)[1]);
}

TEST_F(ZkSettingsKit, TriggerRegisterTakesPingOnAndOff) {
  kit_->ForgetHistory();
  EXPECT_EQ(KV_OK, zk_PingTrigger(handle_, camera_));
  EXPECT_EQ(KV_OK, zk_SetSWTriggerValue(handle_, camera_, 1));
  EXPECT_EQ(KV_OK, zk_SetSWTriggerValue(handle_, camera_, 0));
  EXPECT_EQ(KV_OK, zk_SetSWTriggerValue(handle_, camera_, 7));
  // The ping writes 1, and a software trigger value writes 2 for on and 0 for off. The value 7
  // also gives 2, so any non-zero value tested counts as on.
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 0, 2}), kit_->FpgaValues(kZkRegTrigger));

  kit_->FailFpgaWriteAt(kZkRegTrigger, 1);
  EXPECT_EQ(KV_WRITEREG, zk_PingTrigger(handle_, camera_));
  kit_->FailFpgaWriteAt(kZkRegTrigger, 1);
  EXPECT_EQ(KV_WRITEREG, zk_SetSWTriggerValue(handle_, camera_, 1));
}

// The camera resets without acknowledging: the request the bulk command path
// reports as failed after sending the reset is the reset's success.
TEST_F(ZkSettingsKit, ResetIsSentAndItsMissingAcknowledgeAnswersZero) {
  EXPECT_EQ(KV_OK, zk_ResetCamera(handle_, camera_));
  // Exactly one request is expected: the missing acknowledge must not lead to a second reset.
  EXPECT_EQ(1, kit_->reset_requests());
}

TEST_F(ZkSettingsKit, FrameCounterIsReadOnlyWithItsCapability) {
  kit_->SetFpga(kZkRegFrameCounter, 4321);
  // The mask is first set with every bit except bit 7, then with bit 7 alone, so the result can
  // depend on no other capability bit.
  uint64_t* capability = ztctx::CapabilityMask(camera_);
  *capability = ~(uint64_t{1} << 7);
  uint32_t count = 77;
  EXPECT_EQ(KV_OK, zk_FramesCounters(handle_, camera_, &count));
  EXPECT_EQ(77u, count) << "left alone without the capability";

  *capability = uint64_t{1} << 7;
  EXPECT_EQ(KV_OK, zk_FramesCounters(handle_, camera_, &count));
  EXPECT_EQ(4321u, count);

  // This failure stays on until it is switched off, unlike a scripted answer, so the test has to
  // clear it before the camera is closed.
  kit_->FailFpgaReads(kZkRegFrameCounter, true);
  count = 77;
  EXPECT_EQ(KV_READREG, zk_FramesCounters(handle_, camera_, &count));
  EXPECT_EQ(77u, count);
  kit_->FailFpgaReads(kZkRegFrameCounter, false);
}

// ---- registers ---------------------------------------------------------------------------------

TEST_F(ZkSettingsKit, FpgaRegistersByUnitOneFillTheCallersWord) {
  // Unit 1 addresses the FPGA registers. They are 16 bits wide, so of 0x1BEEF only 0xBEEF arrives.
  EXPECT_EQ(KV_OK, zk_WriteRegEx(handle_, camera_, 1, 20, 0x1BEEF));
  EXPECT_EQ(0xBEEFu, kit_->Fpga(20)) << "16-bit registers";
  // Starting with all bits set shows that the read fills the upper half too: 0xFFFFFFFF has to
  // become 0x0000BEEF.
  uint32_t word = 0xFFFFFFFFu;
  EXPECT_EQ(KV_OK, zk_ReadRegEx(handle_, camera_, 1, 20, reinterpret_cast<uint8_t*>(&word)));
  EXPECT_EQ(0xBEEFu, word) << "the whole 32-bit word is the value";
}

TEST_F(ZkSettingsKit, SensorRegistersUseTheSensorModelsBus) {
  // Unit 0 addresses the sensor, and the bus is looked up through the product row. The row must be
  // installed before the register calls, and the kit's register is then checked on that same bus.
  SensorProductRow product(kSensorOnBus1);
  kit_->SetSensorFormat(1);
  EXPECT_EQ(KV_OK, zk_WriteRegEx(handle_, camera_, 0, 40, 0x5A));
  EXPECT_EQ(0x5Au, kit_->Sensor(1, 40));
  kit_->SetSensor(1, 41, 0x33);
  uint32_t word = 0xFFFFFFFFu;
  EXPECT_EQ(KV_OK, zk_ReadRegEx(handle_, camera_, 0, 41, reinterpret_cast<uint8_t*>(&word)));
  EXPECT_EQ(0x33u, word);
}

TEST_F(ZkSettingsKit, SensorRegistersOfAnotherModelGoToItsBus) {
  SensorProductRow product(kSensorOnBus0);
  kit_->SetSensorFormat(0);
  EXPECT_EQ(KV_OK, zk_WriteRegEx(handle_, camera_, 0, 12, 0x1234));
  EXPECT_EQ(0x1234u, kit_->Sensor(0, 12));
}

TEST_F(ZkSettingsKit, RegisterAccessErrors) {
  uint32_t word = 0xFFFFFFFFu;
  auto* out = reinterpret_cast<uint8_t*>(&word);
  EXPECT_EQ(KV_INVALID_HANDLE, zk_ReadRegEx(nullptr, camera_, 1, 20, out));
  EXPECT_EQ(KV_INVALID_HANDLE, zk_ReadRegEx(handle_, nullptr, 1, 20, out));
  EXPECT_EQ(KV_INVALID_HANDLE, zk_WriteRegEx(nullptr, camera_, 1, 20, 1));
  EXPECT_EQ(KV_INVALID_HANDLE, zk_WriteRegEx(handle_, nullptr, 1, 20, 1));
  EXPECT_EQ(KV_INVALID_ARG, zk_ReadRegEx(handle_, camera_, 1, 20, nullptr));

  // Unit 2 is neither the sensor nor the FPGA, so the handlers refuse it and log at level 3.
  std::string log = kvtest::LoggedAt(3, [&] {
    EXPECT_EQ(KV_NOT_SUPPORTED, zk_ReadRegEx(handle_, camera_, 2, 20, out));
    EXPECT_EQ(KV_NOT_SUPPORTED, zk_WriteRegEx(handle_, camera_, 2, 20, 1));
  });
  // The complete log is compared, not searched. One more level-3 line or any difference in the
  // text makes this fail, so the strings must match the library's messages letter for letter.
  EXPECT_EQ(
      "kvAPI: zk_ReadRegEx ERROR: selected register unit not supproted\n"
      "kvAPI: zk_WriteRegEx ERROR: selected register unit not supproted\n",
      log);
  EXPECT_EQ(0xFFFFFFFFu, word) << "the word is written only with a value read";

  word = 0xFFFFFFFFu;
  // The handle, the camera, the pointer and the unit are all valid here, so the error can come
  // only from the register read itself.
  kit_->FailFpgaReads(20, true);
  log = kvtest::LoggedAt(
      3, [&] { EXPECT_EQ(KV_READREG, zk_ReadRegEx(handle_, camera_, 1, 20, out)); });
  kit_->FailFpgaReads(20, false);
  EXPECT_EQ("kvAPI: zk_ReadRegEx ERROR: register read operation failed\n", log);
  EXPECT_EQ(0xFFFFFFFFu, word) << "a failed read leaves the caller's word";

  kit_->FailFpgaWriteAt(20, 1);
  log = kvtest::LoggedAt(
      3, [&] { EXPECT_EQ(KV_WRITEREG, zk_WriteRegEx(handle_, camera_, 1, 20, 5)); });
  EXPECT_EQ("kvAPI: zk_WriteRegEx ERROR: register write operation failed\n", log);
  EXPECT_EQ("", kvtest::LoggedAt(4, [&] { zk_ReadRegEx(handle_, camera_, 2, 20, out); }))
      << "the errors are level-3 lines";
}

// ---- the user id ---------------------------------------------------------------------------

class ZkUserId : public ZkSettingsKit {
 protected:
  // The I2C writes wait for the EEPROM on this thread's clock.
  fakehw::VirtualClock clock_{0};
};

TEST_F(ZkUserId, FiftySixCharactersAreWrittenAsTheTaggedRecord) {
  // A text of 56 characters is the longest that fits. With the eight leading bytes it fills the
  // 64-byte record completely, which leaves no room for a stored terminator.
  const std::string text(56, 'u');
  EXPECT_EQ(KV_OK, zk_SetDeviceUserID(handle_, text.c_str()));
  std::vector<uint8_t> expected = {0xDD, 0x07, 0x01, 0x00, 0x40, 0x00, 0x00, 0x00};
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(expected, kit_->Eeprom(kZkUserIdOffset, kZkUserIdRecordSize));

  // A shorter id fills the rest of the record with zeros.
  EXPECT_EQ(KV_OK, zk_SetDeviceUserID(handle_, "cam-7"));
  // The record is written over the full one from before, so the zeros after "cam-7" also prove
  // that none of the old 'u' characters survive: 13 bytes are listed and resize adds 51 more.
  std::vector<uint8_t> shorter = {0xDD, 0x07, 0x01, 0x00, 0x40, 0x00, 0x00, 0x00,
                                  'c',  'a',  'm',  '-',  '7'};
  shorter.resize(kZkUserIdRecordSize, 0);
  EXPECT_EQ(shorter, kit_->Eeprom(kZkUserIdOffset, kZkUserIdRecordSize));
}

TEST_F(ZkUserId, FiftySevenCharactersAreRefusedAndNothingIsWritten) {
  // A known record is stored first, so the comparison at the end can tell a refused write from one
  // that started and stopped halfway.
  kit_->PutUserId("kept");
  const std::vector<uint8_t> before = kit_->Eeprom(kZkUserIdOffset, kZkUserIdRecordSize);
  const std::string text(57, 'x');
  EXPECT_EQ(KV_INVALID_ARG, zk_SetDeviceUserID(handle_, text.c_str()));
  EXPECT_EQ(KV_INVALID_ARG, zk_SetDeviceUserID(handle_, nullptr));
  EXPECT_EQ(before, kit_->Eeprom(kZkUserIdOffset, kZkUserIdRecordSize));
}

// The text ends within the caller's size: at most size - 1 characters and a
// terminator; size becomes the number of characters.
TEST_F(ZkUserId, ReadBackEndsWithinTheCallersSize) {
  // Every character is different, so a text that is shifted or cut at the wrong place can't match
  // the expected part by chance.
  const std::string text = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
  ASSERT_EQ(56u, text.size());
  ASSERT_EQ(KV_OK, zk_SetDeviceUserID(handle_, text.c_str()));
  struct Case {
    uint32_t size;
    uint32_t characters;
  };
  for (const Case& c : {Case{57, 56}, Case{100, 56}, Case{56, 55}, Case{10, 9}, Case{1, 0}}) {
    // Eight extra marker bytes follow the room the handler is told about, and any write beyond the
    // given size changes one of them.
    std::vector<char> buffer(c.size + 8, '#');
    // The size works in both directions. It goes in as the room including the terminator and comes
    // back as the characters without it, so 10 becomes 9 and 1 becomes 0 with an empty text.
    uint32_t size = c.size;
    EXPECT_EQ(KV_OK, zk_GetDeviceUserID(handle_, buffer.data(), &size)) << c.size;
    EXPECT_EQ(c.characters, size) << c.size;
    EXPECT_EQ(text.substr(0, c.characters), std::string(buffer.data())) << c.size;
    for (size_t i = c.size; i < buffer.size(); ++i) {
      EXPECT_EQ('#', buffer[i]) << "written past the size " << c.size << " at " << i;
    }
  }
}

TEST_F(ZkUserId, SizeQueryAndInvalidRecords) {
  uint32_t size = 0;
  // A null text with a size of 0 is a query and answers the room needed, 57. A later read with
  // that size returns 56, because it does not count the terminator.
  EXPECT_EQ(KV_OK, zk_GetDeviceUserID(handle_, nullptr, &size));
  EXPECT_EQ(57u, size) << "56 characters and the terminator";

  // The number makes a record that the reader does not accept as a user id. The untouched '#'
  // shows that its text is not copied out either.
  kit_->PutUserId("stale", 12345);
  char text[64];
  std::memset(text, '#', sizeof(text));
  size = sizeof(text);
  EXPECT_EQ(KV_NOT_SUPPORTED, zk_GetDeviceUserID(handle_, text, &size));
  EXPECT_EQ('#', text[0]);

  // An unreadable record is no user id either.
  kit_->PutUserId("short");
  // Scripts a single failed answer for the kit's next request, which here is the read of the
  // record.
  kit_->Script({Kit::Failed()});
  size = sizeof(text);
  EXPECT_EQ(KV_NOT_SUPPORTED, zk_GetDeviceUserID(handle_, text, &size));

  // A size of 0 is refused once a buffer is given, although the same size with a null buffer is
  // the valid query above.
  size = 0;
  EXPECT_EQ(KV_INVALID_ARG, zk_GetDeviceUserID(handle_, text, &size)) << "no room for the end";
  EXPECT_EQ(KV_INVALID_ARG, zk_GetDeviceUserID(handle_, text, nullptr));
}

// ---- factory information ------------------------------------------------------------------------

class ZkFactory : public ZkSettingsKit {
 protected:
  // The 432-byte factory record at EEPROM byte 8 with its value and text d.
  void PutRecord(uint32_t value, const std::vector<uint8_t>& text) {
    // The value is placed at byte 20 of the record and the text starts at byte 24, which leaves
    // 408 bytes for it. The copy does not check this, so a caller must not pass a longer text.
    std::vector<uint8_t> record(432, 0);
    std::memcpy(record.data() + 20, &value, sizeof(value));
    std::copy(text.begin(), text.end(), record.begin() + 24);
    kit_->PutEeprom(8, record);
  }
  // Four output buffers, each with 16 bytes more than the handler may use. All of them start as
  // '#', which makes both an untouched text and a write past the end visible.
  struct Texts {
    char a[kZtFactoryInfoTextSize + 16];
    char b[kZtFactoryInfoTextSize + 16];
    char c[kZtFactoryInfoTextSize + 16];
    char d[kZtFactoryInfoTextSize + 16];
    Texts() {
      for (char* t : {a, b, c, d}) std::memset(t, '#', kZtFactoryInfoTextSize + 16);
    }
  };
  int32_t Get(Texts* t, uint32_t* value) {
    return zk_GetFactoryInfo(handle_, t->a, t->b, t->c, t->d, value);
  }
};

TEST_F(ZkFactory, TextDAndTheValueComeFromTheRecord) {
  const std::string d = "Assembled 2021, line 4";
  std::vector<uint8_t> bytes(d.begin(), d.end());
  bytes.push_back(0);
  PutRecord(0xCAFE0042, bytes);
  Texts t;
  uint32_t value = 0;
  EXPECT_EQ(KV_OK, Get(&t, &value));
  // Texts a and b have no source in the record and always read "Not set" in these tests, even when
  // text d and the value are found.
  EXPECT_STREQ("Not set", t.a);
  EXPECT_STREQ("Not set", t.b);
  EXPECT_STREQ(d.c_str(), t.d);
  EXPECT_EQ(0xCAFE0042u, value);
  EXPECT_EQ('#', t.c[0]) << "text c is not written";
}

// Text d ends within its 256-byte buffer: 255 characters and a terminator.
TEST_F(ZkFactory, LongTextDEndsWithinItsBuffer) {
  // The text has no terminator within the first 256 bytes, so the handler has to cut it and add
  // one itself.
  PutRecord(1, std::vector<uint8_t>(300, 'd'));
  Texts t;
  uint32_t value = 0;
  EXPECT_EQ(KV_OK, Get(&t, &value));
  EXPECT_EQ(std::string(255, 'd'), std::string(t.d));
  for (size_t i = kZtFactoryInfoTextSize; i < sizeof(t.d); ++i) EXPECT_EQ('#', t.d[i]) << i;
}

// An erased text reads "Not set"; a record that could not be read is no
// information: the read's failure is the answer and nothing is written.
TEST_F(ZkFactory, ErasedTextGivesNotSetAndAFailedReadIsAnswered) {
  // Bytes of 0xFF at the start are enough for the text to count as erased; the value before it is
  // still valid and is returned as 7.
  PutRecord(7, std::vector<uint8_t>(8, 0xFF));
  Texts erased;
  uint32_t value = 0;
  EXPECT_EQ(KV_OK, Get(&erased, &value));
  EXPECT_STREQ("Not set", erased.d);
  EXPECT_EQ(7u, value);

  // A readable record is stored first, so that only the scripted failure can explain the missing
  // information.
  PutRecord(9, {'x', 0});
  Texts failed;
  value = 55;
  kit_->Script({Kit::Failed()});
  EXPECT_EQ(KV_READREG, Get(&failed, &value));
  for (const char* text : {failed.a, failed.b, failed.c, failed.d}) EXPECT_EQ('#', text[0]);
  EXPECT_EQ(55u, value);
}

// Without an EEPROM size the transport's detection runs first and its code
// is the answer; a transport without detection answers 12.
TEST_F(ZkFactory, EepromSizeDetection) {
  PutRecord(3, {'o', 'k', 0});
  // A size of 0 stands for an EEPROM whose size is not yet known, and this is what makes the
  // handler run the detection before it reads.
  camera_->flash_size = 0;
  Texts t;
  uint32_t value = 0;
  EXPECT_EQ(KV_OK, Get(&t, &value));
  EXPECT_NE(0u, camera_->flash_size) << "the detection filled the size";
  EXPECT_STREQ("ok", t.d);

  camera_->flash_size = 0;
  const ZtHandleFn detect = handle_->transport.DetectEEPROMsize;
  handle_->transport.DetectEEPROMsize = nullptr;
  Texts none;
  // The value starts as 99 and must come back as 0. Without detection the outputs are filled with
  // defaults, whereas a failed read leaves them as they were.
  value = 99;
  EXPECT_EQ(KV_NOT_SUPPORTED, Get(&none, &value));
  // The entry is restored before the checks and before TearDown, so the close sees a complete
  // transport.
  handle_->transport.DetectEEPROMsize = detect;
  for (const char* text : {none.a, none.b, none.d}) EXPECT_STREQ("Not set", text);
  EXPECT_EQ(0u, value);
  EXPECT_EQ('#', none.c[0]);
}

// ---- temperatures -------------------------------------------------------------------------------

TEST_F(ZkSettingsKit, HousingTemperatureIsSignedTwelveBits) {
  // One step is 0.0625 degrees, so twelve signed bits reach from -128.0 (-2048 steps) to 127.9375
  // (2047 steps), and -0.0625 is the value with all bits set. Every number here is an exact
  // multiple of the step, which is why plain equality works.
  for (double celsius : {25.0, 0.0, 0.0625, -0.0625, -25.5, -55.0, 127.9375, -128.0}) {
    kit_->tg_model().SetAmbient(celsius);
    kit_->tg_model().SetHousing(celsius);
    float housing = 1000;
    float chip = 1000;
    EXPECT_EQ(KV_OK, zk_GetTemperatureEx(handle_, &housing, &chip)) << celsius;
    EXPECT_EQ(static_cast<float>(celsius), housing) << celsius;
    EXPECT_EQ(static_cast<float>(celsius), chip) << celsius;
  }
}

TEST_F(ZkSettingsKit, FailedTemperatureReadAnswers2AndLeavesTheOutputs) {
  kit_->tg_model().SetHousing(30.0);
  float housing = 1000;
  float chip = 2000;
  // Only the next request fails, so one failed read must be enough to leave both outputs alone,
  // not just the one it belongs to.
  kit_->Script({Kit::Failed()});
  EXPECT_EQ(KV_READREG, zk_GetTemperatureEx(handle_, &housing, &chip));
  EXPECT_EQ(1000.0f, housing);
  EXPECT_EQ(2000.0f, chip);
  EXPECT_EQ(KV_INVALID_ARG, zk_GetTemperatureEx(handle_, nullptr, &chip));
}

TEST_F(ZkSettingsKit, TemperatureTraceLines) {
  // The raw value in the log follows from the step size: -2.5 / 0.0625 is -40, and 4096 - 40 is
  // 4056, or 0x0FD8.
  kit_->tg_model().SetAmbient(-2.5);
  kit_->tg_model().SetHousing(-2.5);
  float housing = 0;
  float chip = 0;
  const std::string log =
      kvtest::LoggedAt(1, [&] { EXPECT_EQ(KV_OK, zk_GetTemperatureEx(handle_, &housing, &chip)); });
  EXPECT_NE(std::string::npos, log.find("zt40GetTemperatureEx : 0FD8\n")) << log;
  EXPECT_NE(std::string::npos, log.find("zt40GetTemperatureEx : Thousing=-2.5, Tchip=-2.5\n"))
      << log;
}

// The sensor's register pair 126 (low byte) and 127 (high byte) counts from
// clock x 25: (raw - f x 1000 / 40) x 0.3 x 40 / f.
TEST_F(ZkSettingsKit, ImageSensorTemperatureFromItsRegisterPair) {
  SensorProductRow product(kSensorOnBus1);
  kit_->SetSensorFormat(1);
  struct Case {
    uint32_t clock;
    uint16_t raw;
    float celsius;
  };
  // For clock 48 and raw 1300 the zero point is 48 x 25 = 1200, and the remaining 100 counts give
  // 100 x 0.3 x 40 / 48 = 25. With clock 20 the same 100 counts above 500 give 60.
  for (const Case& c : {Case{40, 1100, 30.0f}, Case{40, 1000, 0.0f}, Case{48, 1300, 25.0f},
                        Case{20, 600, 60.0f}}) {
    *ztctx::SensorClock(camera_) = c.clock;
    // The count is split over two registers: 1100 is 0x044C, so register 126 gets 0x4C and
    // register 127 gets 0x04.
    kit_->SetSensor(1, 126, c.raw & 0xFF);
    kit_->SetSensor(1, 127, c.raw >> 8);
    float out = -1000;
    EXPECT_EQ(KV_OK, zk_GetImageSensorTemperatureRaw(handle_, &out)) << c.raw;
    EXPECT_FLOAT_EQ(c.celsius, out) << c.clock << " " << c.raw;
  }
}

TEST_F(ZkSettingsKit, ImageSensorTemperatureNeedsTheTemperatureBus) {
  SensorProductRow product(kSensorOnBus3);
  float out = -1000;
  const std::string log = kvtest::LoggedAt(
      3, [&] { EXPECT_EQ(KV_NOT_SUPPORTED, zk_GetImageSensorTemperatureRaw(handle_, &out)); });
  EXPECT_NE(std::string::npos,
            log.find("zk_GetImageSensorTemperatureRaw : Image sensor doesn't have temp. sensor\n"))
      << log;
  EXPECT_EQ(-1000.0f, out);
}

TEST_F(ZkSettingsKit, ImageSensorTemperatureReadFailureNamesTheRegister) {
  SensorProductRow product(kSensorOnBus1);
  kit_->SetSensorFormat(1);
  *ztctx::SensorClock(camera_) = 40;
  float out = -1000;
  // The failure hits the first request of the call. Register 126 is read before 127, so its number
  // must appear in the log line.
  kit_->Script({Kit::Failed()});
  int32_t answer = -1;
  const std::string log =
      kvtest::LoggedAt(3, [&] { answer = zk_GetImageSensorTemperatureRaw(handle_, &out); });
  EXPECT_EQ(KV_READREG, answer);
  EXPECT_NE(std::string::npos,
            log.find("zk_GetImageSensorTemperatureRaw : Couldn't read sensor reg 126\n"))
      << log;
  EXPECT_EQ(-1000.0f, out);
}

// ---- through the library's API -------------------------------------------------------------

// A kit zk camera set up by hardware initialisation (the recording sensor
// table stands for the sensor handlers): the zt calls reach the zk handlers.
class ZkSettingsProduct : public ::testing::Test {
 protected:
  // The modes of the camera's timing profile.
  virtual std::vector<kvtest::ZaTestMode> Modes() const {
    kvtest::ZaTestMode mode;
    mode.width = 640;
    mode.height = 480;
    return {mode};
  }
  void SetUp() override {
    // The family and its timing profile must be in place before the open and the hardware
    // initialisation, which use them to set up the camera.
    harness_.UseZkFamily(kvtest::ZaProfile(Modes(), "-Sensor = CMV\n"));
    handle_ = harness_.Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    // Guards the whole fixture: if the initialisation had chosen another family, the calls below
    // would reach other handlers and their results would mean nothing.
    ASSERT_EQ(5u, camera_->model_family);
    kit_ = harness_.kit_camera();
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
  }

  LegacyCameraHarness harness_{LegacyHarnessCamera::kKitUsb3, kZk1};
  // As a member, the recording sensor type exists before SetUp runs, so the hardware
  // initialisation can already find it, and it stays until after the close.
  kvtest::RecordingSensorType sensor_{LegacyCameraHarness::kKitSalType};
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  Kit* kit_ = nullptr;
};

// The bad-pixel entries of a zk camera: its own correction, the flash save
// the zt family writes, and the list text of the za line it builds on.
TEST_F(ZkSettingsProduct, BadPixelEntriesCorrectSaveAndWriteTheList) {
  // Comparing addresses shows which function each table entry leads to without having to run the
  // correction or the save.
  const CameraFtbl& table = camera_->camera_ftbl;
  EXPECT_EQ(&zk_CorrectBadPixels, table.CorrectBadPixels);
  EXPECT_EQ(&zt_SaveBadPixelsList, table.SaveBadPixelsList);
  EXPECT_EQ(&za_WriteBadPixelsListText, table.WriteBadPixelsListText);
}

TEST_F(ZkSettingsProduct, TemperatureAndPacketsPerBlock) {
  kit_->tg_model().SetAmbient(-7.25);
  kit_->tg_model().SetHousing(-7.25);
  float housing = 0;
  float chip = 0;
  EXPECT_EQ(KV_OK, ztGetTemperatureEx(handle_, &housing, &chip));
  EXPECT_EQ(-7.25f, housing);
  EXPECT_EQ(-7.25f, chip);

  ZfModeExRecord fields{};
  ZtModeEx record{};
  // The refused value comes first on purpose. The expected 1024 is the setting left by the
  // initialisation, and it would be gone once 64 had been accepted.
  for (const auto& [pptb, answer, stored] :
       {std::tuple{4097u, KV_INVALID_ARG, 1024u}, std::tuple{64u, KV_OK, 64u}}) {
    fields.pptb = pptb;
    std::memcpy(&record, &fields, sizeof(fields));
    EXPECT_EQ(answer, ztSetModeEx(handle_, &record)) << pptb;
    EXPECT_EQ(stored, *ztctx::pptb(camera_)) << pptb;
  }
}

TEST_F(ZkSettingsProduct, UserIdThroughTheApi) {
  // The writes to the EEPROM wait on this thread's clock, and the virtual one lets the waits pass
  // without real time.
  fakehw::VirtualClock clock(0);
  EXPECT_EQ(KV_INVALID_ARG, ztSetDeviceUserID(handle_, std::string(57, 'n').c_str()));
  const std::string text(56, 'k');
  EXPECT_EQ(KV_OK, ztSetDeviceUserID(handle_, text.c_str()));
  // The usual order for a caller: ask for the size, allocate that many bytes, then read. The same
  // variable goes from 57 to 56 on the way.
  uint32_t size = 0;
  EXPECT_EQ(KV_OK, ztGetDeviceUserID(handle_, nullptr, &size));
  EXPECT_EQ(57u, size);
  std::vector<char> buffer(size, '#');
  EXPECT_EQ(KV_OK, ztGetDeviceUserID(handle_, buffer.data(), &size));
  EXPECT_EQ(56u, size);
  EXPECT_EQ(text, std::string(buffer.data()));
}

TEST_F(ZkSettingsProduct, ExposureChangeReachesTheSensorHandlersUnderTheLock) {
  // The hardware initialisation may already have called the sensor handlers, so the list is
  // emptied to keep only what the exposure change causes.
  kvtest::RecordingSensor().calls.clear();
  EXPECT_EQ(KV_OK, ztSetExposure(handle_, 2000));
  const std::vector<std::string>& calls = kvtest::RecordingSensor().calls;
  // The line is searched for, not compared with the whole list, because the change may call other
  // sensor handlers as well.
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "SetExposure 2000"))
      << "the bridge's exposure operation reached the sensor handler";
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztTgLoadLock(camera_), 0)) << "the lock is free";
  ReleaseMutex(ztTgLoadLock(camera_));
}

// ---- the mode a single change keeps --------------------------------------------------------

// A camera of three modes (640 x 480, 320 x 240, 160 x 120) whose sensor
// handlers report the exposure they were given as the one they set.
class ZkCurrentMode : public ZkSettingsProduct {
 protected:
  std::vector<kvtest::ZaTestMode> Modes() const override {
    std::vector<kvtest::ZaTestMode> modes(3);
    // Shifting halves both sides for each mode: 640 x 480, 320 x 240 and 160 x 120.
    for (uint32_t m = 0; m < modes.size(); ++m) {
      modes[m].width = 640 >> m;
      modes[m].height = 480 >> m;
    }
    return modes;
  }
  void SetUp() override {
    ZkSettingsProduct::SetUp();
    // Installed after the base SetUp because the hook writes through camera_, which is only set
    // there. It captures this fixture, so it must not outlive it.
    kvtest::RecordingSensor().on_call = [this](const std::string& slot) {
      if (slot != "SetExposure") return;
      // Takes the number after the space in the newest recorded line, so "SetExposure 2500" gives
      // 2500. This relies on the call being recorded before the hook runs.
      const std::string& call = kvtest::RecordingSensor().calls.back();
      *ztctx::ExposureAppliedUs(camera_) =
          static_cast<uint32_t>(std::stoul(call.substr(call.find(' ') + 1)));
    };
  }
  void TearDown() override {
    // The recorder is shared between tests. The hook is removed before the close, so neither the
    // close nor a later test can call into a camera that is gone.
    kvtest::RecordingSensor().on_call = nullptr;
    ZkSettingsProduct::TearDown();
  }
};

// Mode 2 with a window, then one single change (exposure or height): the
// camera still runs mode 2 with the window and the new value (the bridge's
// current record), the settings API reports the same, and setting the
// current mode again (a trigger change with its apply flag) sets mode 2 with
// them, not mode 0.
TEST_F(ZkCurrentMode, ASingleChangeKeepsTheModeAndWindowOfTheLastModeSet) {
  // The last two fields are what must hold after the change. One is the new value and the other is
  // what the mode call set, so the exposure case keeps height 100 and the height case keeps
  // exposure 1000.
  struct Case {
    const char* what;
    int32_t (*set)(ZTDEVICEHANDLE*, uint32_t);
    uint32_t value;
    uint32_t exposure_us, height;
  };
  const Case cases[] = {
      {"exposure", ztSetExposure, 2500, 2500, 100},
      {"height", ztSetHeight, 60, 1000, 60},
  };
  // Both pointers lead to the live state of the camera, so every check below sees the current
  // values without fetching them again.
  const DeviceSalState* bridge = ztSalStateOf(camera_);
  const ZtSettingsState* settings = ztSettingsStateOf(camera_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sets mode 2 afresh for each case, which removes the previous change. The window fits the
    // mode's 160 x 120: 8 + 64 is 72 and 2 + 100 is 102.
    ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 2, 8, 2, 64, 100));
    ASSERT_EQ(KV_OK, c.set(handle_, c.value));
    // The same checks run twice, and the label shows in a failure message which of the two steps
    // went wrong. The first six read the bridge's record, the others what the settings side
    // reports.
    const auto expect_mode_two = [&](const char* when) {
      SCOPED_TRACE(when);
      const TGModeDescriptor& runs = bridge->current;
      EXPECT_EQ(2u, runs.mode_index);
      EXPECT_EQ(c.exposure_us, runs.exposure_us);
      EXPECT_EQ(8u, runs.offset_x);
      EXPECT_EQ(2u, runs.offset_y);
      EXPECT_EQ(64u, runs.width);
      EXPECT_EQ(c.height, runs.height);
      EXPECT_EQ(2u, settings->mode);
      EXPECT_EQ(c.exposure_us, ztGetExposure(handle_));
      EXPECT_EQ(8u, settings->offset_x);
      EXPECT_EQ(2u, settings->offset_y);
      EXPECT_EQ(64u, settings->width);
      EXPECT_EQ(c.height, settings->height);
    };
    expect_mode_two("after the single change");
    ZtTriggerRecord trigger{};
    trigger.size = sizeof(trigger);
    // The apply flag makes the trigger call set the current mode again. That second pass would
    // expose a single change that had lost the mode or the window.
    trigger.apply = 1;
    ASSERT_EQ(KV_OK, ztSetTriggerEx(handle_, &trigger));
    expect_mode_two("after the current mode was set again");
  }
}

}  // namespace zk_settings_test
