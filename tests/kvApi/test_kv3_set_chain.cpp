// The camera side of the third-generation set: the prologue, the API mutex
// around every request, the value readers and family refusals of every row
// of the image-format and geometry group as the chain data gives them, and
// the exposure, gain, bandwidth and region handlers. The camera is a legacy
// context on the fake USB bus with the recording test family.
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvProc/processing/ImageProcessor.h"
#include "kvApi/kv3ModelGroups.h"
#include "kvApi/kv3SetChain.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvSetParam.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztSettings.h"
#include "tests/legacy/fake_usb_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/kv3_set_camera.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/support/log_capture.h"

namespace test_kv3_set_chain_test {
namespace {

using kvtest::RecordingFamily;

// Value of the part field that picks the rows under test; ImageRows filters the whole chain on it.
constexpr uint16_t kImageGroup = 140;
// Family numbers double as bit positions in a row's families mask. Number 4 is left out, so a row
// that differs from others only in bit 4 looks the same to AcceptedFamily and RefusedFamily.
constexpr uint32_t kFamilies[] = {0, 1, 2, 3, 5, 6};

// True when another thread can take the mutex at once.
bool FreeForOthers(HANDLE mutex) {
  // The probe needs its own thread because a Win32 mutex belongs to a thread and can be taken
  // again by its owner: a wait from the calling thread would succeed even while that thread holds
  // it.
  bool taken = false;
  std::thread other([&] {
    // A timeout of 0 makes this a test and not a wait, so a held mutex gives false instead of a
    // hang. Ownership is per thread, so the release has to happen here, before the thread ends.
    taken = WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
    if (taken) ReleaseMutex(mutex);
  });
  other.join();
  return taken;
}

// One camera serves a suite; each test starts from a zero state block, a
// fresh script and a new API mutex.
class Kv3SetChain : public kvtest::Kv3SetCameraSuite<0x00C0DE19> {
 protected:
  // 1030 is deliberately no multiple of 4 (4 * 257 + 2): the region tests use it to tell a
  // full-width region, which family 1 accepts, from a plain step check, which refuses it.
  static constexpr uint32_t kMaxWidth = 1030;
  static constexpr uint32_t kMaxHeight = 768;

  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper. The macro ends SetUp as well, so
    // the lines below do not work on a camera that was not taken.
    ASSERT_NO_FATAL_FAILURE(TakeCamera());
    kvtest::InstallRecordingFamily(camera_);
    kvtest::InstallRecordingSettings(camera_);
    // Some tests write this process-wide switch. The value found here is put back in TearDown so
    // that one test's choice does not leak into the next.
    new_chain_ = kv3API_NewProcessChainEnable;
    // A 1030 x 768 mode 0 whose region is the whole mode.
    ZeroStateWithMode(kMaxWidth, kMaxHeight);
    // The block was just zeroed, so family 0 would apply otherwise. Tests that set no family of
    // their own run as family 1.
    state_->Family = 1;
  }
  void TearDown() override {
    kv3API_NewProcessChainEnable = new_chain_;
    // Takes back the table that region tests install through TestGroups, so a later test starts
    // without model groups.
    kv3API_SetModelGroups(nullptr);
    ReleaseCamera();
  }

  // Size and type go through unchecked, so a test can state a size or type that does not match the
  // value it points at.
  int32_t Set(const char* name, const void* value, uint32_t size, uint32_t type) {
    return kvSetParam_internal(handle_, name, value, size, type);
  }
  int32_t SetInt(const char* name, int32_t value) {
    return Set(name, &value, sizeof(value), kvTypeInteger);
  }

  // Runs a set while this thread holds the API mutex once: a set that takes
  // and releases it exactly once leaves it held once.
  int32_t Counted(const std::function<int32_t()>& run, const std::string& what) {
    // The outer hold makes the count visible. It is 1 before the run, 2 while the set holds the
    // mutex and 1 again after a balanced set. One release too many brings it to 0, and the other
    // thread could then take the mutex.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex_, 0));
    const int32_t result = run();
    EXPECT_FALSE(FreeForOthers(mutex_)) << what << ": released once too often";
    // Drops the outer hold. After a balanced set the count is now 0 and the mutex is free; a set
    // that returned without releasing leaves it at 1, which the next check reports.
    ReleaseMutex(mutex_);
    EXPECT_TRUE(FreeForOthers(mutex_)) << what << ": taken and not released";
    return result;
  }

  int32_t new_chain_ = 0;
};

// Returns pointers into the table that kv3API_SetChain hands out, not copies, in the order of the
// chain.
std::vector<const Kv3SetRow*> ImageRows() {
  size_t count = 0;
  const Kv3SetRow* rows = kv3API_SetChain(&count);
  std::vector<const Kv3SetRow*> image;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].part == kImageGroup) image.push_back(&rows[i]);
  }
  return image;
}

// Gives the lowest listed family whose bit is set in the mask, or 0xFF when there is none. With
// families 0x24 (bits 2 and 5) the answer is 2.
uint32_t AcceptedFamily(const Kv3SetRow& row) {
  for (uint32_t family : kFamilies) {
    if ((row.families >> family) & 1u) return family;
  }
  return 0xFF;
}

// The counterpart of AcceptedFamily: the lowest listed family whose bit is clear. Mask 0x24 gives
// 0, while 0x6F has the bits of all listed families set and gives 0xFF, which callers take as
// "refuses nobody".
uint32_t RefusedFamily(const Kv3SetRow& row) {
  for (uint32_t family : kFamilies) {
    if (((row.families >> family) & 1u) == 0) return family;
  }
  return 0xFF;
}

// ---------------------------------------------------------------------------
// The rows of the group as data.

TEST_F(Kv3SetChain, ReadOnlyNamesAnswer109WithoutReading) {
  // Counts the rows met. Without the exact total at the end, the loop would pass on an empty
  // group, and a row that lost its read-only mark would go unnoticed.
  size_t read_only = 0;
  for (const Kv3SetRow* row : ImageRows()) {
    if (row->effect != Kv3Effect::kReadOnly) continue;
    ++read_only;
    // A command type that every reader refuses.
    const int32_t value = 1;
    const int32_t result =
        Counted([&] { return Set(row->name, &value, 0, kvTypeCommand); }, row->name);
    // A reader would have answered with a type or size code for this value, so the read-only code
    // shows that the row is refused before its reader runs.
    EXPECT_EQ(KV_READ_ONLY_PARAM, result) << row->name;
  }
  EXPECT_EQ(35u, read_only);
}

// One faulty request and the answer it must get. The size is what the caller claims, not what the
// value occupies: one case claims 8 bytes for a 4-byte float, so the size has to be checked before
// the value is read.
struct BadValue {
  const void* value;
  uint32_t size;
  uint32_t type;
  int32_t code;
};

