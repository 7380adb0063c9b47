// The zk family's extension values on the kit USB 3.0 camera: where each
// stored value lands (the places the legacy sensor handlers read), the
// frequency calibration tables, the 16.16 black-level floats, the region
// table through the device's bridge slots, the frame offsets 1096/1097, the
// debounce hooks, the selected sensor register and the capability bits.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/zkFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_za_profile.h"

namespace zk_extensions_test {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;

constexpr uint32_t kKitModel = 0x5A4B3031;  // "ZK01"
constexpr uint32_t kUntouched = 0xDEADBEEF;

// An answer and the value a get wrote.
std::pair<int32_t, uint32_t> Answer(int32_t code, uint32_t value) { return {code, value}; }

// The kit camera opened; the handlers are called with its handle and
// context. Tables the tests allocate are freed again through 1083/1206.
class ZkExtensions : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = harness_.Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    ASSERT_NE(nullptr, camera_);
  }
  void TearDown() override {
    if (handle_ == nullptr) return;
    ztctx::CalibHeader(camera_)[0] = 0;
    ztctx::CalibHeader(camera_)[1] = 0;
    zk_SetExtention(handle_, camera_, 1083, 0);
    zk_SetExtention(handle_, camera_, 1206, 0);
    EXPECT_EQ(nullptr, *ztctx::CalibTable(camera_));
    EXPECT_EQ(nullptr, *ztctx::CalibTable2(camera_));
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
  }
  int32_t Set(uint32_t id, uint32_t value) { return zk_SetExtention(handle_, camera_, id, value); }
  // The answer and the value of a get (kUntouched when it wrote none).
  std::pair<int32_t, uint32_t> Get(uint32_t id) {
    uint32_t value = kUntouched;
    const int32_t answer = zk_GetExtention(handle_, camera_, id, &value);
    return {answer, value};
  }

  LegacyCameraHarness harness_{LegacyHarnessCamera::kKitUsb3, kKitModel};
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

// ---- stored values ------------------------------------------------------------------------

// A value set, the context place it must land in and what the get answers.
struct StoredCase {
  uint32_t id;
  uint32_t value;
  uint32_t stored;  // in the place and through the get
  uint32_t (*place)(_CAMERA*);
};
const StoredCase kStored[] = {
    {1013, 5, 1, [](_CAMERA* c) { return static_cast<uint32_t>(*ztctx::HorizontalFlip(c)); }},
    {1014, 7, 1, [](_CAMERA* c) { return static_cast<uint32_t>(*ztctx::VerticalFlip(c)); }},
    {1070, 9, 1, [](_CAMERA* c) { return static_cast<uint32_t>(*ztctx::HdrEnable(c)); }},
    {1071, 0x1F4, 0xF4, [](_CAMERA* c) { return ztctx::HdrKneeValues(c)[0]; }},
    {1072, 0x150, 0x50, [](_CAMERA* c) { return ztctx::HdrKneeValues(c)[1]; }},
    {1074, 70000, 70000, [](_CAMERA* c) { return ztctx::HdrKneeValues(c)[2]; }},
    {1075, 90001, 90001, [](_CAMERA* c) { return ztctx::HdrKneeValues(c)[3]; }},
    {1076, 0x102, 2, [](_CAMERA* c) { return uint32_t{ztctx::HdrKneeCount(c)[0]}; }},
    {1080, 0x10064, 100, [](_CAMERA* c) { return uint32_t{ztctx::CalibHeader(c)[0]}; }},
    {1081, 0x200C8, 200, [](_CAMERA* c) { return uint32_t{ztctx::CalibHeader(c)[1]}; }},
    {1082, 0x3012C, 300, [](_CAMERA* c) { return uint32_t{ztctx::CalibHeader(c)[2]}; }},
    {1088, 4001, 4001, [](_CAMERA* c) { return ztctx::CalibExtValues(c)[0]; }},
    {1089, 4126, 4126, [](_CAMERA* c) { return ztctx::CalibExtValues(c)[1]; }},
    {1094, 17, 17, [](_CAMERA* c) { return ztctx::CalibExtValues(c)[2]; }},
    {1099, 990, 990, [](_CAMERA* c) { return ztctx::CalibExtValues(c)[3]; }},
    {1098, 0x1FF, 0x7F, [](_CAMERA* c) { return *ztctx::BlackLevelBase(c); }},
    {1150, 0xFFFFFFF0, 0xFFFFFFF0,
     [](_CAMERA* c) { return static_cast<uint32_t>(*ztctx::zk_bl_base(c)); }},
    {1095, 4, 1, [](_CAMERA* c) { return *ztctx::za_bpl_active_area(c); }},
    {1104, 0x12345, 0x2345, [](_CAMERA* c) { return uint32_t{*ztctx::AuxWord(c)}; }},
    {1400, 3, 3, [](_CAMERA* c) { return *ztctx::do_bpc(c); }},
    {1402, 6, 6, [](_CAMERA* c) { return *ztctx::extension_1402(c); }},
    {1404, 1, 1, [](_CAMERA* c) { return *ztctx::extension_1404(c); }},
    {4000, 0x1AB, 0xAB, [](_CAMERA* c) { return *ztctx::zk_sensor_register(c); }},
};

