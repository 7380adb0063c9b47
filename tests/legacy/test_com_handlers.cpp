// The handlers the legacy families share: mode descriptors with the second
// bank of records, the current descriptor under the mirror flags, skipping,
// gain and field information, raw-data unpacking, tap reordering, time
// conversions, the mode-request queue, the scratch buffer, the variant serial
// flag and the mode-set-complete wait. They work on a bare context.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// The value equals a uint32_t whose four bytes were all filled with 0xA5, so a field left alone
// after memset(…, 0xA5, …) compares equal to it.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;
// No unpacked pixel can equal this: the widest format tested has 14 bits, which end at 0x3FFF. An
// entry that still holds the guard was therefore not written.
constexpr uint16_t kGuard = 0xBEEF;

// A zero-filled context with a few mode records told apart by their width.
class ComCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = std::make_unique<_CAMERA>();
    // Every byte must be zero, padding included, because tests rely on fields they never set: no
    // current frame, model family 0, second-bank switch off and a null TG load lock.
    std::memset(camera_.get(), 0, sizeof(_CAMERA));
  }
  _CAMERA* camera() { return camera_.get(); }
  // Returns a reference into the context itself, so a test that writes through it changes what the
  // handlers read. The index is a row of the whole table, second-bank rows included, and is not
  // checked against the mode count.
  ZtModeRecord& Record(uint32_t index) { return *comModeRecordOf(camera(), index); }
  void SetModeCount(uint32_t count) { *ztctx::mode_count(camera()) = count; }
  void SetSecondBank(bool on) { ztSalStateOf(camera())->second_mode_set = on ? 1 : 0; }
  // Stores the number unchecked, so tests can also select modes outside the table, such as
  // 0xFFFFFFFF for the time before the first mode.
  void SetCurrentMode(uint32_t mode) { ztSettingsStateOf(camera())->mode = mode; }

 private:
  std::unique_ptr<_CAMERA> camera_;
};

// ---- mode descriptors and skipping ------------------------------------------------

class ComModeDescriptor : public ComCamera {
 protected:
  // Four modes; mode 1 has a second-bank record (index 5) of its own values.
  void SetUp() override {
    ComCamera::SetUp();
    SetModeCount(4);
    // Each field is a base plus the row number, so one value tells which row an answer came from:
    // width 105 can only be row 5. Rows 0 to 3 are the modes and rows 4 to 7 their second bank,
    // since the second-bank row of mode m is m plus the mode count.
    for (uint32_t i = 0; i < 8; ++i) {
      ZtModeRecord& r = Record(i);
      r.dwCx = static_cast<int32_t>(100 + i);
      r.dwCy = static_cast<int32_t>(200 + i);
      r.dwRDO = i >= 4 ? kZtRdoSecondBank : 0;
      r.dwBinY = 1;
      r.dwSkpX = static_cast<int32_t>(10 + i);
      r.dwSkpY = static_cast<int32_t>(20 + i);
      std::snprintf(r.description, sizeof(r.description), "mode %u", i);
      r.Vorigin = static_cast<int32_t>(300 + i);
      r.HgarbL = 77;  // first word past the extended descriptor
    }
    // Replaces the 0 set in the loop. Mode 1 alone announces a second-bank record, so mode 2 must
    // stay on row 2 even with the switch on, although row 6 exists.
    Record(1).dwRDO = kZtRdoHasSecondBank;
  }
};

TEST_F(ComModeDescriptor, AnswersFromTheSecondBankOnlyWhileTheSwitchIsOn) {
  struct Case {
    uint32_t mode;
    bool second_bank;
    uint32_t record;
  };
  // Both the switch and the mode's own flag are needed to move to the other bank: mode 1 then
  // reads row 1 + 4 = 5.
  const Case cases[] = {
      {1, false, 1}, {1, true, 5},  // the mode with a second-bank record
      {2, false, 2}, {2, true, 2},  // a mode without one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " switch " + std::to_string(c.second_bank));
    SetSecondBank(c.second_bank);
    ZtModeDescriptor descriptor{};
    ASSERT_EQ(KV_OK, com_GetModeDescriptor(nullptr, camera(), c.mode, &descriptor));
    // The descriptor is compared as a byte-for-byte copy of the start of the record, so its layout
    // and that of ZtModeRecord must stay in step.
    EXPECT_EQ(0, std::memcmp(&descriptor, &Record(c.record), sizeof(descriptor)));
    EXPECT_EQ(100 + c.record, descriptor.width);

    // The guard sits directly behind the extended descriptor. A copy one word too long would put
    // the record's HgarbL, 77, there and so change it.
    struct {
      ZtModeDescriptorEx ex;
      uint32_t guard;
    } out{};
    out.guard = kUntouched;
    ASSERT_EQ(KV_OK, com_GetModeDescriptorEx(nullptr, camera(), c.mode, &out.ex));
    EXPECT_EQ(0, std::memcmp(&out.ex, &Record(c.record), kZtModeDescriptorExSize));
    EXPECT_EQ(300 + c.record, out.ex.layout[12]);  // Vorigin
    EXPECT_EQ(kUntouched, out.guard);

    uint32_t skip_x = 0, skip_y = 0, skipped = 9;
    ASSERT_EQ(KV_OK, com_GetModeSkipping(nullptr, camera(), c.mode, &skip_x, &skip_y, &skipped));
    // Rows 1, 2 and 5 have non-zero factors in both directions, so the factors come back as stored
    // and show that skipping picks its record by the same bank rule as the descriptors.
    EXPECT_EQ(10 + c.record, skip_x);
    EXPECT_EQ(20 + c.record, skip_y);
  }
}