TEST_F(Kv3SetChain, ReaderFailuresLeaveTheStateAlone) {
  const int64_t wide = 1;
  const int32_t word = 1;
  const float real = 1.0f;
  const char* bad_text = "abc";
  // Integer rows also take 64-bit integers, floats and text, so those types fail here on size or
  // content and not on type; only the enum type is refused as such. Text that is no number is a
  // value error, while text of length 0 is a size error.
  const std::vector<BadValue> int_cases = {
      {&word, 4, kvTypeEnum, KV_WRONG_PARAM_TYPE},  {&word, 2, kvTypeInteger, KV_WRONG_PARAM_SIZE},
      {&wide, 4, kvTypeInteger64, KV_WRONG_PARAM_SIZE}, {&real, 8, kvTypeFloat, KV_WRONG_PARAM_SIZE},
      {bad_text, 4, kvTypeString, KV_WRONG_PARAM_VALUE}, {bad_text, 0, kvTypeString, KV_WRONG_PARAM_SIZE}};
  // Float rows differ from integer rows in one type: a 64-bit integer is refused by type even with
  // its right size of 8. A plain integer is accepted as a type, which is why its case fails on
  // size.
  const std::vector<BadValue> float_cases = {
      {&wide, 8, kvTypeInteger64, KV_WRONG_PARAM_TYPE}, {&word, 4, kvTypeEnum, KV_WRONG_PARAM_TYPE},
      {&real, 2, kvTypeFloat, KV_WRONG_PARAM_SIZE},     {&word, 8, kvTypeInteger, KV_WRONG_PARAM_SIZE},
      {bad_text, 4, kvTypeString, KV_WRONG_PARAM_VALUE}, {bad_text, 0, kvTypeString, KV_WRONG_PARAM_SIZE}};
  // Text rows take no numbers, so correctly sized ones must fail on type alone.
  const std::vector<BadValue> text_cases = {{&word, 4, kvTypeInteger, KV_WRONG_PARAM_TYPE},
                                            {&real, 4, kvTypeFloat, KV_WRONG_PARAM_TYPE}};
  // Holds a byte copy of the whole state block, so a change to any field is caught, not just to
  // the one the row is about.
  std::vector<uint8_t> before(sizeof(*state_));
  // A colour camera with 16-bit output passes every check made before a read.
  state_->IsColor = 1;
  state_->ImageFormat = KV_MONO16;
  size_t checked = 0;
  for (const Kv3SetRow* row : ImageRows()) {
    const std::vector<BadValue>* cases = nullptr;
    if (row->reader == Kv3Reader::kInt) cases = &int_cases;
    if (row->reader == Kv3Reader::kFloat) cases = &float_cases;
    if (row->reader == Kv3Reader::kText) cases = &text_cases;
    // Rows with another kind of reader have no case list, and read-only rows never get as far as a
    // reader; both are left out of the count.
    if (cases == nullptr || row->effect == Kv3Effect::kReadOnly) continue;
    ++checked;
    // With a family the row accepts, the family refusal cannot hide the reader's answer. It has to
    // be set before the copy is taken, or the comparison below would see this assignment as a
    // change.
    state_->Family = AcceptedFamily(*row);
    RecordingFamily().extension_writes.clear();
    std::memcpy(before.data(), state_, before.size());
    for (const BadValue& c : *cases) {
      const std::string what = std::string(row->name) + " type " + std::to_string(c.type);
      const auto run = [&] { return Set(row->name, c.value, c.size, c.type); };
      // The mutex count once per row keeps the thread hand-overs few.
      const int32_t result = &c == &cases->front() ? Counted(run, what) : run();
      EXPECT_EQ(c.code, result) << what;
    }
    // Compared once after all cases of the row: a failed read must not have stored a part of the
    // value or a default.
    EXPECT_EQ(0, std::memcmp(before.data(), state_, before.size())) << row->name;
    // Only the direct-update switch-off of each request reached the camera.
    for (const auto& [id, value] : RecordingFamily().extension_writes) {
      EXPECT_EQ(1100u, id) << row->name;
      EXPECT_EQ(0u, value) << row->name;
    }
  }
  // Every row of the group but the read-only names and "device_reset".
  EXPECT_EQ(27u, checked);
}

TEST_F(Kv3SetChain, FamilyRefusalsBeforeOrAfterTheRead) {
  const int32_t word = 0;
  size_t refusing = 0;
  for (const Kv3SetRow* row : ImageRows()) {
    const uint32_t refused = RefusedFamily(*row);
    // 0xFF means that the row accepts every listed family, so there is no refusal to provoke.
    if (row->effect == Kv3Effect::kReadOnly || refused == 0xFF) continue;
    ++refusing;
    state_->Family = refused;
    // The value 0 is well typed here, so the reader has no complaint and the row's own refusal
    // code must come out whichever check runs first.
    EXPECT_EQ(row->refusal, SetInt(row->name, 0)) << row->name;
    // A value of the wrong type shows whether the read came first.
    const int32_t bad = Set(row->name, &word, 4, kvTypeEnum);
    // With both faults present, the answer shows the order. A row marked refuse_before_read gives
    // its refusal; for the others the reader runs first and its type error wins.
    const int32_t expected =
        row->refuse_before_read ? row->refusal : static_cast<int32_t>(KV_WRONG_PARAM_TYPE);
    EXPECT_EQ(expected, bad) << row->name;
  }
  // A lower bound only, so that the loop cannot pass without having met refusing rows while new
  // ones may still be added.
  EXPECT_GE(refusing, 4u);
}

TEST_F(Kv3SetChain, FixedRangesAnswer101) {
  size_t ranged = 0;
  for (const Kv3SetRow* row : ImageRows()) {
    // Covers integer rows whose limits stand in the chain data. A row with neither limit has
    // nothing to step over here.
    if (row->reader != Kv3Reader::kInt || (!row->has_min && !row->has_max)) continue;
    ++ranged;
    state_->Family = AcceptedFamily(*row);
    // The values are kept in 64 bits for the trace. A minimum of INT32_MIN gets no case, because
    // one below it does not fit the 32-bit request.
    std::vector<int64_t> outside;
    if (row->has_max) outside.push_back(row->max + 1);
    if (row->has_min && row->min > INT32_MIN) outside.push_back(row->min - 1);
    // A row marked unsigned must refuse -1 too, even when it states no minimum that would rule it
    // out.
    if (row->is_unsigned) outside.push_back(-1);
    for (int64_t value : outside) {
      const int32_t number = static_cast<int32_t>(value);
      EXPECT_EQ(KV_WRONG_PARAM_VALUE, Counted([&] { return SetInt(row->name, number); }, row->name))
          << row->name << " " << value;
    }
  }
  EXPECT_GE(ranged, 3u);
}