TEST_F(ZkExtensions, StoredValuesLandInTheirPlacesAndReadBack) {
  for (const StoredCase& c : kStored) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(KV_OK, Set(c.id, c.value));
    EXPECT_EQ(c.stored, c.place(camera_));
    EXPECT_EQ(Answer(KV_OK, c.stored), Get(c.id));
  }
  // A flag set to 0 reads 0 again.
  EXPECT_EQ(KV_OK, Set(1013, 0));
  EXPECT_EQ(Answer(KV_OK, 0u), Get(1013));
}

// Values only stored (no get of their own answers them).
TEST_F(ZkExtensions, SetOnlyValuesLandInTheirPlaces) {
  struct Case {
    uint32_t id;
    uint32_t value;
    uint32_t stored;
    uint32_t (*place)(_CAMERA*);
  };
  const Case cases[] = {
      {1008, 8, 1, [](_CAMERA* c) { return *ztctx::zk_ext_1008(c); }},
      {1046, 2, 1, [](_CAMERA* c) { return *ztctx::zk_output_reduction(c); }},
      {1061, 3, 1, [](_CAMERA* c) { return *ztctx::zk_ext_1061(c); }},
      {1047, 2, 1, [](_CAMERA* c) { return *ztctx::zk_input_selector(c); }},
      {1012, 0x10005, 5, [](_CAMERA* c) { return uint32_t{*ztctx::ReadoutOption(c)}; }},
      {1052, 2, 2, [](_CAMERA* c) { return *ztctx::za_recent_frame(c); }},
      {1100, 77, 77, [](_CAMERA* c) { return *ztctx::zk_direct_update(c); }},
      {1053, 11, 11, [](_CAMERA* c) { return ztctx::zk_ext_integers(c)[0]; }},
      {1056, 44, 44, [](_CAMERA* c) { return ztctx::zk_ext_integers(c)[3]; }},
      {1060, 88, 88, [](_CAMERA* c) { return ztctx::zk_ext_integers(c)[7]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(KV_OK, Set(c.id, c.value));
    EXPECT_EQ(c.stored, c.place(camera_));
    EXPECT_EQ(Answer(KV_INVALID_ARG, kUntouched), Get(c.id));
  }
  // Flags store 0 as 0; the selector of input 0 wraps.
  EXPECT_EQ(KV_OK, Set(1046, 0));
  EXPECT_EQ(0u, *ztctx::zk_output_reduction(camera_));
  EXPECT_EQ(KV_OK, Set(1047, 0));
  EXPECT_EQ(0xFFFFFFFFu, *ztctx::zk_input_selector(camera_));
}

TEST_F(ZkExtensions, BitDepthTakesOnlyTheKnownDepths) {
  *ztctx::output_bit_depth(camera_) = 12;
  EXPECT_EQ(KV_OK, Set(1005, 9));
  EXPECT_EQ(12u, *ztctx::output_bit_depth(camera_));
  EXPECT_EQ(KV_OK, Set(1005, 14));
  EXPECT_EQ(14u, *ztctx::output_bit_depth(camera_));
  EXPECT_EQ(KV_OK, Set(1005, 0));
  EXPECT_EQ(0u, *ztctx::output_bit_depth(camera_));
}

TEST_F(ZkExtensions, UnlistedIdsAnswer11) {
  for (uint32_t id : {1000u, 1006u, 1101u, 1106u, 1120u, 4002u}) {
    EXPECT_EQ(KV_INVALID_ARG, Set(id, 1)) << id;
  }
  for (uint32_t id : {1005u, 1008u, 1009u, 1012u, 1100u, 4002u}) {
    EXPECT_EQ(Answer(KV_INVALID_ARG, kUntouched), Get(id)) << id;
  }
  // 1009 is known and does nothing; 1101 answers without a value.
  EXPECT_EQ(KV_OK, Set(1009, 1));
  EXPECT_EQ(Answer(KV_OK, kUntouched), Get(1101));
  double real = 0;
  EXPECT_EQ(KV_INVALID_ARG, zk_SetExtentionDouble(handle_, camera_, 1094, 1.0));
  EXPECT_EQ(KV_INVALID_ARG, zk_GetExtentionDouble(handle_, camera_, 1094, &real));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, zk_SetExtention(handle_, nullptr, 1013, 1));
  EXPECT_EQ(KV_INVALID_ARG, zk_GetExtention(handle_, camera_, 1013, nullptr));
}

// ---- the black-level floats ---------------------------------------------------------------

TEST_F(ZkExtensions, BlackLevelFloatsAreSixteenSixteenWithTheirMaskBits) {
  *ztctx::zk_bl_mask(camera_) = 0;
  EXPECT_EQ(KV_OK, Set(1090, 98304));
  EXPECT_EQ(1.5f, ztctx::zk_bl_floats(camera_)[0]);
  EXPECT_EQ(1u, *ztctx::zk_bl_mask(camera_));
  EXPECT_EQ(Answer(KV_OK, 98304u), Get(1090));
  double real = 0;
  EXPECT_EQ(KV_OK, zk_GetExtentionDouble(handle_, camera_, 1090, &real));
  EXPECT_EQ(1.5, real);

  // 1092 from a fraction: 1/65536 steps are kept exactly.
  EXPECT_EQ(KV_OK, Set(1092, 3));
  EXPECT_EQ(3.0f / 65536.0f, ztctx::zk_bl_floats(camera_)[2]);
  EXPECT_EQ(5u, *ztctx::zk_bl_mask(camera_));

  // The doubles set the float directly; a get truncates toward zero.
  EXPECT_EQ(KV_OK, zk_SetExtentionDouble(handle_, camera_, 1093, -0.25));
  EXPECT_EQ(-0.25f, ztctx::zk_bl_floats(camera_)[3]);
  EXPECT_EQ(13u, *ztctx::zk_bl_mask(camera_));
  EXPECT_EQ(Answer(KV_OK, static_cast<uint32_t>(-16384)), Get(1093));
  EXPECT_EQ(KV_OK, zk_SetExtentionDouble(handle_, camera_, 1091, 0.00002));
  EXPECT_EQ(15u, *ztctx::zk_bl_mask(camera_));
  EXPECT_EQ(Answer(KV_OK, 1u), Get(1091));  // 1.31 truncated
  EXPECT_EQ(KV_OK, zk_GetExtentionDouble(handle_, camera_, 1091, &real));
  EXPECT_EQ(static_cast<double>(0.00002f), real);
}

// ---- the frequency calibration -----------------------------------------------------------

uint16_t TableBWord(_CAMERA* camera, uint32_t entry, uint32_t word) {
  uint16_t value = 0;
  std::memcpy(&value, *ztctx::CalibTable2(camera) + (entry * 4 + word) * 2, sizeof value);
  return value;
}

TEST_F(ZkExtensions, FrequencyTablesFollowTheRangeAndTheCurrentFrequency) {
  ASSERT_EQ(nullptr, *ztctx::CalibTable(camera_));
  ASSERT_EQ(nullptr, *ztctx::CalibTable2(camera_));
  // Without tables the entry words answer nothing.
  EXPECT_EQ(Answer(KV_OK, kUntouched), Get(1086));
  EXPECT_EQ(Answer(KV_OK, kUntouched), Get(1204));
  EXPECT_EQ(KV_OK, Set(1080, 100));
  EXPECT_EQ(KV_OK, Set(1081, 200));
  EXPECT_EQ(KV_OK, Set(1083, 10));
  ASSERT_NE(nullptr, *ztctx::CalibTable(camera_));
  EXPECT_EQ(Answer(KV_OK, 10u), Get(1083));
  EXPECT_EQ(KV_OK, Set(1206, 10));
  ASSERT_NE(nullptr, *ztctx::CalibTable2(camera_));
  EXPECT_EQ(Answer(KV_OK, 10u), Get(1206));

  // The last of the 11 entries (frequency 200) of both tables.
  EXPECT_EQ(KV_OK, Set(1085, 200));
  EXPECT_EQ(200u, *ztctx::zk_current_frequency(camera_));
  EXPECT_EQ(200, (*ztctx::CalibTable(camera_))[10 * 3]);
  EXPECT_EQ(200, TableBWord(camera_, 10, 0));
  EXPECT_EQ(KV_OK, Set(1086, 0x10011));
  EXPECT_EQ(KV_OK, Set(1087, 22));
  for (uint32_t id : {1203u, 1204u, 1205u}) EXPECT_EQ(KV_OK, Set(id, id));
  EXPECT_EQ(0x11, (*ztctx::CalibTable(camera_))[10 * 3 + 1]);
  EXPECT_EQ(22, (*ztctx::CalibTable(camera_))[10 * 3 + 2]);
  EXPECT_EQ(1203, TableBWord(camera_, 10, 1));
  EXPECT_EQ(1205, TableBWord(camera_, 10, 3));
  EXPECT_EQ(Answer(KV_OK, 0x11u), Get(1086));
  EXPECT_EQ(Answer(KV_OK, 22u), Get(1087));
  EXPECT_EQ(Answer(KV_OK, 1204u), Get(1204));
  EXPECT_EQ(Answer(KV_OK, 200u), Get(1085));
  EXPECT_EQ(Answer(KV_OK, 200u), Get(1207));

  // A frequency between steps takes the entry below it; one out of range
  // changes nothing.
  EXPECT_EQ(KV_OK, Set(1085, 105));
  EXPECT_EQ(105, (*ztctx::CalibTable(camera_))[0]);
  EXPECT_EQ(105, TableBWord(camera_, 0, 0));
  for (uint32_t outside : {99u, 201u}) {
    EXPECT_EQ(KV_OK, Set(1085, outside));
    EXPECT_EQ(KV_OK, Set(1207, outside));
    EXPECT_EQ(105u, *ztctx::zk_current_frequency(camera_)) << outside;
  }
  // 1207 touches table B only.
  EXPECT_EQ(KV_OK, Set(1207, 150));
  EXPECT_EQ(150, TableBWord(camera_, 5, 0));
  EXPECT_NE(150, (*ztctx::CalibTable(camera_))[5 * 3]);
}

// A table is never left sized for a former range: a range change drops a
// table whose entries no longer match, and a step change re-allocates the
// extension's own table and drops the other one.
TEST_F(ZkExtensions, ARangeChangeNeverLeavesATableOfAnotherSize) {
  const auto tables = [&] {
    return std::make_pair(*ztctx::CalibTable(camera_) != nullptr,
                          *ztctx::CalibTable2(camera_) != nullptr);
  };
  const auto make_both = [&] {
    ASSERT_EQ(KV_OK, Set(1080, 100));
    ASSERT_EQ(KV_OK, Set(1081, 200));
    ASSERT_EQ(KV_OK, Set(1083, 10));
    ASSERT_EQ(KV_OK, Set(1206, 10));
    ASSERT_EQ(std::make_pair(true, true), tables());
    EXPECT_EQ(11u, ztctx::zk_table_entries(camera_)[0]);
    EXPECT_EQ(11u, ztctx::zk_table_entries(camera_)[1]);
  };
  make_both();
  // A wider range: both tables would be read past their 11 entries.
  EXPECT_EQ(KV_OK, Set(1081, 300));
  EXPECT_EQ(std::make_pair(false, false), tables());
  EXPECT_EQ(KV_OK, Set(1085, 300));
  EXPECT_EQ(KV_OK, Set(1086, 5));  // no table: nothing is written
  EXPECT_EQ(Answer(KV_OK, kUntouched), Get(1086));

  make_both();
  // A change that keeps the count keeps the tables (100..205 by 10: 11).
  EXPECT_EQ(KV_OK, Set(1081, 205));
  EXPECT_EQ(KV_OK, Set(1082, 150));
  EXPECT_EQ(std::make_pair(true, true), tables());

  // A new step through 1083 gives table A the new count; table B goes.
  EXPECT_EQ(KV_OK, Set(1083, 5));
  EXPECT_EQ(std::make_pair(true, false), tables());
  EXPECT_EQ(22u, ztctx::zk_table_entries(camera_)[0]);
  EXPECT_EQ(KV_OK, Set(1085, 205));
  EXPECT_EQ(KV_OK, Set(1087, 7));
  EXPECT_EQ(7, (*ztctx::CalibTable(camera_))[21 * 3 + 2]);
  // And 1206 the other way round.
  EXPECT_EQ(KV_OK, Set(1206, 10));
  EXPECT_EQ(std::make_pair(false, true), tables());
  EXPECT_EQ(11u, ztctx::zk_table_entries(camera_)[1]);
}

TEST_F(ZkExtensions, WithoutTableAFrequencyActsOnTableB) {
  EXPECT_EQ(KV_OK, Set(1080, 10));
  EXPECT_EQ(KV_OK, Set(1081, 40));
  EXPECT_EQ(KV_OK, Set(1206, 10));
  ASSERT_EQ(nullptr, *ztctx::CalibTable(camera_));
  EXPECT_EQ(KV_OK, Set(1085, 40));
  EXPECT_EQ(40u, *ztctx::zk_current_frequency(camera_));
  EXPECT_EQ(40, TableBWord(camera_, 3, 0));
  // Words of table A are not there to be written or read.
  EXPECT_EQ(KV_OK, Set(1086, 5));
  EXPECT_EQ(Answer(KV_OK, kUntouched), Get(1086));
}

TEST_F(ZkExtensions, AStepWithoutARangeLeavesNoTable) {
  EXPECT_EQ(KV_OK, Set(1080, 100));
  EXPECT_EQ(KV_OK, Set(1081, 200));
  EXPECT_EQ(KV_OK, Set(1083, 25));
  ASSERT_NE(nullptr, *ztctx::CalibTable(camera_));
  // A range turned empty: the step frees the table and allocates none.
  EXPECT_EQ(KV_OK, Set(1081, 100));
  EXPECT_EQ(KV_OK, Set(1083, 25));
  EXPECT_EQ(nullptr, *ztctx::CalibTable(camera_));
  EXPECT_EQ(KV_OK, Set(1081, 200));
  EXPECT_EQ(KV_OK, Set(1083, 0));
  EXPECT_EQ(nullptr, *ztctx::CalibTable(camera_));
  // With step 0 no frequency has an entry.
  EXPECT_EQ(KV_OK, Set(1206, 0));
  EXPECT_EQ(KV_OK, Set(1207, 150));
  EXPECT_EQ(0u, *ztctx::zk_current_frequency(camera_));
}

// ---- regions -----------------------------------------------------------------------------

// What the region slots of the device record were asked, and their answers.
struct RegionScript {
  std::vector<std::string> calls;
  int32_t select_answer = 0;
  int32_t last_select_answer = 0;
  uint32_t information = 0;
};
RegionScript& Regions() {
  static RegionScript script;
  return script;
}
int32_t RecordSelect(ZTDEVICEHANDLE*, _CAMERA*, uint32_t value) {
  Regions().calls.push_back("select " + std::to_string(value));
  return value == 0 ? Regions().last_select_answer : Regions().select_answer;
}
int32_t RecordMode(ZTDEVICEHANDLE*, _CAMERA*, uint32_t value) {
  Regions().calls.push_back("mode " + std::to_string(value));
  return 3;
}
int32_t RecordInformation(ZTDEVICEHANDLE*, _CAMERA*, uint32_t* value) {
  Regions().calls.push_back("information");
  *value = Regions().information;
  return KV_OK;
}

class ZkRegions : public ZkExtensions {
 protected:
  void SetUp() override {
    ZkExtensions::SetUp();
    ASSERT_NE(nullptr, handle_);
    Regions() = RegionScript{};
    for (uint32_t place : {kDeviceSalSelectRegion, kDeviceSalSetRegionValue,
                           kDeviceSalGetRegionCount}) {
      saved_.push_back(handle_->device->device_functions[place]);
    }
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      uint32_t i = 0;
      for (uint32_t place : {kDeviceSalSelectRegion, kDeviceSalSetRegionValue,
                             kDeviceSalGetRegionCount}) {
        handle_->device->device_functions[place] = saved_[i++];
      }
    }
    ZkExtensions::TearDown();
  }
  void Record() {
    handle_->device->device_functions[kDeviceSalSelectRegion] =
        reinterpret_cast<void*>(&RecordSelect);
    handle_->device->device_functions[kDeviceSalSetRegionValue] =
        reinterpret_cast<void*>(&RecordMode);
    handle_->device->device_functions[kDeviceSalGetRegionCount] =
        reinterpret_cast<void*>(&RecordInformation);
  }
  std::vector<void*> saved_;
};

