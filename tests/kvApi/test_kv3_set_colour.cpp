// The third-generation set of colour management on both processing chains,
// white balance, gamma, sharpness, the colour-correction matrix and the
// software auto exposure and gain settings: the inclusive ranges, what is
// stored where, agreement with the get side, what the colour processor is
// handed and the profile paths it keeps. The camera is a legacy context on
// the fake USB bus with the recording test family.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvProc/processing/ImageProcessor.h"
#include "kvApi/kv3SetChain.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvGetParam.h"
#include "kvApi/kvSetParam.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztSettings.h"
#include "tests/API/kvProc/colour_management_profiles.h"
#include "tests/legacy/fake_usb_camera.h"
#include "tests/support/kv3_set_camera.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace test_kv3_set_colour_test {
namespace {

using kvtest::RecordingFamily;

// Sends values through the internal set entry and checks where they arrive: the return code, the
// state block, the colour processor's parameters and the recorded extension writes, often with a
// read back through the get entry. The camera and one valid profile file live for the whole suite,
// while state, recordings and processor settings are reset before each test. A global switch
// selects the processing chain; it is saved before the reset turns it on and restored afterwards.
// The two chains differ in what a failed set leaves behind, so the tests for them expect opposite
// results for the stored mode.
constexpr uint32_t kColourProcessor = 7;
// The processor's own code for a profile it cannot use, which the set passes on unchanged. It is
// unsigned here, hence the casts where it is compared with a set's signed result.
constexpr uint32_t kProcessorOpenFailed = 1030;
// Counts the terminating zero, so the longest path that fits has 4095 characters.
constexpr uint32_t kNameSize = 4096;
// Fresh stores this as the state's GainMax, which is the inclusive ceiling of ag_max_limit: 24 is
// accepted and 24.5 refused.
constexpr float kGainMax = 24;

// One camera serves the suite; each test (or Fresh) starts from a zero state
// block of a colour zf camera with a 640 x 480 region and the new chain, a
// fresh script and a colour processor without profiles.
class Kv3SetColour : public kvtest::Kv3SetCameraSuite<0x00C0DE43> {
 protected:

  // The profile is written once because the tests only read it. Its path is kept beside the folder
  // for the life of the suite.
  static void SetUpTestSuite() {
    OpenSuiteCamera();
    folder_ = new kvtest::TempDir("kv3colour");
    profile_ = new std::string(folder_->Path("camera_like.icc"));
    ASSERT_TRUE(kvtest::WriteMatrixShaperProfile(kvtest::kAdobeLike, *profile_));
  }
  // The camera closes first, while the folder its processor may still hold paths into exists. The
  // pointers are cleared after deletion so that no stale address stays in the static members.
  static void TearDownTestSuite() {
    CloseSuiteCamera();
    delete profile_;
    profile_ = nullptr;
    delete folder_;
    folder_ = nullptr;
  }

  void SetUp() override {
    // Without a camera the following lines would work on pointers that were not set, so a fatal
    // failure inside the call also ends this function.
    ASSERT_NO_FATAL_FAILURE(TakeCamera());
    // Must be saved before Fresh, which overwrites the switch with 1; after it the earlier value
    // would be lost.
    new_chain_ = kv3API_NewProcessChainEnable;
    // The cast is unchecked and relies on this slot holding an ImageProcessor; the assertion below
    // catches only an empty slot.
    colour_ = static_cast<ImageProcessor*>(camera_->processors[kColourProcessor]);
    ASSERT_NE(nullptr, colour_);
    Fresh();
  }
  // Undoes what a test may have changed outside the state block. The privilege is put back here as
  // well, so that a test which ends early does not hand a viewer's handle to the next one.
  void TearDown() override {
    handle_->privilege = kZtPrivilegeOwner;
    kv3API_NewProcessChainEnable = new_chain_;
    ReleaseCamera();
  }