// A float that is not a finite number is no value of any setting: every
// float row without a guard refuses it with the range's answer before its
// handler runs, the gain too (whose own limit test NaN passes).
TEST_F(Kv3SetChain, FloatRowsRefuseNumbersThatAreNotFinite) {
  // This test walks the whole chain and not just ImageRows, since the rule holds for float rows of
  // every group.
  size_t count = 0;
  const Kv3SetRow* rows = kv3API_SetChain(&count);
  size_t floats = 0;
  for (size_t i = 0; i < count; ++i) {
    const Kv3SetRow& row = rows[i];
    // Rows with a guard are left out: the guard may answer first with a code of its own, so the
    // range's answer is not promised for them.
    if (row.reader != Kv3Reader::kFloat || row.guard != nullptr) continue;
    ++floats;
    state_->Family = AcceptedFamily(row);
    // NaN is the hard case: each ordered comparison with it is false, so a test of the form "below
    // minimum or above maximum" lets it through. The infinities fail such a test only where the
    // limit on their side exists.
    for (const float value : {std::nanf(""), INFINITY, -INFINITY}) {
      EXPECT_EQ(KV_WRONG_PARAM_VALUE,
                Counted([&] { return Set(row.name, &value, sizeof(value), kvTypeFloat); }, row.name))
          << row.name << " " << value;
    }
  }
  EXPECT_GE(floats, 10u);
  // The loop left the family of the last float row behind. The gain is then checked down to its
  // effects: the answer, the stored gain and the list of gains sent to the camera.
  state_->Family = 1;
  RecordingFamily().gain_minimum = 0.0f;
  RecordingFamily().gain_maximum = 0.0f;
  state_->Gain = 0.0f;
  const float nan = std::nanf("");
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, Set("gain", &nan, sizeof(nan), kvTypeFloat));
  EXPECT_EQ(0.0f, state_->Gain);
  EXPECT_TRUE(RecordingFamily().gain_sets.empty());
}

TEST_F(Kv3SetChain, StateRowsStoreTheValueRead) {
  EXPECT_EQ(KV_OK, SetInt("counter_selector", 2));
  EXPECT_EQ(2u, state_->CounterSelector);
  EXPECT_EQ(KV_OK, SetInt("buffer_policy", 1));
  EXPECT_EQ(1u, state_->BufferPolicy);
  // An integer given as a float is cut toward zero.
  const float real = 2.9f;
  EXPECT_EQ(KV_OK, Set("counter_selector", &real, 4, kvTypeFloat));
  EXPECT_EQ(2u, state_->CounterSelector);
  // -0.5 is cut to 0 before it is judged, so it is a valid selector and not a negative number. The
  // selector held 2 until here, so the 0 below proves that a store took place.
  const float negative = -0.5f;
  EXPECT_EQ(KV_OK, Set("counter_selector", &negative, 4, kvTypeFloat));
  EXPECT_EQ(0u, state_->CounterSelector);
}

// ---------------------------------------------------------------------------
// The prologue.

TEST_F(Kv3SetChain, UnknownNameAfterTheDeviceCheckAndTheMutex) {
  EXPECT_EQ(KV_UNKNOWN_PARAM, Counted([&] { return SetInt("no_such_name", 1); }, "unknown"));
  ASSERT_FALSE(RecordingFamily().extension_writes.empty());
  // The switch-off of extension 1100 belongs to the prologue: it is written even though the name
  // turns out to be unknown.
  EXPECT_EQ((std::pair<uint32_t, uint32_t>{1100, 0}), RecordingFamily().extension_writes[0]);
  // Before the name is looked at: a handle that is no device, and a camera
  // whose API mutex cannot be taken.
  EXPECT_EQ(KV_INVALID_HANDLE, kvSetParam_internal(kZtInvalidHandle, "no_such_name", "", 1,
                                                   kvTypeString));
  // Without an API mutex the set must stop at the lock. The two different names get the same
  // answer, which shows that the name plays no part yet.
  kv3API_SetApiMutex(state_, nullptr);
  EXPECT_EQ(KV_RESOURCE_OR_FUNCTION_LOCKED, SetInt("no_such_name", 1));
  EXPECT_EQ(KV_RESOURCE_OR_FUNCTION_LOCKED, SetInt("device_name", 1));
}

TEST_F(Kv3SetChain, DirectUpdateOnlyForExposureAndGain) {
  // Refused before the device check: no handle needed.
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM_INFO,
            kvSetParam_internal(nullptr, "framerate:direct_update", "", 1, kvTypeString));
  // The limits come from the camera and have to enclose the 4.0 set below, or the gain would be
  // refused before the direct update could be seen.
  RecordingFamily().gain_minimum = 1.0f;
  RecordingFamily().gain_maximum = 16.0f;
  // A trigger source other than 0 keeps the set from resetting the hardware, which the reset count
  // below checks. With the trigger off, the exposure test further down sees one reset.
  state_->TriggerSource = 1;
  const float gain = 4.0f;
  EXPECT_EQ(KV_OK, Set("gain:direct_update", &gain, 4, kvTypeFloat));
  // The order matters: the prologue first switches direct update off for every request, then the
  // modifier switches it on for this one.
  const std::vector<std::pair<uint32_t, uint32_t>> writes = {{1100, 0}, {1100, 1}};
  EXPECT_EQ(writes, RecordingFamily().extension_writes);
  EXPECT_EQ(std::vector<float>{4.0f}, RecordingFamily().gain_sets);
  EXPECT_EQ(4.0f, state_->Gain);
  EXPECT_EQ(0u, RecordingFamily().hardware_resets);  // triggered camera
  // Any other modifier is a plain set; the switch goes off again.
  EXPECT_EQ(KV_OK, Set("gain:whatever", &gain, 4, kvTypeFloat));
  EXPECT_EQ(0u, RecordingFamily().extensions[1100]);
}

TEST_F(Kv3SetChain, SettableQueryTakesNoLockAndSetsNothing) {
  const float real = 1.0f;
  // Another thread holds the API mutex: a set would wait for it.
  std::atomic<bool> hold{true};
  std::atomic<bool> held{false};
  // The holder must release the mutex itself because ownership is per thread. The two flags hand
  // over in both directions: held says that the mutex is taken, hold says how long to keep it.
  std::thread holder([&] {
    WaitForSingleObject(mutex_, INFINITE);
    held = true;
    while (hold) std::this_thread::yield();
    ReleaseMutex(mutex_);
  });
  while (!held) std::this_thread::yield();
  // The holder is told to let go only after this call has returned, so the whole query ran while
  // the mutex was taken. A query that waited for the lock could not finish here.
  EXPECT_EQ(KV_OK, Set("exposure:settable", &real, 4, kvTypeFloat));
  hold = false;
  holder.join();
  // Even the prologue's direct-update switch-off is missing, so the query leaves before the first
  // write to the camera.
  EXPECT_TRUE(RecordingFamily().extension_writes.empty());
  EXPECT_TRUE(RecordingFamily().exposure_sets.empty());
}

// ---------------------------------------------------------------------------
// Exposure and gain.