TEST_F(ComModeDescriptor, RefusesModesAndRecordsOutsideTheTableWithoutReading) {
  struct Case {
    const char* name;
    uint32_t mode_count;
    uint32_t mode;
    bool second_bank;
    int32_t expected;
  };
  // Two limits apply, the mode count and the 64 rows of the table. A second-bank row is mode +
  // count, so with mode 30 a count of 34 gives row 64, the first absent one, and a count of 33
  // gives row 63, the last. With the switch off the same mode reads row 30 and the sum does not
  // matter.
  const Case cases[] = {
      {"mode equal to ModeCnt", 4, 4, false, KV_INVALID_ARG},
      {"mode far past ModeCnt", 4, 0xFFFFFFFFu, false, KV_INVALID_ARG},
      {"second-bank record 30 + 40 past the table", 40, 30, true, KV_INVALID_ARG},
      {"second-bank record 30 + 34 at the table's end", 34, 30, true, KV_INVALID_ARG},
      {"second-bank record 30 + 33 the table's last", 33, 30, true, KV_OK},
      {"same mode with the switch off", 40, 30, false, KV_OK},
      {"ModeCnt past the table: row 64 is absent", 70, 64, false, KV_INVALID_ARG},
      {"ModeCnt past the table: row 63 is there", 70, 63, false, KV_OK},
  };
  // The flag goes on row 30 alone, because that is the mode whose second-bank row the cases push
  // over the end of the table.
  Record(30).dwRDO = kZtRdoHasSecondBank;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetModeCount(c.mode_count);
    SetSecondBank(c.second_bank);
    ZtModeDescriptor descriptor;
    // Filling the outputs with 0xA5 makes a write by a refused call visible, since the fields
    // checked below must still read as kUntouched.
    std::memset(&descriptor, 0xA5, sizeof(descriptor));
    EXPECT_EQ(c.expected, com_GetModeDescriptor(nullptr, camera(), c.mode, &descriptor));
    ZtModeDescriptorEx ex;
    std::memset(&ex, 0xA5, sizeof(ex));
    EXPECT_EQ(c.expected, com_GetModeDescriptorEx(nullptr, camera(), c.mode, &ex));
    uint32_t skip_x = kUntouched, skip_y = kUntouched, skipped = kUntouched;
    EXPECT_EQ(c.expected,
              com_GetModeSkipping(nullptr, camera(), c.mode, &skip_x, &skip_y, &skipped));
    if (c.expected != KV_OK) {
      EXPECT_EQ(kUntouched, descriptor.width);
      EXPECT_EQ(kUntouched, ex.base.width);
      EXPECT_EQ(kUntouched, skip_x);
      EXPECT_EQ(kUntouched, skipped);
    }
  }
}

// One argument is missing in each call, so the returned code shows which check answered:
// KV_ERRORCAMCONTEXT for the context, KV_INVALID_ARG for an output. The null first argument is not
// an error here, as the successful calls in the other tests pass it too.
TEST_F(ComModeDescriptor, MissingContextOrOutputIsRefused) {
  ZtModeDescriptor descriptor{};
  ZtModeDescriptorEx ex{};
  uint32_t x = 0, y = 0, s = 0;
  EXPECT_EQ(KV_ERRORCAMCONTEXT, com_GetModeDescriptor(nullptr, nullptr, 0, &descriptor));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, com_GetModeDescriptorEx(nullptr, nullptr, 0, &ex));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, com_GetCurrentModeDescriptorEx(nullptr, nullptr, &ex));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, com_GetModeSkipping(nullptr, nullptr, 0, &x, &y, &s));
  EXPECT_EQ(KV_INVALID_ARG, com_GetModeDescriptor(nullptr, camera(), 0, nullptr));
  EXPECT_EQ(KV_INVALID_ARG, com_GetModeDescriptorEx(nullptr, camera(), 0, nullptr));
  EXPECT_EQ(KV_INVALID_ARG, com_GetCurrentModeDescriptorEx(nullptr, camera(), nullptr));
  EXPECT_EQ(KV_INVALID_ARG, com_GetModeSkipping(nullptr, camera(), 0, nullptr, &y, &s));
  EXPECT_EQ(KV_INVALID_ARG, com_GetModeSkipping(nullptr, camera(), 0, &x, nullptr, &s));
}

TEST_F(ComModeDescriptor, SkippingFactorsAndTheRowSkippedFlag) {
  struct Case {
    int32_t skip_x, skip_y, bin_y;
    uint32_t x, y, skipped;
  };
  // The flag follows the stored row skip and not the factors handed back: a stored skip of 3 with
  // binning 1 reports skipped even when a zero column skip turns both factors into 1. Expected
  // values agree with dwSkpY greater than dwBinY: 3 > 1 gives 1, while 2 > 2 and 0 > 2 give 0.
  const Case cases[] = {
      {0, 3, 1, 1, 1, 1},  // a zero factor makes both 1; rows still count as skipped
      {2, 0, 1, 1, 1, 0},
      {0, 0, 2, 1, 1, 0},
      {2, 3, 1, 2, 3, 1},
      {2, 2, 2, 2, 2, 0},  // the skip equals the binning: not skipped
      {4, 1, 1, 4, 1, 0},  // only the row skip decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.skip_x) + "," + std::to_string(c.skip_y) + " bin " +
                 std::to_string(c.bin_y));
    Record(2).dwSkpX = c.skip_x;
    Record(2).dwSkpY = c.skip_y;
    Record(2).dwBinY = c.bin_y;
    // 99 is no expected result, so an output the handler failed to write shows up as a mismatch.
    uint32_t x = 99, y = 99, skipped = 99;
    ASSERT_EQ(KV_OK, com_GetModeSkipping(nullptr, camera(), 2, &x, &y, &skipped));
    EXPECT_EQ(c.x, x);
    EXPECT_EQ(c.y, y);
    EXPECT_EQ(c.skipped, skipped);
    // The zt API lets the flag be left out.
    x = y = 99;
    // Leaving out the flag must not stop the factors from being written, which is why they are
    // reset to 99 first.
    ASSERT_EQ(KV_OK, com_GetModeSkipping(nullptr, camera(), 2, &x, &y, nullptr));
    EXPECT_EQ(c.x, x);
  }
}

// ---- current extended descriptor ---------------------------------------------------