  // Runs before each test, and again before each case of the range test, so it must undo
  // everything an earlier set could have left in the state, the recordings and the processor.
  void Fresh() {
    kv3API_NewProcessChainEnable = 1;
    kvtest::InstallRecordingFamily(camera_);
    kvtest::InstallRecordingSettings(camera_);
    std::memset(state_, 0, sizeof(*state_));
    // The memset has just wiped the whole block, the mutex reference included, so it has to be put
    // back before any set or get runs.
    kv3API_SetApiMutex(state_, mutex_);
    state_->Family = 1;
    state_->IsColor = 1;
    // The region bounds the AE/AG window; left at zero it would give the window no room at all.
    state_->Width = 640;
    state_->Height = 480;
    state_->GainMax = kGainMax;
    // No profile, mode 0, running: the state a camera opens with (the
    // processor's complaints about the missing profiles are dropped).
    kvtest::LoggedAt(TraceLevel, [this] {
      // Mode 0 goes first: it builds no transform, so the intent and the paths can then change
      // without one being made from half-replaced settings.
      colour_->SetParamDouble("CMS_Mode", 0);
      colour_->SetParamDouble("CMS_Intent", 0);
      colour_->SetParamPointer("CMS_InputProfilePath", nullptr);
      colour_->SetParamPointer("CMS_OutputProfilePath", nullptr);
    });
    // The processor outlives the test, and a set of apply_cms to 0 switches it off, so it is
    // switched on again here.
    colour_->SetExecutionEnabled(true);
  }

  // The raw entry with size and type chosen by the caller. Tests use it directly for null values,
  // wrong sizes and wrong types, which the typed helpers below cannot express.
  int32_t Set(const char* name, const void* value, uint32_t size, uint32_t type) {
    return kvSetParam_internal(handle_, name, value, size, type);
  }
  int32_t SetInt(const char* name, int32_t value) {
    return Set(name, &value, sizeof(value), kvTypeInteger);
  }
  int32_t SetFloat(const char* name, float value) {
    return Set(name, &value, sizeof(value), kvTypeFloat);
  }
  // The size includes the terminating zero: a path of 10 characters is passed as 11 bytes.
  int32_t SetText(const char* name, const std::string& text) {
    return Set(name, text.c_str(), static_cast<uint32_t>(text.size() + 1), kvTypeString);
  }
  // Size and type go in by pointer and must be filled in before the call. The name is a
  // std::string so that callers can append a query such as ":min".
  int32_t GetFloat(const std::string& name, float* value) {
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeFloat;
    return kvGetParam_internal(handle_, name.c_str(), value, &size, &type);
  }
  int32_t GetInt(const std::string& name, int32_t* value) {
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeInteger;
    return kvGetParam_internal(handle_, name.c_str(), value, &size, &type);
  }