class Kv3SetExposure : public Kv3SetChain {
 protected:
  // The base has to run first because it takes the camera whose settings are written here. The
  // limits live in the library's settings, not in the API state, and count in microseconds.
  void SetUp() override {
    Kv3SetChain::SetUp();
    ZtSettingsState* settings = ztSettingsStateOf(camera_);
    settings->min_exposure = 100;
    settings->max_exposure = 50000;
  }
};

TEST_F(Kv3SetExposure, TextIsReadAsDecimalAndTheCameraValueKept) {
  // The fake reports 1004 for a request of 1000, as a camera that rounds to its own steps would.
  // The state must hold the reported value, not the requested one.
  RecordingFamily().exposure_taken = 1004;
  // The size counts the terminating zero: 5 for "1000", 4 for "abc".
  EXPECT_EQ(KV_OK, Set("exposure", "1000", 5, kvTypeString));
  EXPECT_EQ(std::vector<uint32_t>{1000}, RecordingFamily().exposure_sets);
  EXPECT_EQ(1004u, state_->Exposure);
  EXPECT_EQ(1u, RecordingFamily().hardware_resets);  // trigger off
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, Set("exposure", "abc", 4, kvTypeString));
  // Still the one set from before: text that is no number does not reach the camera.
  EXPECT_EQ(1u, RecordingFamily().exposure_sets.size());
}

TEST_F(Kv3SetExposure, OutOfRangeIsRefusedAndLoggedAfterTheRange) {
  // A marker unlike any value used below, so an unwanted store would show.
  state_->Exposure = 777;
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(1, [&] { result = SetInt("exposure", 99); });
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_EQ(777u, state_->Exposure);
  EXPECT_TRUE(RecordingFamily().exposure_sets.empty());
  const size_t range = log.find("exposures min 100 us max 50000 us set 99 us\n");
  const size_t refused = log.find("kvSetParam exposure out of range\n");
  ASSERT_NE(std::string::npos, range) << log;
  ASSERT_NE(std::string::npos, refused) << log;
  // Both positions come from the same captured text, so the smaller one was logged first: the
  // library's range line precedes the API's refusal.
  EXPECT_LT(range, refused);
  EXPECT_EQ(KV_INVALID_ARG, SetInt("exposure", 50001));
}

TEST_F(Kv3SetExposure, CameraErrorIsPassedOnAndLogged) {
  // The library and the API each keep an exposure. Both start at 777, so the old value is the
  // right one wherever it is read back from after the failure.
  ztSettingsStateOf(camera_)->exposure = 777;
  state_->Exposure = 777;
  RecordingFamily().exposure_answer = KV_NOT_SUPPORTED;
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(4, [&] { result = SetInt("exposure", 1000); });
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_EQ(777u, state_->Exposure);
  EXPECT_NE(std::string::npos, log.find("kvSetParam ztSetExposure error 12\n")) << log;
}

// A failure after the camera took the exposure is answered, and the getter
// reports the exposure the camera runs, not the one it left.
TEST_F(Kv3SetExposure, AFailureAfterTheCameraTookTheExposureKeepsTheTakenOne) {
  ztSettingsStateOf(camera_)->exposure = 777;
  state_->Exposure = 777;
  // In the test above exposure_answer fails the set outright and 777 stays. This failure comes
  // after the fake has taken the value, so the error is returned and 1000 is stored all the same.
  RecordingFamily().exposure_late_answer = KV_TIMEOUT;
  EXPECT_EQ(KV_TIMEOUT, SetInt("exposure", 1000));
  EXPECT_EQ(1000u, state_->Exposure);
}

TEST_F(Kv3SetExposure, GainLimitsAreReadBeforeTheCheck) {
  RecordingFamily().gain_minimum = 1.0f;
  RecordingFamily().gain_maximum = 8.0f;
  // Starts above the camera's maximum of 8, so the checks below can see it being lowered.
  state_->AgMaxGain = 20.0f;
  const float high = 8.5f;
  // 8.5 is refused, yet the limits in the state are refreshed: GainMin and GainMax take the
  // camera's values and AgMaxGain drops from 20 to 8. Reading the limits after the check would
  // test against stale ones.
  EXPECT_EQ(KV_INVALID_ARG, Set("gain", &high, 4, kvTypeFloat));
  EXPECT_EQ(8.0f, state_->AgMaxGain);
  EXPECT_EQ(8.0f, state_->GainMax);
  EXPECT_EQ(1.0f, state_->GainMin);
  EXPECT_TRUE(RecordingFamily().gain_sets.empty());
  // An integer is taken as unsigned: -1 is far above the maximum.
  EXPECT_EQ(KV_INVALID_ARG, SetInt("gain", -1));
  EXPECT_EQ(KV_OK, SetInt("gain", 2));
  EXPECT_EQ(2.0f, state_->Gain);
}

// ---------------------------------------------------------------------------
// Bandwidth and the mode wait.

TEST_F(Kv3SetChain, BandwidthAppliesTheModeAndTimesOutWhenItNeverCompletes) {
  // The limits are inclusive: 99 and 401 are the nearest values outside. Neither may reach the
  // mode set.
  state_->BandwidthMin = 100;
  state_->BandwidthMax = 400;
  state_->BandwidthLimit = 300;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("limit_bandwidth", 99));
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("limit_bandwidth", 401));
  EXPECT_TRUE(RecordingFamily().set_modes.empty());

  // With -1 the fake never reports the mode as complete, so the wait can only end by its own
  // limit.
  RecordingFamily().incomplete_polls = -1;
  fakehw::VirtualClock clock;
  EXPECT_EQ(KV_TIMEOUT, Counted([&] { return SetInt("limit_bandwidth", 200); }, "timeout"));
  // Pins the length of the wait, measured in polls on the virtual clock. A change to the poll
  // count of the wait has to change this number too.
  EXPECT_EQ(1001u, RecordingFamily().polls);
  // The old limit stays after the timeout although the camera did receive the mode set, as the
  // recorded call below shows.
  EXPECT_EQ(300u, state_->BandwidthLimit);
  ASSERT_EQ(1u, RecordingFamily().set_modes.size());
  EXPECT_EQ(kMaxWidth, RecordingFamily().set_modes[0].width);

  RecordingFamily().incomplete_polls = 0;
  RecordingFamily().polls = 0;
  EXPECT_EQ(KV_OK, SetInt("limit_bandwidth", 200));
  EXPECT_EQ(200u, state_->BandwidthLimit);
  // On success the limit is held in two places, the API state and the library's acquisition state,
  // and they must agree.
  EXPECT_EQ(200u, ztAcquisitionStateOf(camera_)->bus_speed_setting);
}

// ---------------------------------------------------------------------------
// Image format, packing, clock and downsampling.

// Mode 0 for every factor and type; the block as after an open at factor 1.
void ModeZeroEverywhere(kv3API_State* s) {
  // Zero bytes make each entry name mode 0, so any factor and type finds a mode. Tests that fill
  // the table with 0xFF do the opposite and then open single entries.
  std::memset(s->DownsampleTable, 0, sizeof(s->DownsampleTable));
  s->Downsampling = 1;
  s->Taps = 1;
}