TEST_F(ZkRegions, SelectedRegionAndItsNeighbours) {
  DeviceSalState* state = ztSalStateOf(camera_);
  // {offset y, height, offset x, width, active}
  state->regions[0] = DeviceSalRegion{0, 100, 8, 640, 1};
  state->regions[1] = DeviceSalRegion{120, 50, 16, 320, 1};
  state->regions[2] = DeviceSalRegion{200, 40, 24, 160, 0};
  state->regions[3] = DeviceSalRegion{300, 60, 32, 80, 1};
  state->regions[4] = DeviceSalRegion{400, 60, 32, 80, 0};
  state->region_count = 3;
  *ztctx::RoiSelected(camera_) = 2;
  EXPECT_EQ(Answer(KV_OK, 2u), Get(1105));
  EXPECT_EQ(Answer(KV_OK, 0u), Get(1108));
  EXPECT_EQ(Answer(KV_OK, 40u), Get(1109));
  EXPECT_EQ(Answer(KV_OK, 24u), Get(1110));
  EXPECT_EQ(Answer(KV_OK, 200u), Get(1111));
  EXPECT_EQ(Answer(KV_OK, 3u), Get(1117));
  // Below region 2 the nearest enabled one is region 1, above it region 3.
  EXPECT_EQ(Answer(KV_OK, 170u), Get(1118));
  EXPECT_EQ(Answer(KV_OK, 300u), Get(1119));

  // Region 3 is the last one counted: above it there is none (region 4 lies
  // beyond the count), so the current mode's height; below it the disabled
  // region 2 is passed over for region 1.
  ztSettingsStateOf(camera_)->mode = 2;
  ztSetRowWord(ztModeRowOf(camera_, 2), ztrow::dwCy, 1088);
  *ztctx::RoiSelected(camera_) = 3;
  EXPECT_EQ(Answer(KV_OK, 170u), Get(1118));
  EXPECT_EQ(Answer(KV_OK, 1088u), Get(1119));
  // Region 0 has none below it.
  *ztctx::RoiSelected(camera_) = 0;
  EXPECT_EQ(Answer(KV_OK, 0u), Get(1118));
  EXPECT_EQ(Answer(KV_OK, 120u), Get(1119));
  // A selector past the table answers 11.
  *ztctx::RoiSelected(camera_) = 8;
  EXPECT_EQ(Answer(KV_INVALID_ARG, kUntouched), Get(1109));
  EXPECT_EQ(Answer(KV_INVALID_ARG, kUntouched), Get(1119));
}