  // Starts at -1 so that a getter which writes nothing is not mistaken for a stored 0.
  double ProcessorValue(const char* name) {
    double value = -1;
    EXPECT_EQ(0, colour_->GetParamDouble(name, &value)) << name;
    return value;
  }
  // A null pointer is returned as an empty string, which lets a test compare "no profile" like any
  // other path.
  std::string ProcessorPath(const char* name) {
    void* pointer = nullptr;
    EXPECT_EQ(0, colour_->GetParamPointer(name, &pointer)) << name;
    return pointer != nullptr ? std::string(static_cast<const char*>(pointer)) : std::string();
  }
  // Leaves out the writes to 1100 and keeps the others in their order, so tests can compare the
  // whole list with the writes they caused.
  std::vector<std::pair<uint32_t, uint32_t>> ExtensionWrites() {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto& write : RecordingFamily().extension_writes) {
      if (write.first != 1100) writes.push_back(write);
    }
    return writes;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the folder and the
  // profile have to last for all of them.
  static inline kvtest::TempDir* folder_ = nullptr;
  static inline std::string* profile_ = nullptr;
  ImageProcessor* colour_ = nullptr;
  // Holds the global chain switch from before the test; TearDown writes it back.
  int32_t new_chain_ = 1;
};

// ---------------------------------------------------------------------------
// Stored values and their inclusive ranges.

using Reader = std::function<double(const kv3API_State&)>;

// Reads one element of the 4 x 4 matrix, stored row by row: row 2, column 1 is element 2 * 4 + 1 =
// 9. The indices are captured by value because the reader is called after this function has
// returned.
Reader Matrix(uint32_t row, uint32_t column) {
  return [row, column](const kv3API_State& s) { return s.Filter.color_matrix[row * 4 + column]; };
}

// One set on a fresh state: the value (float or integer), the code, where
// the value lands. A refused value leaves the item as it was.
struct StoreCase {
  // The parameter to set; the same name may occur in several cases, each starting from a fresh
  // state.
  const char* name;
  // Selects the type handed to the set, not the type of the item: ccMTX12 is a float item that one
  // case sets with an integer.
  bool is_float;
  double value;
  int32_t code;
  // Fetches the item as a double whatever its type in the state, so one comparison serves floats,
  // flags and integers.
  Reader stored;
  // Adjusts the state after the reset, for instance to a monochrome camera; empty when the case
  // needs nothing.
  std::function<void(kv3API_State*)> prepare;
};

TEST_F(Kv3SetColour, ValuesAreStoredOnlyInsideTheirInclusiveRanges) {
  const auto mono = [](kv3API_State* s) { s->IsColor = 0; };
  // NaN compares false with both bounds, so a test written as "below the minimum or above the
  // maximum" would let it through. The gammaC case requires a refusal.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Reader gamma_y = [](const kv3API_State& s) { return s.Filter.gamma_y; };
  const Reader gamma_c = [](const kv3API_State& s) { return s.Filter.gamma_c; };
  const Reader sharpness = [](const kv3API_State& s) { return s.Filter.sharpness; };
  const Reader red = [](const kv3API_State& s) { return s.Filter.white_balance[0]; };
  const Reader green = [](const kv3API_State& s) { return s.Filter.white_balance[1]; };
  const Reader blue = [](const kv3API_State& s) { return s.Filter.white_balance[2]; };
  const Reader auto_wb = [](const kv3API_State& s) { return s.AutoWb; };
  const Reader aeag = [](const kv3API_State& s) { return s.AeAgEnable; };
  const Reader priority = [](const kv3API_State& s) { return s.ExposurePriority; };
  const Reader ae_max = [](const kv3API_State& s) { return s.AeMaxExposure; };
  const Reader ag_max = [](const kv3API_State& s) { return s.AgMaxGain; };
  const Reader level = [](const kv3API_State& s) { return s.AeAgLevel; };
  const std::vector<StoreCase> cases = {
      {"gammaY", true, 0.2, KV_WRONG_PARAM_VALUE, gamma_y, {}},
      {"gammaY", true, 0.3, KV_OK, gamma_y, {}},
      {"gammaY", true, 1.0, KV_OK, gamma_y, {}},
      {"gammaY", true, 1.01, KV_WRONG_PARAM_VALUE, gamma_y, {}},
      {"gammaC", true, 0.0, KV_OK, gamma_c, {}},
      {"gammaC", true, -0.01, KV_WRONG_PARAM_VALUE, gamma_c, {}},
      {"gammaC", true, nan, KV_WRONG_PARAM_VALUE, gamma_c, {}},
      {"sharpness", true, -4.0, KV_OK, sharpness, {}},
      {"sharpness", true, 4.01, KV_WRONG_PARAM_VALUE, sharpness, {}},
      {"wb_kr", true, 8.0, KV_OK, red, {}},
      {"wb_kg", true, 1.5, KV_OK, green, {}},
      {"wb_kg", true, -0.1, KV_WRONG_PARAM_VALUE, green, {}},
      {"wb_kb", true, 8.5, KV_WRONG_PARAM_VALUE, blue, {}},
      {"ccMTX21", true, 9.0, KV_WRONG_PARAM_VALUE, Matrix(2, 1), {}},
      {"ccMTX21", true, -8.0, KV_OK, Matrix(2, 1), {}},
      {"ccMTX03", true, 8.0, KV_OK, Matrix(0, 3), {}},
      {"ccMTX30", true, -0.5, KV_OK, Matrix(3, 0), {}},
      {"ccMTX33", true, -8.25, KV_WRONG_PARAM_VALUE, Matrix(3, 3), {}},
      // A whole number reads as a float too.
      {"ccMTX12", false, 3, KV_OK, Matrix(1, 2), {}},
      {"auto_wb", false, 1, KV_OK, auto_wb, {}},
      {"auto_wb", false, 1, KV_WRONG_PARAM_VALUE, auto_wb, mono},
      {"auto_wb", false, 0, KV_OK, auto_wb, mono},
      {"auto_wb", false, 2, KV_WRONG_PARAM_VALUE, auto_wb, {}},
      {"aeag", false, 1, KV_OK, aeag, {}},
      {"aeag", false, 2, KV_WRONG_PARAM_VALUE, aeag, {}},
      {"exp_priority", true, 1.0, KV_OK, priority, {}},
      {"exp_priority", true, 1.5, KV_WRONG_PARAM_VALUE, priority, {}},
      {"exp_priority", true, -0.5, KV_WRONG_PARAM_VALUE, priority, {}},
      {"ae_max_limit", false, 1000000, KV_OK, ae_max, {}},
      {"ae_max_limit", false, 1000001, KV_WRONG_PARAM_VALUE, ae_max, {}},
      {"ag_max_limit", true, kGainMax, KV_OK, ag_max, {}},
      {"ag_max_limit", true, kGainMax + 0.5, KV_WRONG_PARAM_VALUE, ag_max, {}},
      {"aeag_level", false, 1, KV_OK, level, {}},
      {"aeag_level", false, 99, KV_OK, level, {}},
      {"aeag_level", false, 0, KV_WRONG_PARAM_VALUE, level, {}},
      {"aeag_level", false, 100, KV_WRONG_PARAM_VALUE, level, {}},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    // Reset for each case, because a value accepted earlier, or a camera made monochrome, would
    // carry over into the next one.
    Fresh();
    // A marker shows whether a refused set touched the item.
    state_->Filter.gamma_y = state_->Filter.gamma_c = state_->Filter.sharpness = 0.5;
    for (double& element : state_->Filter.color_matrix) element = 0.5;
    for (double& element : state_->Filter.white_balance) element = 0.5;
    // Runs after the reset and the markers, which would otherwise overwrite it, and before the
    // item's old value is noted.
    if (c.prepare) c.prepare(state_);
    // Items without a marker start at 0 from the reset. Their refused cases use nonzero values, or
    // aeag_level's 0, where the return code alone tells.
    const double before = c.stored(*state_);
    const int32_t code = c.is_float ? SetFloat(c.name, static_cast<float>(c.value))
                                    : SetInt(c.name, static_cast<int32_t>(c.value));
    EXPECT_EQ(c.code, code);
    if (c.code == KV_OK) {
      // The expectation is narrowed to float as the set's argument was: 0.3 arrives as about
      // 0.300000012 and would not equal the double 0.3. The integer cases survive the narrowing
      // unchanged, as they lie far below 2^24.
      EXPECT_EQ(static_cast<double>(static_cast<float>(c.value)), c.stored(*state_));
    } else {
      EXPECT_EQ(before, c.stored(*state_));
    }
  }
}

// Each element gets a value of its own, so swapped rows and columns would show: ccMTX21 is set to
// 9 / 4 = 2.25 and must land in element 9. Quarters are exact in a float, and the largest, 3.75,
// is within range.
TEST_F(Kv3SetColour, TheMatrixNamesLandRowByRow) {
  for (uint32_t row = 0; row < 4; ++row) {
    for (uint32_t column = 0; column < 4; ++column) {
      const std::string name = "ccMTX" + std::to_string(row) + std::to_string(column);
      ASSERT_EQ(KV_OK, SetFloat(name.c_str(), static_cast<float>(row * 4 + column) / 4));
    }
  }
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(static_cast<double>(i) / 4, state_->Filter.color_matrix[i]) << i;
  }
}