TEST_F(ComModeDescriptor, CurrentDescriptorTurnsTheBayerPhaseToTheMirrorFlags) {
  // Flag A mirrors left-right, B top-bottom: RGGB (1) under A is 6, under B
  // 5, under both BGGR (4); each flip is undone by flipping again.
  struct Case {
    // Flag a is written to HorizontalFlip and b to VerticalFlip below.
    bool a, b;
    int32_t from, to;
  };
  // The rows with both flags are the two single flips one after the other: code 1 becomes 6 under
  // A, and 6 becomes 4 under B, which is the expected 1 to 4. The order of the flips does not
  // matter, as 1 to 5 to 4 ends at the same code.
  const Case cases[] = {
      {false, false, 1, 1}, {false, false, 4, 4}, {false, false, 5, 5}, {false, false, 6, 6},
      {true, false, 1, 6},  {true, false, 4, 5},  {true, false, 5, 4},  {true, false, 6, 1},
      {false, true, 1, 5},  {false, true, 4, 6},  {false, true, 5, 1},  {false, true, 6, 4},
      {true, true, 1, 4},   {true, true, 4, 1},   {true, true, 5, 6},   {true, true, 6, 5},
      // Codes without a mirrored form stay.
      {true, true, 2, 2},   {true, false, 2, 2},  {false, true, 2, 2},  {true, true, 0, 0},
      {true, false, 3, 3},
  };
  // With no current frame in the zeroed context the handler answers from the selected mode's
  // record, here row 3.
  SetCurrentMode(3);
  for (const Case& c : cases) {
    SCOPED_TRACE("A " + std::to_string(c.a) + " B " + std::to_string(c.b) + " code " +
                 std::to_string(c.from));
    Record(3).ztMosaic = c.from;
    *ztctx::HorizontalFlip(camera()) = c.a ? 1 : 0;
    *ztctx::VerticalFlip(camera()) = c.b ? 7 : 0;  // any non-zero value sets a flag
    ZtModeDescriptorEx ex{};
    ASSERT_EQ(KV_OK, com_GetCurrentModeDescriptorEx(nullptr, camera(), &ex));
    EXPECT_EQ(static_cast<uint32_t>(c.to), ex.base.color_filter);
    // The turned code belongs to the caller's copy. If it were stored back, each further call
    // would flip the phase again and the answers would alternate.
    EXPECT_EQ(c.from, Record(3).ztMosaic);  // the record itself is not changed
    // Everything else is the current mode's extended descriptor.
    ex.base.color_filter = static_cast<uint32_t>(c.from);
    // With the filter code put back, a plain byte comparison covers all the remaining fields at
    // once.
    EXPECT_EQ(0, std::memcmp(&ex, &Record(3), kZtModeDescriptorExSize));
  }
}

TEST_F(ComModeDescriptor, CurrentDescriptorBeforeTheFirstModeIsRecordZero) {
  // 0xFFFFFFFF and 64 both lie outside the 64 rows; 64 is the first index past the end. Each falls
  // back to row 0, whose width is 100, and the call still succeeds, unlike com_GetModeDescriptor
  // with a mode out of range.
  for (uint32_t mode : {0xFFFFFFFFu, 64u}) {
    SetCurrentMode(mode);
    ZtModeDescriptorEx ex{};
    ASSERT_EQ(KV_OK, com_GetCurrentModeDescriptorEx(nullptr, camera(), &ex));
    EXPECT_EQ(100u, ex.base.width);
  }
}

TEST_F(ComModeDescriptor, CurrentDescriptorWithAFrameBufferIsTheFieldsModeUnchanged) {
  SetCurrentMode(3);
  Record(3).ztMosaic = 1;
  *ztctx::HorizontalFlip(camera()) = 1;
  *ztctx::VerticalFlip(camera()) = 1;
  ZtAcquisitionState* acquisition = ztAcquisitionStateOf(camera());
  // The copy kept in the current field gets a width of 4242 that no table row has, so the answer
  // can be traced to the field and not to row 2 or to the selected mode 3.
  ZtModeRecord& kept = acquisition->current_field.descriptor.row;
  kept = Record(2);
  kept.ztMosaic = 1;
  kept.dwCx = 4242;
  ZtFrameRecord frame{};
  // A non-null frame pointer is what switches the handler from the selected mode to the field's
  // own descriptor. The frame is a local, so the pointer is cleared again before the test ends.
  acquisition->current_frame = &frame;
  ZtModeDescriptorEx ex{};
  ASSERT_EQ(KV_OK, com_GetCurrentModeDescriptorEx(nullptr, camera(), &ex));
  EXPECT_EQ(0, std::memcmp(&ex, &kept, kZtModeDescriptorExSize));
  // Both flips are on, so an adjustment would have turned code 1 into 4.
  EXPECT_EQ(1u, ex.base.color_filter);  // no mirror adjustment
  EXPECT_EQ(4242u, ex.base.width);
  acquisition->current_frame = nullptr;
}

// ---- gain information ------------------------------------------------------------

class ComGainInfo : public ComCamera {};

TEST_F(ComGainInfo, RangeAroundTheSelectedGainAndItsPosition) {
  // With g the selected Gain entry, the outputs are MinGain - g, MaxGain - g and g * 1024 /
  // (MaxGain - MinGain) cut to an integer. For g = 8 in the range -4 to 36 that is -12, 28 and
  // 8192 / 40 = 204. An empty range gives position 0 instead of a division by zero.
  struct Case {
    const char* name;
    double min_gain, max_gain;
    uint32_t current_mode, gain_index;
    float min, max;
    uint32_t value;
  };
  // Record 0 has Gain 2, 3, 4, 5; record 6 has 6, 7, 8, 9.
  const Case cases[] = {
      {"mode 6 entry 0", 0.0, 20.0, 6, 0, -6.0f, 14.0f, 6 * 1024 / 20},
      {"mode 6 entry 2", -4.0, 36.0, 6, 2, -12.0f, 28.0f, 8 * 1024 / 40},
      {"empty range", 10.0, 10.0, 6, 1, 3.0f, 3.0f, 0},
      {"before the first mode: record 0", 0.0, 16.0, 0xFFFFFFFFu, 1, -3.0f, 13.0f, 3 * 1024 / 16},
      {"current mode outside the table: record 0", 0.0, 16.0, 70, 0, -2.0f, 14.0f, 2 * 1024 / 16},
      {"gain index past the entries: the last", 0.0, 32.0, 6, 9, -9.0f, 23.0f, 9 * 1024 / 32},
  };
  // Gains 2 to 5 and 6 to 9 do not overlap, so a result names both its record and its entry. The
  // mode count is left at 0, yet mode 6 still reads row 6: this lookup is bounded by the table and
  // not by the count.
  for (int i = 0; i < 4; ++i) {
    Record(0).Gain[i] = 2.0 + i;
    Record(6).Gain[i] = 6.0 + i;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    comStateOf(camera())->MinGain = c.min_gain;
    comStateOf(camera())->MaxGain = c.max_gain;
    SetCurrentMode(c.current_mode);
    *ztctx::gain_index(camera()) = c.gain_index;
    float min = 99, max = 99;
    uint32_t steps = 0, value = 99;
    ASSERT_EQ(KV_OK, com_GetGainInfo(nullptr, camera(), &min, &max, &steps, &value));
    EXPECT_FLOAT_EQ(c.min, min);
    EXPECT_FLOAT_EQ(c.max, max);
    EXPECT_EQ(1024u, steps);
    EXPECT_EQ(c.value, value);
  }
}