TEST_F(ZkRegions, TheContextsWindowAndExposure) {
  ZtSettingsState* settings = ztSettingsStateOf(camera_);
  settings->width = 640;
  settings->height = 480;
  settings->offset_x = 16;
  settings->offset_y = 8;
  *ztctx::ExposureAppliedUs(camera_) = 12345;
  *ztctx::SensorClock(camera_) = 48;
  EXPECT_EQ(Answer(KV_OK, 640u), Get(1112));
  EXPECT_EQ(Answer(KV_OK, 480u), Get(1113));
  EXPECT_EQ(Answer(KV_OK, 16u), Get(1114));
  EXPECT_EQ(Answer(KV_OK, 8u), Get(1115));
  EXPECT_EQ(Answer(KV_OK, 12345u), Get(1120));
  EXPECT_EQ(Answer(KV_OK, 48u), Get(1079));
}

TEST_F(ZkRegions, RegionSlotsOfTheDeviceRecord) {
  // The bridge's own selection first: region 0 is always there.
  *ztctx::RoiSelected(camera_) = 5;
  EXPECT_EQ(KV_OK, Set(1105, 0));
  EXPECT_EQ(0u, *ztctx::RoiSelected(camera_));

  Record();
  Regions().select_answer = 21;
  EXPECT_EQ(21, Set(1105, 4));
  EXPECT_EQ(3, Set(1107, 9));
  Regions().information = 0x12345;
  EXPECT_EQ(Answer(KV_OK, 0x2345u), Get(1106));
  EXPECT_EQ((std::vector<std::string>{"select 4", "mode 9", "information"}), Regions().calls);

  // 1116: regions 1 to 7 back to mode 0, then region 0, whose answer counts.
  Regions().calls.clear();
  Regions().last_select_answer = 40;
  EXPECT_EQ(40, Set(1116, 1));
  std::vector<std::string> expected;
  for (int r = 1; r <= 7; ++r) {
    expected.push_back("select " + std::to_string(r));
    expected.push_back("mode 0");
  }
  expected.push_back("select 0");
  EXPECT_EQ(expected, Regions().calls);

  // Empty slots answer 11.
  for (uint32_t place : {kDeviceSalSelectRegion, kDeviceSalSetRegionValue,
                         kDeviceSalGetRegionCount}) {
    handle_->device->device_functions[place] = nullptr;
  }
  Regions().calls.clear();
  EXPECT_EQ(KV_INVALID_ARG, Set(1105, 1));
  EXPECT_EQ(KV_INVALID_ARG, Set(1107, 1));
  EXPECT_EQ(KV_INVALID_ARG, Set(1116, 1));
  EXPECT_EQ(Answer(KV_INVALID_ARG, kUntouched), Get(1106));
  EXPECT_TRUE(Regions().calls.empty());
}