// The get side's bounds are the set's: each is accepted, the float just
// beyond refused.
TEST_F(Kv3SetColour, TheSetAcceptsExactlyTheBoundsTheGetReports) {
  // Float items whose bounds can be queried with a suffix. The sixteen matrix names are added
  // below, which makes 23 in all.
  std::vector<std::string> names = {"wb_kr", "wb_kg", "wb_kb", "gammaY", "gammaC",
                                    "sharpness", "exp_priority"};
  for (uint32_t row = 0; row < 4; ++row) {
    for (uint32_t column = 0; column < 4; ++column) {
      names.push_back("ccMTX" + std::to_string(row) + std::to_string(column));
    }
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    float minimum = 0;
    float maximum = 0;
    ASSERT_EQ(KV_OK, GetFloat(name + ":min", &minimum));
    ASSERT_EQ(KV_OK, GetFloat(name + ":max", &maximum));
    EXPECT_EQ(KV_OK, SetFloat(name.c_str(), minimum));
    // Lies outside the ranges of these items, so a get that leaves the variable alone cannot match
    // the minimum.
    float back = -100;
    ASSERT_EQ(KV_OK, GetFloat(name, &back));
    EXPECT_EQ(minimum, back);
    EXPECT_EQ(KV_OK, SetFloat(name.c_str(), maximum));
    ASSERT_EQ(KV_OK, GetFloat(name, &back));
    EXPECT_EQ(maximum, back);
    // Steps to the neighbouring float, so even a small tolerance in the range check would be
    // noticed: for a maximum of 8 the value tried is about 8.000001. For a minimum of 0 it is the
    // tiniest negative number.
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetFloat(name.c_str(), std::nextafter(minimum, -100.0f)));
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetFloat(name.c_str(), std::nextafter(maximum, 100.0f)));
    // Both refusals came after the maximum was stored, so the maximum must still be there.
    ASSERT_EQ(KV_OK, GetFloat(name, &back));
    EXPECT_EQ(maximum, back);
  }
  // For integers the step beyond the bound is 1: aeag_level reports 99 and has to refuse 100. Only
  // the upper bound is tried here.
  for (const char* name : {"aeag", "aeag_level", "cms", "cms_intent", "apply_cms", "auto_wb"}) {
    SCOPED_TRACE(name);
    int32_t maximum = 0;
    ASSERT_EQ(KV_OK, GetInt(std::string(name) + ":max", &maximum));
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt(name, maximum + 1));
  }
  // Handled apart from the list because its maximum comes from the camera's gain limit in the
  // state, and only that end is tested.
  float gain_max = 0;
  ASSERT_EQ(KV_OK, GetFloat("ag_max_limit:max", &gain_max));
  EXPECT_EQ(KV_OK, SetFloat("ag_max_limit", gain_max));
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetFloat("ag_max_limit", std::nextafter(gain_max, 100.0f)));
}