// A colour zk camera giving 16-bit mono at the depth, its data packed.
void PackedZkMono16(kv3API_State* s, uint8_t depth) {
  // Fills the API state only. The library keeps its own packing flag, so a test that follows
  // packing down to the library must set data_packing there as well.
  ModeZeroEverywhere(s);
  s->Family = 5;
  s->IsColor = 1;
  s->ImageFormat = KV_MONO16;
  s->OutputBitDepth = depth;
  s->DataPacking = 1;
}

TEST_F(Kv3SetChain, ImageFormatByFamily) {
  // With the new chain switched off, format 9 gets the same data-format refusal in each listed
  // family. The switch goes back on for the table below, where the answers depend on the family.
  kv3API_NewProcessChainEnable = 0;
  for (uint32_t family : kFamilies) {
    state_->Family = family;
    EXPECT_EQ(KV_NOT_SUPPORTED_DATA_FORMAT, SetInt("imgdataformat", 9)) << family;
  }
  kv3API_NewProcessChainEnable = 1;
  // Family 0 refuses the parameter itself, so even a small format number gets the unsupported
  // answer. The others know the parameter and refuse the value, negative ones included.
  const struct {
    uint32_t family;
    int32_t format;
    int32_t code;
  } refusals[] = {{0, 1, KV_NOT_SUPPORTED_PARAM}, {2, 7, KV_WRONG_PARAM_VALUE},
                  {3, 7, KV_WRONG_PARAM_VALUE},   {5, 11, KV_WRONG_PARAM_VALUE},
                  {5, -1, KV_WRONG_PARAM_VALUE},  {6, 11, KV_WRONG_PARAM_VALUE}};
  for (const auto& c : refusals) {
    state_->Family = c.family;
    EXPECT_EQ(c.code, SetInt("imgdataformat", c.format)) << c.family << "/" << c.format;
  }
  EXPECT_EQ(KV_MONO8, state_->ImageFormat);
  EXPECT_TRUE(RecordingFamily().set_modes.empty());
}

TEST_F(Kv3SetChain, EightBitRawOnZkDropsPackingAndRescalesTheBlackLevel) {
  PackedZkMono16(state_, 12);
  // The depth to return to when a 16-bit format comes back; the second half of the test relies on
  // it.
  state_->OutputBitDepth16 = 12;
  ztAcquisitionStateOf(camera_)->data_packing = 1;
  ztAcquisitionStateOf(camera_)->black_level = 64;
  EXPECT_EQ(KV_OK, Counted([&] { return SetInt("imgdataformat", KV_RAW8); }, "raw8"));
  EXPECT_EQ(static_cast<uint32_t>(KV_RAW8), state_->ImageFormat);
  EXPECT_EQ(8, state_->OutputBitDepth);
  EXPECT_EQ(0u, state_->DataPacking);
  EXPECT_EQ(0u, ztAcquisitionStateOf(camera_)->data_packing);
  EXPECT_EQ(4u, ztAcquisitionStateOf(camera_)->black_level);  // 64 << 8 >> 12
  EXPECT_EQ(1u, RecordingFamily().set_modes.size());
  // Each write of 1005 overwrites the flag, so the last one decides: the sensor must end at 8
  // bits, whatever was written before.
  bool depth_written = false;
  for (const auto& [id, value] : RecordingFamily().extension_writes) {
    if (id == 1005) depth_written = value == 8;
  }
  EXPECT_TRUE(depth_written);
  // Back to 16 bits: the native depth returns.
  EXPECT_EQ(KV_OK, SetInt("imgdataformat", KV_MONO16));
  EXPECT_EQ(12, state_->OutputBitDepth);
  // The way back reverses the scaling: 4 << 12 >> 8 = 64. It is exact here because 64 is a
  // multiple of 16; the four bits lost on the way down would not return for other levels.
  EXPECT_EQ(64u, ztAcquisitionStateOf(camera_)->black_level);
}

TEST_F(Kv3SetChain, BitPackingNeedsTheCamerasSupport) {
  ModeZeroEverywhere(state_);
  state_->Family = 5;
  state_->IsColor = 0;
  state_->ImageFormat = KV_MONO8;
  // 8-bit mono of a mono camera: refused before the value is read.
  const int32_t word = 1;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, Set("output_bit_packing", &word, 4, kvTypeEnum));
  state_->ImageFormat = KV_MONO16;
  state_->OutputBitDepth = 12;
  // Extension 1326 is still 0, so the camera has no packing to offer. Switching packing off needs
  // no support and passes.
  EXPECT_EQ(KV_NOT_SUPPORTED, SetInt("output_bit_packing", 1));
  EXPECT_EQ(KV_OK, SetInt("output_bit_packing", 0));
  // From here the camera reports packing support, so the refusals that follow come from the depth
  // and the value, not from a missing ability.
  RecordingFamily().extensions[1326] = 1;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("output_bit_packing", 1));  // not at 12 bits
  state_->OutputBitDepth = 10;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("output_bit_packing", 2));
  EXPECT_EQ(KV_OK, SetInt("output_bit_packing", 1));
  EXPECT_EQ(1u, state_->DataPacking);
  EXPECT_EQ(1u, ztAcquisitionStateOf(camera_)->data_packing);
  state_->Family = 3;
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt("output_bit_packing", 0));
}

// A packing set whose mode apply is refused answers the refusal and leaves
// the packing as it was, in the API's state and in the library's context.
TEST_F(Kv3SetChain, RefusedModeLeavesThePacking) {
  // Packing is set in the API state here and in the library two lines below. Both start at 1, so a
  // restore that forgot one of them would show.
  PackedZkMono16(state_, 10);
  RecordingFamily().extensions[1326] = 1;
  ztAcquisitionStateOf(camera_)->data_packing = 1;
  RecordingFamily().set_mode_answer = KV_RESOURCE_OR_FUNCTION_LOCKED;
  EXPECT_EQ(KV_RESOURCE_OR_FUNCTION_LOCKED, SetInt("output_bit_packing", 0));
  EXPECT_EQ(1u, state_->DataPacking);
  EXPECT_EQ(1u, ztAcquisitionStateOf(camera_)->data_packing);
  // The same request now passes, which shows that the earlier refusal came from the mode apply and
  // not from a check on the value.
  RecordingFamily().set_mode_answer = KV_OK;
  EXPECT_EQ(KV_OK, SetInt("output_bit_packing", 0));
  EXPECT_EQ(0u, state_->DataPacking);
  EXPECT_EQ(0u, ztAcquisitionStateOf(camera_)->data_packing);
}