// ---- 1096 and 1097 ------------------------------------------------------------------------

class ZkFrameOffsets : public ZkExtensions {
 protected:
  void TearDown() override {
    if (camera_ != nullptr) {
      ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
      ztStoreFlag(state->running, 0);
      state->current_frame = nullptr;
    }
    ZkExtensions::TearDown();
  }
  // A current frame whose current field was taken in a mode with these
  // margins.
  void Acquire() {
    frame_ = std::make_unique<ZTFRAMEBUFFER>();
    frame_->current_field = 4;  // field record 1
    ZtModeRecord& row = frame_->fields[1].descriptor.row;
    row.HblackL = 8;
    row.HgarbL = 2;
    row.HgapL = 4;
    row.VblackT = 6;
    row.VgarbT = -3;  // a negative margin counts 0
    row.VgapT = 1;
    frame_->fields[0].descriptor.row.HblackL = 1000;  // not the current field
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
    state->current_frame = &frame_->head;
    ztStoreFlag(state->running, 1);
  }
  std::unique_ptr<ZTFRAMEBUFFER> frame_;
};

TEST_F(ZkFrameOffsets, NotAcquiringAnswers45) {
  double real = -1;
  for (uint32_t id : {1096u, 1097u}) {
    EXPECT_EQ(Answer(KV_ACQUISITION_STOPED, kUntouched), Get(id));
    EXPECT_EQ(KV_ACQUISITION_STOPED, zk_GetExtentionDouble(handle_, camera_, id, &real));
    EXPECT_EQ(-1, real);
  }
  // Running without a frame yet: still no geometry.
  ztStoreFlag(ztAcquisitionStateOf(camera_)->running, 1);
  EXPECT_EQ(Answer(KV_ACQUISITION_STOPED, kUntouched), Get(1096));
}