// The item takes no value: null with size 0 is accepted, and the set only leaves a flag in the
// state.
TEST_F(Kv3SetColour, ManualWhiteBalanceOnlyRaisesTheRequest) {
  EXPECT_EQ(KV_OK, Set("manual_wb", nullptr, 0, kvTypeInteger));
  EXPECT_EQ(1u, state_->ManualWbRequest);
}

TEST_F(Kv3SetColour, TheDefaultMatrixIsReadBackIntoTheState) {
  ZtAcquisitionState* acquisition = ztAcquisitionStateOf(camera_);
  // The source is a 3 x 3 matrix with elements 1 to 9, all different, so a misplaced one can be
  // told from its neighbours.
  for (uint32_t i = 0; i < 9; ++i) acquisition->default_color_matrix[i] = 1.0 + i;
  // Filled with 7 so that the zeros and the final 1 expected below must have been written, not
  // left over from the reset.
  for (double& element : state_->Filter.color_matrix) element = 7;
  EXPECT_EQ(KV_OK, Set("defccMTX", nullptr, 0, kvTypeInteger));
  // The 3 x 3 matrix fills the upper left corner and the rest is taken from the identity. Source
  // element 3, holding 4, therefore moves to element 4, the start of the second row.
  const double expected[16] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0, 1};
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(expected[i], state_->Filter.color_matrix[i]) << i;
}

// ---------------------------------------------------------------------------
// The AE/AG window inside the region of interest.

TEST_F(Kv3SetColour, TheAeAgWindowMustFitTheRegion) {
  // Offset plus size may reach the region's edge but not pass it. The limits in the cases follow
  // from that: 640 - 500 = 140 and 480 - 300 = 180 for the offsets, 640 - 100 = 540 and 480 - 100
  // = 380 for the sizes.
  struct Window {
    const char* name;
    int32_t value;
    int32_t code;
  };
  // Region 640 x 480; the window starts at (100, 100) and is 500 x 300.
  const Window cases[] = {
      {"aeag_roi_offset_x", 140, KV_OK},
      {"aeag_roi_offset_x", 141, KV_WRONG_PARAM_VALUE},
      {"aeag_roi_offset_y", 180, KV_OK},
      {"aeag_roi_offset_y", 181, KV_WRONG_PARAM_VALUE},
      {"aeag_roi_width", 540, KV_OK},
      {"aeag_roi_width", 541, KV_WRONG_PARAM_VALUE},
      {"aeag_roi_height", 380, KV_OK},
      // Above the region's height while still below its wider width.
      {"aeag_roi_height", 381, KV_WRONG_PARAM_VALUE},
      // Offsets near 2^32 do not wrap into range.
      {"aeag_roi_offset_x", -1, KV_WRONG_PARAM_VALUE},
      {"aeag_roi_width", -50, KV_WRONG_PARAM_VALUE},
  };
  for (const Window& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    // The window is written again for each case, as an accepted value moves the limits of its
    // partner: with the x offset at 140, the width could only reach 500.
    const uint32_t kept[] = {100, 100, 500, 300};
    state_->AeRoiX = kept[0];
    state_->AeRoiY = kept[1];
    state_->AeRoiWidth = kept[2];
    state_->AeRoiHeight = kept[3];
    // The negative cases probe 32-bit sums. An offset of -1 is 4294967295 unsigned, and adding the
    // width 500 would wrap to 499, which seems to fit 640. Likewise a width of -50 plus the offset
    // 100 would wrap to 50.
    EXPECT_EQ(c.code, SetInt(c.name, c.value));
    const uint32_t items[] = {state_->AeRoiX, state_->AeRoiY, state_->AeRoiWidth,
                              state_->AeRoiHeight};
    // Position of the named item in kept and items; a name that matches none of the three
    // comparisons is taken as the height.
    const size_t changed = std::string(c.name) == "aeag_roi_offset_x" ? 0
                           : std::string(c.name) == "aeag_roi_offset_y" ? 1
                           : std::string(c.name) == "aeag_roi_width"    ? 2
                                                                        : 3;
    for (size_t i = 0; i < 4; ++i) {
      // Only the named item may change, and only when the set was accepted; its three neighbours
      // must keep their values in both cases.
      const uint32_t expected =
          i == changed && c.code == KV_OK ? static_cast<uint32_t>(c.value) : kept[i];
      EXPECT_EQ(expected, items[i]) << i;
    }
    int32_t back = -1;
    ASSERT_EQ(KV_OK, GetInt(c.name, &back));
    // The get side has to agree with the state after a refusal as well, where it still answers the
    // old value.
    EXPECT_EQ(static_cast<int32_t>(items[changed]), back);
  }
}