TEST_F(ComGainInfo, MissingContextOrOutputIsRefused) {
  float min = 0, max = 0;
  uint32_t steps = 0, value = 0;
  EXPECT_EQ(KV_ERRORCAMCONTEXT, com_GetGainInfo(nullptr, nullptr, &min, &max, &steps, &value));
  EXPECT_EQ(KV_INVALID_ARG, com_GetGainInfo(nullptr, camera(), nullptr, &max, &steps, &value));
  EXPECT_EQ(KV_INVALID_ARG, com_GetGainInfo(nullptr, camera(), &min, nullptr, &steps, &value));
  EXPECT_EQ(KV_INVALID_ARG, com_GetGainInfo(nullptr, camera(), &min, &max, nullptr, &value));
  EXPECT_EQ(KV_INVALID_ARG, com_GetGainInfo(nullptr, camera(), &min, &max, &steps, nullptr));
}

// ---- field information --------------------------------------------------------------

class ComFieldInfo : public ComCamera {
 protected:
  void SetUp() override {
    ComCamera::SetUp();
    // Ten modes make row 13 the second-bank record of mode 13 - 10 = 3, which is the number the
    // caller must be told.
    SetModeCount(10);
    *ztctx::gain_index(camera()) = 1;
    ZtFieldRecord& field = ztAcquisitionStateOf(camera())->current_field;
    field.field_counter = 1234;
    field.descriptor.mode_index = 13;  // the second-bank record of mode 3
    Record(13).dwRDO = kZtRdoSecondBank;
    // The order counts: the row is copied after its second-bank flag is set, so the copy carries
    // the flag, and Gain[1] is changed after the copy, which would otherwise overwrite it.
    field.descriptor.row = Record(13);
    // Gain index 1 selects this entry, so the reported gain is 10.0 - 2.5 = 7.5.
    field.descriptor.row.Gain[1] = 2.5;
    field.descriptor.gain_db = 10.0;
    field.descriptor.offset_x = 16;
    field.descriptor.offset_y = 8;
    field.descriptor.width = 640;
    field.descriptor.height = 480;
    field.descriptor.exposure_us = 5000;
    field.change_flag = 1;
  }
  // Version and size are inputs that the handler reads from the structure, so they are set after
  // the fill. Everything else keeps the 0xA5 pattern until the handler writes it.
  static ZtFieldInfo Untouched(uint16_t version, uint16_t size) {
    ZtFieldInfo info;
    std::memset(&info, 0xA5, sizeof(info));
    info.version = version;
    info.size = size;
    return info;
  }
};

TEST_F(ComFieldInfo, WritesOnlyWhatTheVersionAndSizeAdmit) {
  struct Case {
    uint16_t version, size;
    bool mode, window, exposure_gain, change;
  };
  // A block is written when the version knows it and the size reaches its end: the mode from
  // version 1 and 12 bytes, the window from 2 and 20, exposure and gain from 3 and 28, the change
  // flag from 4 and 32. Sizes one byte short, such as 19 or 27, drop the block, and version 1 with
  // 32 bytes still gets the mode alone.
  const Case cases[] = {
      {0, 32, false, false, false, false}, {1, 11, false, false, false, false},
      {1, 12, true, false, false, false},  {2, 16, true, false, false, false},
      {2, 19, true, false, false, false},  {2, 20, true, true, false, false},
      {3, 27, true, true, false, false},
      {3, 28, true, true, true, false},    {4, 31, true, true, true, false},
      {4, 32, true, true, true, true},     {9, 64, true, true, true, true},
      {1, 32, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " size " + std::to_string(c.size));
    ZtFieldInfo info = Untouched(c.version, c.size);
    ASSERT_EQ(KV_OK, com_GetFieldInfo(nullptr, camera(), &info));
    EXPECT_EQ(c.version, info.version);
    EXPECT_EQ(c.size, info.size);
    // The counter is expected in every case, even for version 0.
    EXPECT_EQ(1234u, info.field_counter);
    const ZtFieldInfo blank = Untouched(0, 0);
    EXPECT_EQ(c.mode ? 3u : blank.mode, info.mode);
    EXPECT_EQ(c.window ? 16 : blank.offset_x, info.offset_x);
    EXPECT_EQ(c.window ? 8 : blank.offset_y, info.offset_y);
    EXPECT_EQ(c.window ? 640 : blank.width, info.width);
    EXPECT_EQ(c.window ? 480 : blank.height, info.height);
    EXPECT_EQ(c.exposure_gain ? 5000u : blank.exposure, info.exposure);
    if (c.exposure_gain) {
      EXPECT_FLOAT_EQ(7.5f, info.gain);  // the field's gain minus the selected Gain entry
    } else {
      // Bytes are compared because EXPECT_FLOAT_EQ accepts values a few units in the last place
      // apart, while here not one bit may have changed.
      EXPECT_EQ(0, std::memcmp(&blank.gain, &info.gain, sizeof(float)));
    }
    EXPECT_EQ(c.change ? 1u : blank.change_flag, info.change_flag);
  }
}

TEST_F(ComFieldInfo, FirstBankModeIndexIsReportedAsItIs) {
  ZtFieldRecord& field = ztAcquisitionStateOf(camera())->current_field;
  field.descriptor.mode_index = 7;
  // The row from SetUp carries the second-bank flag, so it is replaced along with the index.
  // Otherwise index and flags would contradict each other.
  field.descriptor.row = Record(7);
  ZtFieldInfo info = Untouched(1, 12);
  ASSERT_EQ(KV_OK, com_GetFieldInfo(nullptr, camera(), &info));
  EXPECT_EQ(7u, info.mode);
  EXPECT_EQ(KV_INVALID_ARG, com_GetFieldInfo(nullptr, camera(), nullptr));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, com_GetFieldInfo(nullptr, nullptr, &info));
}

// ---- raw-data unpacking ------------------------------------------------------------

// Packs pixels of `bits` bits as the camera sends them: groups of 16, the
// high eight bits of pixel k in byte k, then the remaining low bits of the
// 16 pixels one after another as a little-endian bit stream (pixel 0 in the
// lowest bits of byte 16).
std::vector<uint8_t> Pack(const std::vector<uint16_t>& pixels, uint32_t bits) {
  const uint32_t low_bits = bits - 8;
  // Sixteen pixels with low_bits bits each fill 16 * low_bits / 8 = 2 * low_bits bytes, so a group
  // takes 20, 24 or 28 bytes for 10, 12 or 14 bits.
  const size_t group_bytes = 16 + 2 * low_bits;
  // The number of pixels must be a multiple of 16. The division drops a partial group, and its
  // pixels would then be written past the vector.
  std::vector<uint8_t> out(pixels.size() / 16 * group_bytes, 0);
  for (size_t p = 0; p < pixels.size(); ++p) {
    uint8_t* group = out.data() + p / 16 * group_bytes;
    const uint32_t k = p % 16;
    group[k] = static_cast<uint8_t>(pixels[p] >> low_bits);
    for (uint32_t b = 0; b < low_bits; ++b) {
      // For 10 bits, bit 0 of pixel 5 is stream bit 5 * 2 = 10, which is bit 2 of byte 17. With 14
      // bits a pixel can straddle two bytes: pixel 1 takes stream bits 6 to 11, in bytes 16 and
      // 17.
      const uint32_t stream_bit = k * low_bits + b;
      if ((pixels[p] >> b) & 1) group[16 + stream_bit / 8] |= uint8_t(1u << (stream_bit % 8));
    }
  }
  return out;
}