TEST_F(ZkFrameOffsets, TheLastFramesActiveAreaOffset) {
  Acquire();
  EXPECT_EQ(Answer(KV_OK, 14u), Get(1096));
  EXPECT_EQ(Answer(KV_OK, 7u), Get(1097));
  double real = 0;
  EXPECT_EQ(KV_OK, zk_GetExtentionDouble(handle_, camera_, 1097, &real));
  EXPECT_EQ(7.0, real);
}

TEST_F(ZkFrameOffsets, WithFlag1046TheModeRecordsOriginLessTheFramesOffset) {
  Acquire();
  *ztctx::mode_count(camera_) = 4;
  ztSettingsStateOf(camera_)->mode = 6;  // record 2
  ztSetRowWord(ztModeRowOf(camera_, 2), ztrow::Horigin, 20);
  ztSetRowWord(ztModeRowOf(camera_, 2), ztrow::Vorigin, 3);
  EXPECT_EQ(KV_OK, Set(1046, 1));
  EXPECT_EQ(Answer(KV_OK, 6u), Get(1096));
  EXPECT_EQ(Answer(KV_OK, static_cast<uint32_t>(-4)), Get(1097));
  double real = 0;
  EXPECT_EQ(KV_OK, zk_GetExtentionDouble(handle_, camera_, 1097, &real));
  EXPECT_EQ(-4.0, real);
  // A current mode below the mode count names no record.
  ztSettingsStateOf(camera_)->mode = 3;
  EXPECT_EQ(Answer(KV_INVALID_ARG, kUntouched), Get(1096));
}