// A region that shrank below the window leaves the window's items no room:
// their maxima read 0, not the difference wrapped below their minimum.
TEST_F(Kv3SetColour, TheAeAgWindowsRoomInAShrunkRegionIsNone) {
  // Written straight into the state, so that the window can be larger than the region set below;
  // the set entry would refuse such a window.
  state_->AeRoiX = 100;
  state_->AeRoiY = 100;
  state_->AeRoiWidth = 500;
  state_->AeRoiHeight = 300;
  // Now 320 - 500 and 200 - 300 are negative, so both offsets have a maximum of 0. The sizes still
  // have room beyond the offsets: 320 - 100 = 220 and 200 - 100 = 100.
  state_->Width = 320;
  state_->Height = 200;
  const struct {
    const char* name;
    int32_t maximum;
  } cases[] = {{"aeag_roi_offset_x:max", 0},
               {"aeag_roi_offset_y:max", 0},
               {"aeag_roi_width:max", 220},
               {"aeag_roi_height:max", 100}};
  for (const auto& c : cases) {
    // Starts at -1 because 0 is one of the expected answers and has to come from the get.
    int32_t maximum = -1;
    ASSERT_EQ(KV_OK, GetInt(c.name, &maximum)) << c.name;
    EXPECT_EQ(c.maximum, maximum) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Colour management with the new processing chain.

TEST_F(Kv3SetColour, TheColourProcessorGetsModeIntentAndProfiles) {
  // No input profile yet: the processor refuses a mode, nothing is stored.
  EXPECT_EQ(static_cast<int32_t>(kProcessorOpenFailed), SetInt("cms", 1));
  // On this chain the mode reaches the state only once the processor has taken it. The old chain,
  // tested further down, stores it even when the call fails.
  EXPECT_EQ(0u, state_->CmsMode);

  // Both profiles have to be in place before a mode other than 0 can be accepted, which fixes the
  // order of the sets in this test.
  EXPECT_EQ(KV_OK, SetText("input_cms_profile", *profile_));
  EXPECT_EQ(*profile_, ProcessorPath("CMS_InputProfilePath"));
  EXPECT_EQ(KV_OK, SetText("output_cms_profile", *profile_));
  EXPECT_EQ(*profile_, ProcessorPath("CMS_OutputProfilePath"));
  // The intent first, while the mode builds no transform; then mode 1, the
  // coarsest (and quickest) transform.
  EXPECT_EQ(KV_OK, SetInt("cms_intent", 3));
  // Checked in the processor and in the state, as the two are separate copies that could drift
  // apart.
  EXPECT_EQ(3.0, ProcessorValue("CMS_Intent"));
  EXPECT_EQ(3u, state_->CmsIntent);
  EXPECT_EQ(KV_OK, SetInt("cms", 1));
  EXPECT_EQ(1.0, ProcessorValue("CMS_Mode"));
  EXPECT_EQ(1u, state_->CmsMode);

  // Out of range: refused before the processor is asked.
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("cms", 3));
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("cms_intent", 4));
  // A range failure must leave the processor's earlier values in force, not merely return an
  // error.
  EXPECT_EQ(1.0, ProcessorValue("CMS_Mode"));
  EXPECT_EQ(3.0, ProcessorValue("CMS_Intent"));

  int32_t back = -1;
  ASSERT_EQ(KV_OK, GetInt("cms", &back));
  EXPECT_EQ(1, back);
  ASSERT_EQ(KV_OK, GetInt("cms_intent", &back));
  EXPECT_EQ(3, back);
}