TEST_F(Kv3SetChain, OutputDepthOfZkSwitchesPackingOffEvenWhenRefused) {
  // Extension 1326 is not set, so packing is switched off before the depth is judged. The refused
  // 14 therefore still clears DataPacking, while the depth stays at 10.
  PackedZkMono16(state_, 10);
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("output_bit_depth", 14));
  EXPECT_EQ(0u, state_->DataPacking);
  EXPECT_EQ(10, state_->OutputBitDepth);
  // With packing support at 10 bits the packing stays.
  RecordingFamily().extensions[1326] = 1;
  state_->DataPacking = 1;
  EXPECT_EQ(KV_OK, SetInt("output_bit_depth", 12));
  EXPECT_EQ(1u, state_->DataPacking);
  EXPECT_EQ(12, state_->OutputBitDepth);
  EXPECT_EQ(12u, RecordingFamily().extensions[1005]);
  // 8-bit raw allows only 8 bits.
  state_->ImageFormat = KV_RAW8;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("output_bit_depth", 10));
  // Family 0 is refused as a whole, even for a depth of 8 that the raw format would allow.
  state_->Family = 0;
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt("output_bit_depth", 8));
}

TEST_F(Kv3SetChain, ContextItemsShutterTypeAndAlpha) {
  ModeZeroEverywhere(state_);
  state_->Family = 2;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("shutter_type", 1));  // trigger off
  // With a trigger source, family 2 accepts type 1 and still refuses 0; without one it refused 1
  // as well. Family 1 below accepts 0.
  state_->TriggerSource = 1;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("shutter_type", 0));
  EXPECT_EQ(KV_OK, Counted([&] { return SetInt("shutter_type", 1); }, "shutter"));
  EXPECT_EQ(1, ztSettingsStateOf(camera_)->shutter_type);
  EXPECT_FALSE(RecordingFamily().set_modes.empty());
  state_->Family = 1;
  EXPECT_EQ(KV_OK, SetInt("shutter_type", 0));
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("shutter_type", 2));

  kv3API_NewProcessChainEnable = 0;
  // The alpha value belongs to the new processing chain, so a valid 200 is refused while that
  // chain is off.
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("imgdataformatrgb32alpha", 200));
  kv3API_NewProcessChainEnable = 1;
  EXPECT_EQ(KV_OK, SetInt("imgdataformatrgb32alpha", 200));
  EXPECT_EQ(200u, ztSettingsStateOf(camera_)->rgb32_alpha);
  // The value has to arrive twice: in the library's settings and in the processor that writes the
  // pixels. A check of the settings alone would miss a processor that was not told.
  auto* processor = static_cast<ImageProcessor*>(camera_->processors[0]);
  ASSERT_NE(nullptr, processor);
  double alpha = 0;
  ASSERT_EQ(0, processor->GetParamDouble("RGBAlpha", &alpha));
  EXPECT_EQ(200.0, alpha);
}

TEST_F(Kv3SetChain, ClockFrequencyMustBeListedBeforeTheAcquisitionCounts) {
  ModeZeroEverywhere(state_);
  state_->Family = 6;
  // Two clocks are listed, and SensorClockMaxIndex is the last valid index, not a count: index 1
  // is fine and 2 is refused at the end.
  state_->SensorClocks[0] = 40000000;
  state_->SensorClocks[1] = 80000000;
  state_->SensorClockMaxIndex = 1;
  camera_->ze_pixel_clock_hz = 40000000;
  // While the acquisition runs, the two requests separate the checks: the unlisted 60 MHz is a
  // value error, and only the listed 80 MHz gets as far as the running camera.
  ztStoreFlag(ztAcquisitionStateOf(camera_)->running, 1);
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("sensor_clock_freq_hz", 60000000));
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, SetInt("sensor_clock_freq_hz", 80000000));
  EXPECT_EQ(40000000u, camera_->ze_pixel_clock_hz);
  ztStoreFlag(ztAcquisitionStateOf(camera_)->running, 0);
  EXPECT_EQ(KV_OK, SetInt("sensor_clock_freq_hz", 80000000));
  EXPECT_EQ(80000000u, camera_->ze_pixel_clock_hz);
  EXPECT_EQ(1u, state_->SensorClockIndex);
  // By index, put back when the mode cannot be applied.
  RecordingFamily().set_mode_answer = KV_NOT_SUPPORTED;
  state_->ModeResetPending = 1;
  // The clock is changed before the mode is applied, so a failed apply has to undo both the pixel
  // clock and the index.
  EXPECT_EQ(KV_NOT_SUPPORTED, SetInt("sensor_clock_freq_index", 0));
  EXPECT_EQ(80000000u, camera_->ze_pixel_clock_hz);
  EXPECT_EQ(1u, state_->SensorClockIndex);
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("sensor_clock_freq_index", 2));
}

TEST_F(Kv3SetChain, DownsamplingSwitchesToTheTypeThatHasTheMode) {
  // Bytes of 0xFF mark each entry as having no mode; the two lines below then open exactly one
  // factor for each type.
  std::memset(state_->DownsampleTable, 0xFF, sizeof(state_->DownsampleTable));
  state_->DownsampleTable[0][1] = 0;  // binning, factor 1
  state_->DownsampleTable[6][2] = 0;  // skipping, factor 2
  state_->Taps = 1;
  state_->Downsampling = 1;
  state_->DownsamplingType = 0;
  state_->BinningMax = 1;
  state_->SkippingMax = 2;
  state_->DownsamplingMax = 2;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("downsampling", 3));
  // Type 0 has no mode at factor 2, so the set moves to skipping, where entry [6][2] has one, and
  // the type changes to 1 along with the factor.
  EXPECT_EQ(KV_OK, Counted([&] { return SetInt("downsampling", 2); }, "downsampling"));
  EXPECT_EQ(2u, state_->Downsampling);
  EXPECT_EQ(1u, state_->DownsamplingType);
  EXPECT_EQ(2u, state_->DownsamplingMax);
  // The same factor again changes nothing.
  RecordingFamily().set_modes.clear();
  EXPECT_EQ(KV_OK, SetInt("downsampling", 2));
  EXPECT_TRUE(RecordingFamily().set_modes.empty());
  // Binning cannot hold factor 2.
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("downsampling_type", 0));
}