// ---- hooks, transport, registers, capabilities -----------------------------------------

struct HookCall {
  int hook;
  uint32_t value;
  uint32_t selector;
};
std::vector<HookCall>& HookCalls() {
  static std::vector<HookCall> calls;
  return calls;
}
template <int kHook>
int32_t RecordHook(ZTDEVICEHANDLE*, _CAMERA*, uint32_t value, uint32_t selector) {
  HookCalls().push_back({kHook, value, selector});
  return 40 + kHook;
}

TEST_F(ZkExtensions, DebounceValuesGoThroughTheExtensionHooks) {
  CameraFtbl* table = ztCameraFtblOf(camera_);
  table->ExtentionHook1 = &RecordHook<1>;
  table->ExtentionHook2 = &RecordHook<2>;
  table->ExtentionHook3 = &RecordHook<3>;
  HookCalls().clear();
  EXPECT_EQ(42, Set(1048, 1));
  EXPECT_EQ(41, Set(1049, 25));
  EXPECT_EQ(41, Set(1050, 7000));  // 70000 kept to 16 bits
  EXPECT_EQ(43, Set(1051, 1));
  ASSERT_EQ(4u, HookCalls().size());
  const HookCall expected[] = {{2, 1, 0}, {1, 250, 0}, {1, 70000 & 0xFFFF, 1}, {3, 1, 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i].hook, HookCalls()[i].hook) << i;
    EXPECT_EQ(expected[i].value, HookCalls()[i].value) << i;
    EXPECT_EQ(expected[i].selector, HookCalls()[i].selector) << i;
  }
  // An empty hook answers what its empty slot answers.
  table->ExtentionHook1 = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, Set(1049, 1));
}

TEST_F(ZkExtensions, InformationWordAndLink) {
  fakehw::LegacyUsb3Camera::DeviceInfo info;
  info.model_code = kKitModel;
  info.serial = LegacyCameraHarness::kKitSerial;
  info.word_286 = 0xA55A;
  harness_.kit_camera()->PutDeviceInfo(info);
  EXPECT_EQ(Answer(KV_OK, 0xA55Au), Get(1102));
  EXPECT_EQ(Answer(KV_OK, 0u), Get(1103));
  handle_->device->usb2_link = 1;
  EXPECT_EQ(Answer(KV_OK, 1u), Get(1103));
  handle_->device->usb2_link = 0;
}