std::vector<uint16_t> RandomPixels(size_t count, uint32_t bits, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> pixels(count);
  // The mask keeps values within the format, for example 0x3FF for 10 bits. The fixed seed repeats
  // the same pixels on each run, so a failure can be reproduced.
  for (uint16_t& p : pixels) p = static_cast<uint16_t>(rng() & ((1u << bits) - 1));
  return pixels;
}

class ComUnpack : public ComCamera {
 protected:
  // A non-za field of width x height pixels over data, unpacked into the
  // first width * height entries of `out` (which has guard entries after).
  ZtFieldRecord Field(uint32_t format, uint32_t width, uint32_t height, const uint8_t* data,
                      uint32_t data_bytes, std::vector<uint16_t>& out) {
    ZtFieldRecord field;
    std::memset(&field, 0, sizeof(field));
    // For 10 bits this gives 0x123A, so each unpacking test also checks that the upper bits of the
    // format are ignored.
    field.format = 0x1230 | format;  // only the low four bits name the packing
    field.image_width = width;
    field.image_height = height;
    field.data = data;
    field.data_bytes = data_bytes;
    // The field points straight into the vector, so `out` must not grow or be reassigned to a new
    // buffer between this call and the unpacking.
    field.unpacked = out.data();
    return field;
  }
};

TEST_F(ComUnpack, TenBitGroupExample) {
  std::vector<uint8_t> data(16, 0x01);
  // 0xE4 is 11 10 01 00 in binary, so from its lowest bits up pixels 0 to 3 get the low parts 0,
  // 1, 2 and 3. Each high byte of 1 adds 1 << 2 = 4, which gives 4, 5, 6, 7 and then 4 for the
  // other twelve.
  data.insert(data.end(), {0xE4, 0x00, 0x00, 0x00});
  std::vector<uint16_t> out(16 + 4, kGuard);
  ZtFieldRecord field = Field(10, 4, 4, data.data(), 0, out);
  ASSERT_EQ(KV_OK, com_UnpackRawData(camera(), &field));
  const std::vector<uint16_t> expected = {4, 5, 6, 7, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                          kGuard, kGuard, kGuard, kGuard};
  EXPECT_EQ(expected, out);
}

TEST_F(ComUnpack, PackedFieldsComeBackExactlyAndNothingPastTheDestination) {
  // Destinations of whole groups and of a last partial group (35 x 3 = 105
  // pixels: six groups and 9 pixels); the data holds whole groups.
  struct Shape {
    uint32_t width, height;
  };
  for (uint32_t bits : {10u, 12u, 14u}) {
    for (Shape shape : {Shape{64, 4}, Shape{35, 3}, Shape{5, 1}}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(shape.width) + " x " +
                   std::to_string(shape.height));
      const size_t count = size_t{shape.width} * shape.height;
      // Rounds up to whole groups: 105 pixels need 7 groups, or 112 packed pixels, of which the
      // last 7 must not reach the destination.
      const size_t groups = (count + 15) / 16;
      const std::vector<uint16_t> pixels = RandomPixels(groups * 16, bits, bits * 1000 + count);
      const std::vector<uint8_t> data = Pack(pixels, bits);
      std::vector<uint16_t> out(count + 32, kGuard);
      // data_bytes 0: the bytes the destination needs; then the exact size.
      for (uint32_t data_bytes : {0u, static_cast<uint32_t>(data.size())}) {
        // Without the refill the second pass could succeed on the pixels left by the first.
        std::fill(out.begin(), out.end(), kGuard);
        ZtFieldRecord field = Field(bits, shape.width, shape.height, data.data(), data_bytes, out);
        ASSERT_EQ(KV_OK, com_UnpackRawData(camera(), &field));
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(pixels[i], out[i]) << "pixel " << i;
        for (size_t i = count; i < out.size(); ++i) ASSERT_EQ(kGuard, out[i]) << "guard " << i;
      }
    }
  }
}

TEST_F(ComUnpack, ShortDataWritesOnlyPixelsWhoseBytesArrived) {
  // Two whole groups and `tail` bytes of the third arrive for a destination
  // of three groups; pixel k of the third group needs byte k and the bytes
  // holding its low bits.
  struct Case {
    uint32_t bits, tail;
  };
  const Case cases[] = {{10, 0},  {10, 16}, {10, 17}, {10, 19}, {12, 18}, {12, 20},
                        {12, 23}, {14, 16}, {14, 21}, {14, 27}, {12, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.tail) + " tail bytes");
    const std::vector<uint16_t> pixels = RandomPixels(48, c.bits, 77 + c.tail);
    const std::vector<uint8_t> packed = Pack(pixels, c.bits);
    const uint32_t group_bytes = 16 + 2 * (c.bits - 8);
    // In the case of 10 bits and 17 tail bytes this is 2 * 20 + 17 = 57 bytes, where a complete
    // field would have 60.
    const uint32_t received = 2 * group_bytes + c.tail;
    // Exactly the received bytes on the heap: a read past them trips ASan.
    auto data = std::make_unique<uint8_t[]>(received);
    std::memcpy(data.get(), packed.data(), received);
    std::vector<uint16_t> out(48, kGuard);
    ZtFieldRecord field = Field(c.bits, 16, 3, data.get(), received, out);
    ASSERT_EQ(KV_OK, com_UnpackRawData(camera(), &field));
    for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(pixels[i], out[i]) << "pixel " << i;
    const uint32_t low_bits = c.bits - 8;
    for (uint32_t k = 0; k < 16; ++k) {
      // The byte with the pixel's highest low bit arrives last, so it decides alone. For 10 bits
      // and 17 tail bytes, pixels 0 to 3 end in byte 16 and are written, while pixel 4 ends in
      // byte 17 and is not. With 14 bits and 21 tail bytes, pixels 0 to 5 are written. A tail of
      // 16 or less yields none, since it holds no low bits.
      const uint32_t last_byte = 16 + (k * low_bits + low_bits - 1) / 8;
      const uint16_t expected = last_byte < c.tail ? pixels[32 + k] : kGuard;
      EXPECT_EQ(expected, out[32 + k]) << "pixel " << 32 + k;
    }
  }
}