// A sensor mode whose mode set fails is not kept as chosen: the same
// choice again reaches the camera instead of answering that nothing is to
// be done.
TEST_F(Kv3SetChain, AFailedSensorModeIsTriedAgainOnTheNextSet) {
  ZtModeDescriptor half{};
  half.width = 512;
  half.height = 384;
  half.fields = 1;
  half.bin_x = 2;
  // Appended after the descriptor of mode 0, so this one becomes mode 1, the number that the table
  // and the mode list use below.
  RecordingFamily().descriptors.push_back(half);
  std::memset(state_->DownsampleTable, 0xFF, sizeof(state_->DownsampleTable));
  state_->DownsampleTable[0][1] = 0;  // binning, factor 1: mode 0
  state_->DownsampleTable[0][2] = 1;  // binning, factor 2: mode 1
  // The second entry asks for factor 2 in mode 1, in agreement with DownsampleTable[0][2]. List
  // index and table have to match for the choice to be found.
  const uint32_t modes[2][4] = {{1, 0, 1, 0}, {2, 0, 1, 1}};
  std::memcpy(state_->ModeList, modes, sizeof(modes));
  state_->ModeListCount = 2;
  state_->ModeListIndex = 0;
  state_->Taps = 1;
  state_->Downsampling = 1;
  state_->DownsamplingType = 0;
  state_->BinningMax = 2;
  state_->SkippingMax = 1;
  state_->DownsamplingMax = 2;

  RecordingFamily().set_mode_answer = KV_NOT_SUPPORTED;
  RecordingFamily().set_modes.clear();
  EXPECT_EQ(KV_NOT_SUPPORTED, SetInt("sensor_mode", 1));
  // The fake records a refused mode set too, so this shows that the first try reached the camera.
  // Index and factor below must still be those of the old mode.
  EXPECT_EQ(1u, RecordingFamily().set_modes.size());
  EXPECT_EQ(0u, state_->ModeListIndex);
  EXPECT_EQ(1u, state_->Downsampling);

  RecordingFamily().set_mode_answer = KV_OK;
  RecordingFamily().set_modes.clear();
  EXPECT_EQ(KV_OK, SetInt("sensor_mode", 1));
  ASSERT_EQ(1u, RecordingFamily().set_modes.size()) << "the retry reaches the camera";
  EXPECT_EQ(1u, RecordingFamily().set_modes[0].mode);
  EXPECT_EQ(1u, state_->ModeListIndex);
  EXPECT_EQ(2u, state_->Downsampling);
  // Now chosen, the same mode again changes nothing.
  RecordingFamily().set_modes.clear();
  EXPECT_EQ(KV_OK, SetInt("sensor_mode", 1));
  EXPECT_TRUE(RecordingFamily().set_modes.empty());
}

// One set that changes the mode, with the lock state expected during the change.
struct LockCase {
  const char* name;
  int32_t value;
  bool released;  // the API mutex is free while the mode is set
};