TEST_F(Kv3SetColour, AMissingProfileIsStoredAndItsFailureAnswered) {
  const std::string missing = folder_->Path("missing.icc");
  EXPECT_EQ(static_cast<int32_t>(kProcessorOpenFailed), SetText("input_cms_profile", missing));
  // Unlike the mode, the path is kept although the processor failed on it. A caller who gets this
  // error therefore still finds the new path in the state.
  EXPECT_STREQ(missing.c_str(), state_->CmsInputProfile);
  char back[kNameSize] = {};
  // The buffer's capacity goes in here; at 4096 bytes it holds any path the set can store.
  uint32_t size = sizeof(back);
  uint32_t type = kvTypeString;
  ASSERT_EQ(KV_OK, kvGetParam_internal(handle_, "input_cms_profile", back, &size, &type));
  EXPECT_EQ(missing, std::string(back));
}

TEST_F(Kv3SetColour, ProfilePathsOutliveTheCallersText) {
  for (const char* name : {"input_cms_profile", "output_cms_profile"}) {
    SCOPED_TRACE(name);
    // Maps the set's name to the processor parameter that should receive the path.
    const char* parameter = std::strcmp(name, "input_cms_profile") == 0 ? "CMS_InputProfilePath"
                                                                          : "CMS_OutputProfilePath";
    // A heap copy, so that it can be released while the processor still holds its path; a string
    // owned by the fixture would stay alive and hide a kept pointer.
    auto text = std::make_unique<char[]>(profile_->size() + 1);
    std::memcpy(text.get(), profile_->c_str(), profile_->size() + 1);
    // The address is noted before the release, for the comparison below.
    const void* callers = text.get();
    ASSERT_EQ(KV_OK, Set(name, text.get(), static_cast<uint32_t>(profile_->size() + 1),
                         kvTypeString));
    text.reset();
    // Read after the caller's text is gone: a kept caller pointer shows here
    // as a use after free.
    void* held = nullptr;
    ASSERT_EQ(0, colour_->GetParamPointer(parameter, &held));
    ASSERT_NE(nullptr, held);
    // A different address shows that the path was copied into storage that lasts beyond the call.
    EXPECT_NE(callers, held);
    EXPECT_STREQ(profile_->c_str(), static_cast<const char*>(held));
  }
}

TEST_F(Kv3SetColour, ProfilePathsThatDoNotFitAreRefusedUncopied) {
  // Both paths are set to a valid value first, so each refusal below can be checked for leaving
  // both of them alone.
  ASSERT_EQ(KV_OK, SetText("input_cms_profile", *profile_));
  ASSERT_EQ(KV_OK, SetText("output_cms_profile", *profile_));
  // Passed with a size of exactly 4096, so the bytes the set may look at hold no zero and there is
  // no room to add one.
  const std::string full(kNameSize, 'p');              // 4096 bytes, no zero
  const std::string longest(kNameSize - 1, 'q');       // fits with its zero
  const int32_t number = 5;
  // The size is what the call claims, which may differ from the length of the text. The 4097-byte
  // case includes the string's own zero, so it is refused for its size and not for a missing end.
  struct Refusal {
    const char* what;
    const void* value;
    uint32_t size;
    uint32_t type;
    int32_t code;
  };
  const Refusal refusals[] = {
      {"no terminating zero in 4096 bytes", full.data(), kNameSize, kvTypeString,
       KV_WRONG_PARAM_VALUE},
      {"above 4096", full.c_str(), kNameSize + 1, kvTypeString, KV_WRONG_PARAM_VALUE},
      {"empty", "", 1, kvTypeString, KV_WRONG_PARAM_VALUE},
      {"size 0", profile_->c_str(), 0, kvTypeString, KV_WRONG_PARAM_VALUE},
      {"an integer", &number, sizeof(number), kvTypeInteger, KV_WRONG_PARAM_TYPE},
  };
  for (const char* name : {"input_cms_profile", "output_cms_profile"}) {
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(std::string(name) + ": " + r.what);
      EXPECT_EQ(r.code, Set(name, r.value, r.size, r.type));
      // Both items are compared whichever name was set, so a refused input path that spilled into
      // the output path would be seen too.
      EXPECT_STREQ(profile_->c_str(), state_->CmsInputProfile);
      EXPECT_STREQ(profile_->c_str(), state_->CmsOutputProfile);
      // The processor must keep its paths as well: the refusal has to come before it is handed
      // anything.
      EXPECT_EQ(*profile_, ProcessorPath("CMS_InputProfilePath"));
      EXPECT_EQ(*profile_, ProcessorPath("CMS_OutputProfilePath"));
    }
  }
  // 4095 characters and the zero fit: stored whole (the file does not
  // exist, which the processor answers).
  EXPECT_EQ(static_cast<int32_t>(kProcessorOpenFailed),
            Set("input_cms_profile", longest.c_str(), kNameSize, kvTypeString));
  EXPECT_EQ(longest, std::string(state_->CmsInputProfile));
  // A shorter size than the text keeps only the bytes given.
  EXPECT_EQ(static_cast<int32_t>(kProcessorOpenFailed),
            Set("output_cms_profile", "/tmp/abcdef", 6, kvTypeString));
  // The six bytes passed contain no zero, yet the stored path ends after them, so the set
  // terminates the copy itself. A missing zero is refused only when the text fills all 4096 bytes.
  EXPECT_STREQ("/tmp/a", state_->CmsOutputProfile);
}