TEST_F(ComUnpack, EightBitAndUnknownCodes) {
  const std::vector<uint8_t> data = {0, 1, 0x7F, 0x80, 0xFF, 9, 8, 7, 6, 5};
  std::vector<uint16_t> out(12, kGuard);
  // Eight-bit data has no groups: each byte is one pixel, widened without scaling. A data size of
  // 0 stands for the 8 bytes that 4 x 2 pixels need, so the last two source bytes are not used.
  ZtFieldRecord field = Field(8, 4, 2, data.data(), 0, out);
  ASSERT_EQ(KV_OK, com_UnpackRawData(camera(), &field));
  EXPECT_EQ((std::vector<uint16_t>{0, 1, 0x7F, 0x80, 0xFF, 9, 8, 7, kGuard, kGuard, kGuard,
                                   kGuard}),
            out);
  // Fewer bytes received than pixels.
  std::fill(out.begin(), out.end(), kGuard);
  field = Field(8, 4, 2, data.data(), 3, out);
  ASSERT_EQ(KV_OK, com_UnpackRawData(camera(), &field));
  EXPECT_EQ((std::vector<uint16_t>{0, 1, 0x7F, kGuard, kGuard}),
            std::vector<uint16_t>(out.begin(), out.begin() + 5));
  // A format code without an unpacking succeeds and leaves the destination as it was, so KV_OK
  // alone does not mean that pixels were written.
  for (uint32_t code : {0u, 9u, 11u, 13u, 15u}) {
    SCOPED_TRACE("code " + std::to_string(code));
    std::fill(out.begin(), out.end(), kGuard);
    field = Field(code, 4, 2, data.data(), 0, out);
    ASSERT_EQ(KV_OK, com_UnpackRawData(camera(), &field));
    EXPECT_EQ(std::vector<uint16_t>(12, kGuard), out);
  }
}

TEST_F(ComUnpack, DestinationSizeOfTheFamilies) {
  struct Case {
    const char* name;
    uint32_t family;
    uint32_t width, height;  // image (others) or sensor window (za)
    int32_t skip_y;
    int32_t rdo;
    size_t pixels;
  };
  // For family 2 each side is 2 * ceil(side / (2 * skip)), so an odd 7 x 3 window at skip 1
  // becomes 8 x 4 = 32. The row skip shrinks the columns too, as dwSkpX stays 0 here. Family 1
  // ignores the skip and takes 8 x 3 = 24, and family 5 with the 8-bit flag halves that to 12.
  const Case cases[] = {
      // 2 x ceil(10 / 4) = 6 columns, 2 x ceil(6 / 4) = 4 rows.
      {"za, row skip 2", 2, 10, 6, 2, 0, 24},
      {"za, row skip 0 counts as 1", 2, 10, 6, 0, 0, 60},
      {"za, row skip 1, odd window", 2, 7, 3, 1, 0, 32},
      {"zf image", 1, 8, 3, 4, 0, 24},
      {"zk image of 8-bit data", 5, 8, 3, 0, kZtRdo8Bit, 12},
  };
  // The source has 200 bytes, more than any destination here needs, so the destination size is
  // what ends the writing. The uniform value lets the pixels be counted as a run of 0x42.
  const std::vector<uint8_t> data(200, 0x42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    camera()->model_family = c.family;
    std::vector<uint16_t> out(100, kGuard);
    ZtFieldRecord field = Field(8, 0, 0, data.data(), static_cast<uint32_t>(data.size()), out);
    if (c.family == 2) {
      field.sensor_width = c.width;
      field.sensor_height = c.height;
      // A za field sized from its image would have a million pixels, far more than the source
      // bytes and the buffer, so using the wrong pair of fields cannot pass unnoticed.
      field.image_width = 1000;  // not the za destination
      field.image_height = 1000;
    } else {
      field.image_width = c.width;
      field.image_height = c.height;
    }
    field.descriptor.row.dwSkpY = c.skip_y;
    field.descriptor.row.dwRDO = c.rdo;
    ASSERT_EQ(KV_OK, com_UnpackRawData(camera(), &field));
    size_t written = 0;
    while (written < out.size() && out[written] == 0x42) ++written;
    EXPECT_EQ(c.pixels, written);
    for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(kGuard, out[i]);
  }
}

TEST_F(ComUnpack, MissingBuffersAreRefused) {
  const uint8_t data[20] = {};
  std::vector<uint16_t> out(16, kGuard);
  ZtFieldRecord field = Field(10, 4, 4, nullptr, 0, out);
  EXPECT_EQ(KV_INVALID_ARG, com_UnpackRawData(camera(), &field));
  field = Field(10, 4, 4, data, 0, out);
  field.unpacked = nullptr;
  EXPECT_EQ(KV_INVALID_ARG, com_UnpackRawData(camera(), &field));
  EXPECT_EQ(KV_INVALID_ARG, com_UnpackRawData(camera(), nullptr));
  field = Field(10, 4, 4, data, 0, out);
  EXPECT_EQ(KV_ERRORCAMCONTEXT, com_UnpackRawData(nullptr, &field));
  // None of the refused calls, the one without a context included, may have written a pixel.
  EXPECT_EQ(std::vector<uint16_t>(16, kGuard), out);
}

// ---- tap reordering ----------------------------------------------------------------

TEST(ComReorderTaps, OneLineOfFourTaps) {
  // Two groups (b = 16), a = 16: the first and third taps run forward from 0
  // and from a / 4, the fourth and second backward from b / 4 - 1 and
  // a / 4 + b / 4 - 1.
  const uint16_t in[8] = {10, 11, 12, 13, 20, 21, 22, 23};
  std::vector<uint16_t> out(10, kGuard);
  com_ReorderTapsLine(out.data(), in, 16, 16);
  EXPECT_EQ((std::vector<uint16_t>{10, 20, 23, 13, 12, 22, 21, 11, kGuard, kGuard}), out);
  // No groups for b below 8 (b is signed).
  std::vector<uint16_t> untouched(10, kGuard);
  // 7 / 8 gives zero groups. The negative width must not be read as unsigned, where it would
  // become a huge number of groups.
  com_ReorderTapsLine(untouched.data(), in, 16, 7);
  com_ReorderTapsLine(untouched.data(), in, 16, -16);
  EXPECT_EQ(std::vector<uint16_t>(10, kGuard), untouched);
}