TEST_F(ZkExtensions, SelectedSensorRegisterIsWrittenAndRead) {
  fakehw::LegacyUsb3Camera* kit = harness_.kit_camera();
  EXPECT_EQ(KV_OK, Set(4000, 0x105));
  EXPECT_EQ(KV_OK, Set(4001, 0x1BEEF));
  EXPECT_EQ(0xBEEF, kit->Sensor(0, 5));
  // The sensor write is preceded by the gate register's 0.
  const std::vector<uint16_t> gate = kit->FpgaValues(96);
  ASSERT_FALSE(gate.empty());
  EXPECT_EQ(0, gate.back());
  kit->SetSensor(0, 5, 0x1234);
  EXPECT_EQ(Answer(KV_OK, 0x1234u), Get(4001));
  // A register the serial format cannot address fails the transfer.
  EXPECT_EQ(KV_OK, Set(4000, 200));
  EXPECT_NE(KV_OK, Set(4001, 1));
  EXPECT_NE(KV_OK, Get(4001).first);
  EXPECT_EQ(kUntouched, Get(4001).second);
}

TEST_F(ZkExtensions, CapabilityIdsReadTheirBits) {
  const std::pair<uint32_t, uint32_t> bits[] = {
      {1323, 0}, {1324, 1}, {1325, 2}, {1326, 3},  {1341, 6},
      {1343, 7}, {1344, 8}, {1345, 9}, {1346, 10}, {1403, 11},
  };
  for (const auto& [id, bit] : bits) {
    SCOPED_TRACE(id);
    *ztctx::CapabilityMask(camera_) = uint64_t{1} << bit;
    EXPECT_EQ(Answer(KV_OK, 1u), Get(id));
    *ztctx::CapabilityMask(camera_) = ~(uint64_t{1} << bit);
    EXPECT_EQ(Answer(KV_OK, 0u), Get(id));
  }
}

// ---- the product path ---------------------------------------------------------------------

// The extension values through the zt functions of a kit camera whose
// hardware initialisation ran the zk set-up.
TEST(ZkExtensionsProductPath, ValuesThroughTheSettingsApi) {
  LegacyCameraHarness harness(LegacyHarnessCamera::kKitUsb3, kKitModel);
  kvtest::ZaTestMode mode;
  mode.width = 800;
  mode.height = 600;
  harness.UseZkFamily(kvtest::ZaProfile({mode}, "-Sensor = CMV\n"));
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
  _CAMERA* camera = handle->camera;
  ASSERT_EQ(5u, camera->model_family);

  // The set-up's bit depth is kept against 9, replaced by 14.
  EXPECT_EQ(12u, *ztctx::output_bit_depth(camera));
  EXPECT_EQ(KV_OK, ztSetExtention(handle, 1005, 9));
  EXPECT_EQ(12u, *ztctx::output_bit_depth(camera));
  EXPECT_EQ(KV_OK, ztSetExtention(handle, 1005, 14));
  EXPECT_EQ(14u, *ztctx::output_bit_depth(camera));

  EXPECT_EQ(KV_OK, ztSetExtention(handle, 1090, 98304));
  EXPECT_EQ(1.5f, ztctx::zk_bl_floats(camera)[0]);
  EXPECT_EQ(1u, *ztctx::zk_bl_mask(camera) & 1);
  uint32_t value = 0;
  EXPECT_EQ(KV_OK, ztGetExtention(handle, 1090, &value));
  EXPECT_EQ(98304u, value);
  double real = 0;
  EXPECT_EQ(KV_OK, ztGetExtentionDouble(handle, 1090, &real));
  EXPECT_EQ(1.5, real);

  // The set-up's region 0, selected: enabled, the mode's height, at 0/0.
  EXPECT_EQ(KV_OK, ztSetExtention(handle, 1105, 0));
  const uint32_t expected[] = {1, 600, 0, 0};
  for (uint32_t id = 1108; id <= 1111; ++id) {
    EXPECT_EQ(KV_OK, ztGetExtention(handle, id, &value)) << id;
    EXPECT_EQ(expected[id - 1108], value) << id;
  }
  // The set-up's readout option 1 goes where the sensor handlers read it.
  EXPECT_EQ(1u, *ztctx::ReadoutOption(camera));
  EXPECT_EQ(KV_OK, ztSetExtention(handle, 1012, 4));
  EXPECT_EQ(4u, *ztctx::ReadoutOption(camera));

  EXPECT_EQ(KV_ACQUISITION_STOPED, ztGetExtention(handle, 1096, &value));
  EXPECT_EQ(KV_INVALID_ARG, ztGetExtention(handle, 1005, &value));
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

}  // namespace zk_extensions_test