TEST_F(Kv3SetColour, ApplyingColourManagementSwitchesTheProcessorAndTheCamera) {
  using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
  // Switched off first, because the reset leaves the processor running and a first set to 1 would
  // show no change.
  EXPECT_EQ(KV_OK, SetInt("apply_cms", 0));
  EXPECT_EQ(0, colour_->execution_enabled);
  EXPECT_EQ(0u, state_->ApplyCms);
  EXPECT_EQ(KV_OK, SetInt("apply_cms", 1));
  EXPECT_EQ(1, colour_->execution_enabled);
  EXPECT_EQ(1u, state_->ApplyCms);
  // Each accepted set writes its value to the camera once, in the order of the calls.
  EXPECT_EQ((Writes{{1404, 0}, {1404, 1}}), ExtensionWrites());
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("apply_cms", 2));
  EXPECT_EQ(1u, state_->ApplyCms);
  // Still the two writes from before: the refused value did not reach the camera.
  EXPECT_EQ(2u, ExtensionWrites().size());
}

// ---------------------------------------------------------------------------
// Colour management with the old processing chain (ztInitCMS / ztUninitCMS).

TEST_F(Kv3SetColour, TheOldChainLeavesTheProcessorAloneAndStoresWhateverTheLibrarySays) {
  // Set after the fixture's reset, which selects the new chain; TearDown restores the global.
  kv3API_NewProcessChainEnable = 0;
  EXPECT_EQ(KV_OK, SetText("input_cms_profile", *profile_));
  // The path is stored in the state alone on this chain. That the processor did not receive it is
  // checked at the end of the test.
  EXPECT_STREQ(profile_->c_str(), state_->CmsInputProfile);
  EXPECT_EQ(KV_OK, SetInt("cms", 1));
  EXPECT_EQ(1u, state_->CmsMode);
  EXPECT_EQ(KV_OK, SetInt("apply_cms", 1));
  EXPECT_EQ(1u, state_->ApplyCms);

  // Without the owner's privileges the library refuses; the values stay.
  handle_->privilege = kZtPrivilegeViewer;
  EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, SetInt("cms", 2));
  // The library's error is returned, but the value was stored all the same, so on this chain an
  // error code does not mean that the state is unchanged.
  EXPECT_EQ(2u, state_->CmsMode);
  EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, SetInt("cms_intent", 1));
  EXPECT_EQ(1u, state_->CmsIntent);
  // The profile's library results are not answered.
  EXPECT_EQ(KV_OK, SetText("output_cms_profile", *profile_));
  // Still with the viewer's handle: the same missing privilege that fails the mode and the intent
  // goes unreported for a profile.
  EXPECT_STREQ(profile_->c_str(), state_->CmsOutputProfile);
  // Mode 0 only uninitialises, whose answer is ignored.
  EXPECT_EQ(KV_OK, SetInt("cms", 0));
  EXPECT_EQ(0u, state_->CmsMode);
  // Given back once the sets that needed the lower privilege are done.
  handle_->privilege = kZtPrivilegeOwner;

  // From here on the processor is compared with what the reset left: no paths, mode 0, intent 0,
  // running. Any value from the sets above would mean that the old chain had reached into it.
  EXPECT_EQ(std::string(), ProcessorPath("CMS_InputProfilePath"));
  EXPECT_EQ(std::string(), ProcessorPath("CMS_OutputProfilePath"));
  EXPECT_EQ(0.0, ProcessorValue("CMS_Mode"));
  EXPECT_EQ(0.0, ProcessorValue("CMS_Intent"));
  EXPECT_EQ(1, colour_->execution_enabled);
  // Applying colour management wrote to the camera on the new chain; here the same set must cause
  // no such write.
  EXPECT_TRUE(ExtensionWrites().empty());
}

}  // namespace
}  // namespace test_kv3_set_colour_test