TEST(ComReorderTaps, TwoLinesOfEightTaps) {
  uint16_t in[16];
  for (uint16_t i = 0; i < 16; ++i) in[i] = static_cast<uint16_t>(100 + i);
  std::vector<uint16_t> out(9, kGuard), out2(9, kGuard);
  // Each group of eight feeds both lines: taps 0, 5, 4 and 1 go to the first, and 2, 7, 6 and 3 to
  // the second. Within a line the pattern is that of the four-tap case, so 100, 108 run up from 0
  // and 105, 113 run down from 3.
  com_ReorderTapsLinePair(out.data(), out2.data(), in, 16, 32);
  EXPECT_EQ((std::vector<uint16_t>{100, 108, 113, 105, 104, 112, 109, 101, kGuard}), out);
  EXPECT_EQ((std::vector<uint16_t>{102, 110, 115, 107, 106, 114, 111, 103, kGuard}), out2);
}

// ---- time --------------------------------------------------------------------------

TEST(ComTime, CameraTimeWordToSeconds) {
  // Once the low three bytes are swapped, seconds start at bit 17 of t and bits 4 to 16 count
  // ticks of 125 us. For t = 0x000A0640 that is 5 seconds and 0x64 = 100 ticks. The tick field can
  // exceed one second: 8191 ticks are 1.023875 s and are added as they are.
  struct Case {
    uint32_t word;
    double seconds;
  };
  // The word's low three bytes come reversed: 0x0040060A is t = 0x000A0640,
  // 5 seconds and 100 ticks of 125 us.
  const Case cases[] = {
      {0x00000000u, 0.0},
      {0x0040060Au, 5.0125},
      {0x004F060Au, 5.0125},    // bits 0 to 3 of t are not time
      {0x0140060Au, 133.0125},  // the top byte stays on top: 0x85 seconds
      {0x00F0FF01u, 0.0 + 8191 * 0.000125},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(c.seconds, com_TimestampToSeconds(c.word)) << std::hex << c.word;
  }
}

TEST(ComTime, WallClockInWholeMilliseconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const double seconds = com_NowSeconds();
  // The two clock readings are taken one after the other and tv_sec drops the fraction, so they
  // agree only within a tolerance.
  EXPECT_NEAR(static_cast<double>(now.tv_sec), seconds, 2.0);
  const double ms = seconds * 1000.0;
  // Present-day seconds in a double are spaced about 2.4e-7 apart, which becomes some 2.4e-4 after
  // the multiplication. The tolerance of 1e-3 covers that and still rejects a reading with finer
  // parts of a millisecond.
  EXPECT_NEAR(std::round(ms), ms, 1e-3);
  const double elapsed = com_ElapsedSeconds(seconds - 2.5);
  // The start is put 2.5 s into the past, so no sleep is needed. The upper limit leaves a second
  // for a slow machine.
  EXPECT_GE(elapsed, 2.5);
  EXPECT_LT(elapsed, 3.5);
}

// ---- mode-request queue --------------------------------------------------------------

class ComModeRequestQueue : public ComCamera {
 protected:
  // Mirrors the first two pointers of a queue node, next before previous. The tests follow the
  // links through this view, so it must match the order that com_AppendModeRequest uses.
  struct Links {
    void* next;
    void* previous;
  };
  // Gives the address of the head pointer, because appending to an empty queue and removing the
  // first node both have to change it.
  void** Head() { return ztctx::pending_modes_head(camera()); }
  int32_t Count() { return *ztctx::pending_mode_count(camera()); }
  static Links* L(void* node) { return static_cast<Links*>(node); }
};

TEST_F(ComModeRequestQueue, AppendsAtTheTailAndRemovesFromTheHead) {
  void* nodes[3];
  for (int i = 0; i < 3; ++i) {
    nodes[i] = com_AppendModeRequest(camera(), Head());
    ASSERT_NE(nullptr, nodes[i]);
    EXPECT_EQ(i + 1, Count());
    // Appending leaves the head at the oldest request, so requests are taken in the order they
    // were made.
    EXPECT_EQ(nodes[0], *Head());
    // Zero-filled past its links.
    const auto* bytes = static_cast<const uint8_t*>(nodes[i]);
    for (size_t b = sizeof(Links); b < kComModeRequestSize; ++b) ASSERT_EQ(0, bytes[b]);
  }
  // Circular in both directions: 0 -> 1 -> 2 -> 0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(nodes[(i + 1) % 3], L(nodes[i])->next);
    // In a ring of three, two steps forward is one step back: the previous node of 0 is node 2,
    // the tail.
    EXPECT_EQ(nodes[(i + 2) % 3], L(nodes[i])->previous);
  }
  // The return value is the new head and not the node taken out. The removed node's address is not
  // used again afterwards.
  EXPECT_EQ(nodes[1], com_RemoveModeRequest(camera(), Head()));
  EXPECT_EQ(nodes[1], *Head());
  EXPECT_EQ(2, Count());
  EXPECT_EQ(nodes[2], L(nodes[1])->next);
  EXPECT_EQ(nodes[2], L(nodes[1])->previous);
  EXPECT_EQ(nodes[1], L(nodes[2])->next);
  EXPECT_EQ(nodes[2], com_RemoveModeRequest(camera(), Head()));
  EXPECT_EQ(1, Count());
  // A single node links to itself in both directions, which is how the ring stays closed without
  // null links.
  EXPECT_EQ(nodes[2], L(nodes[2])->next);
  EXPECT_EQ(nodes[2], L(nodes[2])->previous);
  // The only node: the queue becomes empty.
  EXPECT_EQ(nullptr, com_RemoveModeRequest(camera(), Head()));
  EXPECT_EQ(nullptr, *Head());
  EXPECT_EQ(0, Count());
  // Removing from the empty queue keeps the count at 0.
  EXPECT_EQ(nullptr, com_RemoveModeRequest(camera(), Head()));
  EXPECT_EQ(0, Count());
}

TEST_F(ComModeRequestQueue, CountNeverDropsBelowZero) {
  ASSERT_NE(nullptr, com_AppendModeRequest(camera(), Head()));
  *ztctx::pending_mode_count(camera()) = 0;
  // The count was set to 0 with one node still queued. The node is removed all the same, and the
  // count stays at 0 instead of becoming -1.
  EXPECT_EQ(nullptr, com_RemoveModeRequest(camera(), Head()));
  EXPECT_EQ(nullptr, *Head());
  EXPECT_EQ(0, Count());
  EXPECT_EQ(nullptr, com_AppendModeRequest(nullptr, Head()));
  EXPECT_EQ(nullptr, com_RemoveModeRequest(nullptr, Head()));
}

// ---- processing scratch buffer ----------------------------------------------------------

class ComProcessBuffer : public ComCamera {};