TEST_F(Kv3SetChain, ModeChangesOfFormatAndModeChoicesRunWithoutTheApiMutex) {
  const LockCase cases[] = {{"imgdataformat", KV_MONO8, true},
                            {"downsampling", 2, true},
                            {"downsampling_type", 0, true},
                            {"output_bit_depth", 10, false},
                            {"output_bit_packing", 0, false},
                            {"limit_bandwidth", 200, false}};
  for (const LockCase& c : cases) {
    PackedZkMono16(state_, 12);
    state_->BinningMax = 2;
    state_->DownsamplingMax = 2;
    state_->BandwidthMax = 400;
    state_->ModeResetPending = 1;
    std::vector<bool> free_during_mode;
    // Runs inside the fake's mode set and asks from another thread, so it sees the mutex exactly
    // as a second API caller would at that moment.
    RecordingFamily().on_set_mode = [&] { free_during_mode.push_back(FreeForOthers(mutex_)); };
    // Called without Counted on purpose: its outer hold would keep the mutex taken even where the
    // handler gives it up.
    EXPECT_EQ(KV_OK, SetInt(c.name, c.value)) << c.name;
    // The callback refers to a vector that dies with this round of the loop. It is cleared before
    // the assertion below, which may leave the test early.
    RecordingFamily().on_set_mode = nullptr;
    ASSERT_EQ(1u, free_during_mode.size()) << c.name;
    EXPECT_EQ(c.released, free_during_mode[0]) << c.name;
    // A handler that gave the mutex up for the mode set must take it again and leave it balanced;
    // the mutex is free once the set has returned.
    EXPECT_TRUE(FreeForOthers(mutex_)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Region of interest.

constexpr uint32_t kSixCodes[] = {0x5A4B0001, 0x5A4B0002, 0x5A4B0003,
                                  0x5A4B0004, 0x5A4B0005, 0x5A4B0006};
constexpr uint32_t kTwoCodes[] = {0x5A4B0011, 0x5A4B0012};
// Appears in no row of TestGroups, so it stands for the models that fall under the general zk
// rule.
constexpr uint32_t kOtherZk = 0x5A4B0021;

// The tables are static because kv3API_SetModelGroups receives only a pointer; they must still
// exist while later sets look models up. TearDown takes the pointer back.
const Kv3ModelGroups* TestGroups() {
  static const Kv3ZkModelRow rows[] = {
      {kSixCodes[0], kKv3ZkRoiExtension}, {kSixCodes[1], kKv3ZkRoiExtension},
      {kSixCodes[2], kKv3ZkRoiExtension}, {kSixCodes[3], kKv3ZkRoiExtension},
      {kSixCodes[4], kKv3ZkRoiExtension}, {kSixCodes[5], kKv3ZkRoiExtension},
      {kTwoCodes[0], kKv3ZkStep16},       {kTwoCodes[1], kKv3ZkStep16}};
  static const Kv3ModelGroups groups = {rows, std::size(rows), nullptr, 0};
  return &groups;
}

// One region request in a full-mode region. The name selects which of width, height and the
// offsets is set; the answer depends on family, model code and extension 1325.
struct RegionCase {
  uint32_t family;
  uint32_t model_code;
  bool horizontal_roi;  // extension 1325
  const char* name;
  int32_t value;
  int32_t code;
};

TEST_F(Kv3SetChain, RegionChecksByFamilyAndModelGroup) {
  kv3API_SetModelGroups(TestGroups());
  const RegionCase cases[] = {
      // zf: a full-width region need not be a multiple of 4.
      {1, 0, false, "width", 1030, KV_OK},
      {1, 0, false, "width", 1026, KV_WRONG_PARAM_VALUE},
      {1, 0, false, "width", 60, KV_WRONG_PARAM_VALUE},
      {1, 0, false, "height", 768, KV_OK},
      {1, 0, false, "height", 31, KV_WRONG_PARAM_VALUE},
      {1, 0, false, "offsetY", 0, KV_OK},
      {1, 0, false, "offsetY", 3, KV_WRONG_PARAM_VALUE},
      {1, 0, false, "offsetX", 0, KV_OK},
      // zt and ze: multiples of 4, at least 64 wide.
      {0, 0, false, "width", 1030, KV_WRONG_PARAM_VALUE},
      {0, 0, false, "width", 64, KV_OK},
      {6, 0, false, "width", 60, KV_WRONG_PARAM_VALUE},
      // zk, group of six: the horizontal region needs extension 1325.
      {5, kSixCodes[2], false, "width", 512, KV_WRONG_PARAM_VALUE},
      {5, kSixCodes[2], true, "width", 512, KV_OK},
      {5, kSixCodes[2], true, "width", 514, KV_WRONG_PARAM_VALUE},
      {5, kSixCodes[5], false, "width", 1030, KV_WRONG_PARAM_VALUE},  // full, not by 4
      // zk, group of two: steps of 16.
      {5, kTwoCodes[1], false, "width", 48, KV_OK},
      {5, kTwoCodes[1], false, "width", 40, KV_WRONG_PARAM_VALUE},
      // zk, others: steps of 4, at least 4.
      {5, kOtherZk, false, "width", 4, KV_OK},
      {5, kOtherZk, false, "width", 6, KV_WRONG_PARAM_VALUE},
      {5, kOtherZk, false, "height", 2, KV_OK},
      {2, 0, false, "height", 2, KV_OK},
      {2, 0, false, "height", 3, KV_WRONG_PARAM_VALUE},
      {2, 0, false, "height", 770, KV_WRONG_PARAM_VALUE},
  };
  for (const RegionCase& c : cases) {
    RecordingFamily().region_sets.clear();
    RecordingFamily().extensions[1325] = c.horizontal_roi ? 1 : 0;
    state_->Family = c.family;
    state_->ModelCode = c.model_code;
    // An accepted case changes the region, so each case starts again from the whole mode at offset
    // 0. Otherwise a narrow width would carry over into the next check.
    state_->OffsetX = 0;
    state_->OffsetY = 0;
    state_->Width = kMaxWidth;
    state_->Height = kMaxHeight;
    const std::string what = std::string(c.name) + " " + std::to_string(c.value) +
                             " family " + std::to_string(c.family);
    EXPECT_EQ(c.code, SetInt(c.name, c.value)) << what;
    // An accepted value reaches the camera once even when it equals the current one, such as
    // height 768; a refused one does not reach it at all.
    EXPECT_EQ(c.code == KV_OK ? 1u : 0u, RecordingFamily().region_sets.size()) << what;
  }
}

struct OffsetCase {
  uint32_t model_code;
  bool horizontal_roi;
  int32_t offset;
  int32_t code;
};

TEST_F(Kv3SetChain, HorizontalOffsetSteps) {
  kv3API_SetModelGroups(TestGroups());
  // A narrow region leaves room to move: 964 + 64 = 1028 still fits into 1030, while 968 + 64 =
  // 1032 does not, although both offsets are multiples of 4.
  state_->Width = 64;
  const OffsetCase zk[] = {
      {kSixCodes[0], false, 0, KV_OK},  {kSixCodes[0], false, 4, KV_WRONG_PARAM_VALUE},
      {kSixCodes[0], true, 4, KV_OK},   {kSixCodes[0], true, 2, KV_WRONG_PARAM_VALUE},
      {kTwoCodes[0], false, 16, KV_OK}, {kTwoCodes[0], false, 8, KV_WRONG_PARAM_VALUE},
      {kOtherZk, false, 8, KV_OK},      {kOtherZk, false, 6, KV_WRONG_PARAM_VALUE},
      {kOtherZk, false, 964, KV_OK},    {kOtherZk, false, 968, KV_WRONG_PARAM_VALUE},
  };
  for (const OffsetCase& c : zk) {
    RecordingFamily().extensions[1325] = c.horizontal_roi ? 1 : 0;
    state_->Family = 5;
    state_->ModelCode = c.model_code;
    // Set back to 0 so that a refused offset can be told from one left over by the case before.
    state_->OffsetX = 0;
    EXPECT_EQ(c.code, SetInt("offsetX", c.offset)) << c.model_code << " " << c.offset;
    EXPECT_EQ(c.code == KV_OK ? static_cast<uint32_t>(c.offset) : 0u, state_->OffsetX);
  }
  state_->Family = 1;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("offsetX", 3));  // odd
  EXPECT_EQ(KV_OK, SetInt("offsetX", 6));
  // 6 is even but no multiple of 4: family 1 took it just above, and family 6, which steps by 4,
  // refuses it.
  state_->Family = 6;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("offsetX", 6));
}

TEST_F(Kv3SetChain, RegionIsRestoredWhenTheCameraRefuses) {
  state_->Width = 512;
  state_->Height = 512;
  // Wider than any region set here, so lowering it would show. It may follow the new width only
  // once the camera has accepted the region.
  state_->AeRoiWidth = 1000;
  RecordingFamily().region_answer = KV_NOT_SUPPORTED;
  EXPECT_EQ(KV_NOT_SUPPORTED, SetInt("width", 256));
  EXPECT_EQ(512u, state_->Width);
  EXPECT_EQ(1000u, state_->AeRoiWidth);
  EXPECT_EQ(KV_NOT_SUPPORTED, SetInt("offsetY", 8));
  EXPECT_EQ(0u, state_->OffsetY);
  RecordingFamily().region_answer = KV_OK;
  EXPECT_EQ(KV_OK, SetInt("width", 256));
  EXPECT_EQ(256u, state_->Width);
  EXPECT_EQ(256u, state_->AeRoiWidth);  // lowered to the region
}

TEST_F(Kv3SetChain, ZkMultiRegionReadsTheRegionBack) {
  kv3API_SetModelGroups(TestGroups());
  state_->Family = 5;
  state_->ModelCode = kOtherZk;
  // A reference to the fake's own table, so writes here change what the camera answers and later
  // sets are visible through it.
  auto& ext = RecordingFamily().extensions;
  // 1117 switches multi-region mode on; 1112 to 1115 are then read back as width, height,
  // horizontal and vertical offset.
  ext[1117] = 1;
  ext[1112] = 320;
  ext[1113] = 200;
  ext[1114] = 16;
  ext[1115] = 10;
  // The vertical checks do not hold in multi-region mode.
  EXPECT_EQ(KV_OK, SetInt("offsetY", 100));
  EXPECT_EQ(320u, state_->Width);
  EXPECT_EQ(200u, state_->Height);
  EXPECT_EQ(16u, state_->OffsetX);
  EXPECT_EQ(10u, state_->OffsetY);
  ext[1117] = 0;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("offsetY", 600));  // 600 + 200 > 768
}

TEST_F(Kv3SetChain, RegionSelectorAndMode) {
  state_->Family = 5;
  auto& ext = RecordingFamily().extensions;
  // The highest region number the camera offers: 2 can be selected, 3 cannot.
  ext[1106] = 2;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("region_selector", 3));
  EXPECT_EQ(KV_OK, SetInt("region_selector", 0));
  // Region 0 cannot have its mode switched, so the same request is refused here and accepted once
  // region 2 is selected.
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("region_mode", 1));  // region 0
  EXPECT_EQ(KV_OK, SetInt("region_selector", 2));
  ext[1112] = 128;
  ext[1113] = 64;
  // Writes the mode to extension 1107 and then takes the region's size from the camera, so the
  // state shows 128 x 64 instead of the whole mode.
  EXPECT_EQ(KV_OK, SetInt("region_mode", 1));
  EXPECT_EQ(1u, ext[1107]);
  EXPECT_EQ(128u, state_->Width);
  EXPECT_EQ(64u, state_->Height);
}

}  // namespace
}  // namespace test_kv3_set_chain_test