TEST_F(ComProcessBuffer, AlignedReplacedAndFreed) {
  ComContextState* state = comStateOf(camera());
  // The sizes go down and then up, so a replacement has to work for a smaller and for a larger
  // request, and the recorded size must follow both ways.
  for (uint32_t size : {1000u, 37u, 4096u}) {
    ASSERT_EQ(KV_OK, com_AllocProcessBuffer(camera(), size));
    ASSERT_NE(nullptr, state->process_buffer);
    // The address must be a multiple of 32 even for a size such as 37 that is not one itself.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(state->process_buffer) % 32);
    EXPECT_EQ(size, state->process_buffer_size);
    std::memset(state->process_buffer, 0x5A, size);  // the whole size is usable
  }
  com_FreeProcessBuffer(camera());  // the earlier buffers were freed on replacement (LSan)
  EXPECT_EQ(nullptr, state->process_buffer);
  EXPECT_EQ(0u, state->process_buffer_size);
  EXPECT_EQ(KV_ERRORCAMCONTEXT, com_AllocProcessBuffer(nullptr, 64));
}

// ---- variant serial ----------------------------------------------------------------

class ComVariantSerial : public ComCamera {
 protected:
  // The installed list belongs to no context, so it would stay in force for later tests. gtest
  // runs TearDown even when an assertion ends the test early.
  void TearDown() override { com_SetVariantSerials(nullptr); }
};

TEST_F(ComVariantSerial, InstalledCodesSetTheFlagAndTheBuiltInListAnswersNo) {
  const uint32_t codes[] = {0x00100011u, 0x00010034u};
  const ComSerialCodeList list{codes, 2};
  com_SetVariantSerials(&list);
  ZtCameraIdentity* identity = ztCameraIdentityOf(camera());
  // Only the masked bits count: 0xFF512A34 & 0xF00FF is 0x00010034.
  camera()->context_id = 0xFF512A34u;
  EXPECT_EQ(1, com_IsVariantSerial(camera()));
  EXPECT_EQ(1u, identity->variant_serial);
  // 0x00512A35 masks to 0x00010035, one off the second code, so the answer is no and the flag set
  // by the previous call must be cleared.
  camera()->context_id = 0x00512A35u;
  EXPECT_EQ(0, com_IsVariantSerial(camera()));
  EXPECT_EQ(0u, identity->variant_serial);

  com_SetVariantSerials(nullptr);
  EXPECT_EQ(0u, com_BuiltInVariantSerials()->count);
  // The same masked code matched while the list was installed. With the empty built-in list it
  // must not, which shows that passing null removed the installed codes.
  camera()->context_id = 0x00010034u;
  // A flag left at 1 shows that the call writes the 0 as well and does not merely leave the field
  // alone when nothing matches.
  identity->variant_serial = 1;  // stale
  EXPECT_EQ(0, com_IsVariantSerial(camera()));
  EXPECT_EQ(0u, identity->variant_serial);
}

// ---- mode-set-complete wait ----------------------------------------------------------

class ComIsSetModeComplete : public ComCamera {
 protected:
  void SetUp() override {
    ComCamera::SetUp();
    // TRUE makes this a manual-reset event, so a successful wait does not clear it, and it starts
    // unsignalled. Tests must call ResetEvent themselves before they expect a time-out.
    camera()->event_63896 = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, camera()->event_63896);
  }
  void TearDown() override { CloseHandle(camera()->event_63896); }
};

TEST_F(ComIsSetModeComplete, SetEventCompletesAndTimeOutAfterAbout100Ms) {
  ASSERT_TRUE(SetEvent(camera()->event_63896));
  // The trace level is shared by the process, so it is saved here and put back before the first
  // expectation.
  const uint8_t level = GetTraceLevel();
  SetTraceLevel(KV_DL_TRACE);
  ::testing::internal::CaptureStderr();
  const int32_t complete = com_IsSetModeComplete(nullptr, camera());
  const std::string log = ::testing::internal::GetCapturedStderr();
  SetTraceLevel(level);
  EXPECT_EQ(1, complete);
  EXPECT_NE(std::string::npos, log.find("complete\r\n"));

  // The mutex handle is still null in this test, so the event alone decides: once it is reset, the
  // call must wait and then answer 0.
  ASSERT_TRUE(ResetEvent(camera()->event_63896));
  const DWORD start = GetTickCount();
  EXPECT_EQ(0, com_IsSetModeComplete(nullptr, camera()));
  const DWORD waited = GetTickCount() - start;
  // The lower limit stays under 100 ms because GetTickCount advances in coarse steps, and the wide
  // upper one tolerates a loaded machine. The unsigned difference holds even when the tick count
  // wraps.
  EXPECT_GE(waited, 90u);
  EXPECT_LT(waited, 2000u);
  EXPECT_EQ(KV_ERRORCAMCONTEXT, com_IsSetModeComplete(nullptr, nullptr));
}

// With the TG load lock in place the in-flight counter decides first: no
// queued mode is complete at once though nothing signalled the event (a
// family that applies its modes at once queues none); a queued mode waits
// for the event.
TEST_F(ComIsSetModeComplete, NothingInFlightIsCompleteWithoutTheEvent) {
  // A non-null mutex here is what brings the in-flight counter into the decision. The handle is
  // zero in the fixture, so this test creates its own.
  camera()->mutex_359504 = CreateMutex(nullptr, FALSE, nullptr);
  ASSERT_NE(nullptr, camera()->mutex_359504);
  ASSERT_TRUE(ResetEvent(camera()->event_63896));
  *ztctx::in_flight_counter(camera()) = 0;
  DWORD start = GetTickCount();
  EXPECT_EQ(1, com_IsSetModeComplete(nullptr, camera()));
  // 90 ms separates the two paths: an answer from the counter comes at once, while a wait that
  // times out takes about 100 ms.
  EXPECT_LT(GetTickCount() - start, 90u) << "no wait for an event nothing will signal";

  *ztctx::in_flight_counter(camera()) = 1;
  start = GetTickCount();
  EXPECT_EQ(0, com_IsSetModeComplete(nullptr, camera()));
  EXPECT_GE(GetTickCount() - start, 90u);
  ASSERT_TRUE(SetEvent(camera()->event_63896));
  // The counter still stands at 1, so this answer comes from the event: a signal completes the
  // call even while a mode is counted as in flight.
  EXPECT_EQ(1, com_IsSetModeComplete(nullptr, camera()));
  *ztctx::in_flight_counter(camera()) = 0;
  // TearDown closes the event alone, so the mutex is closed here and the handle cleared, leaving
  // no closed handle in the context.
  CloseHandle(camera()->mutex_359504);
  camera()->mutex_359504 = nullptr;
}

}  // namespace
