// The zl family's cooler poll, temperatures and extensions on the kit USB 3.0
// camera with a zl model row (hardware initialisation runs the zl
// initialiser over the zf family and the real zf profile parse). The status
// block comes from the kit's timing generator and thermal model through the
// direct TG port; the camera status thread is stopped and the poll runs on
// the test's thread, under a virtual clock that holds the thermal model
// still. Shows what the camera receives on each poll (both regulation sets,
// then the control byte), a failed status read, the temperature calls and
// extensions 1037-1044 with the TADJ offsets, and the extension table.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStatusThread.h"
#include "legacy/w5api.h"
#include "legacy/zfFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zlFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "tests/support/fake_hw/legacy_direct_port.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_zf_profile.h"
#include "tests/support/log_capture.h"

namespace zl_cooler_test {

// Runs the installed camera function table against a simulated camera and compares three views of
// it: the camera context, the accesses the port recorded and what the model received. The fixture
// brings the camera up, stops the status thread and fills both regulation sets with recognisable
// words, so the traffic a test counts is its own. A typical test sets model or context values,
// calls Poll() to bring the status block up to date and then asks through the public zt calls.
// Context members are written directly where the public calls would refuse the state or change
// something else as well.
constexpr uint32_t kZlCode = ('Z' << 24) | ('L' << 16) | ('0' << 8) | '1';
// Failure tests compare an answer with this after a cast to int32_t, so the port's own code has to
// come through unchanged and not as one of the KV codes.
constexpr DWORD kPortFailure = fakehw::LegacyDirectTgPort::kFailed;

// The value the profile gives high-speed block b, set k, key j (0-4: H1LOC,
// H2LOC, HLLOC, RGLOC, SHLOC; 5: HDS), value v.
int32_t HsProfileValue(int b, int k, int j, int v) { return 1000 * b + 100 * k + 10 * j + v + 1; }

// Two high-speed blocks with every value distinct, in the profile's keys.
std::string HsBlocks() {
  // The position in this list is the j of HsProfileValue. HDS has to stay at index 5, because the
  // value loop below and the extension tests both give that index six values and the others three.
  static const char* const kKeys[] = {"H1LOC", "H2LOC", "HLLOC", "RGLOC", "SHLOC", "HDS"};
  std::string text;
  for (int b = 0; b < 2; ++b) {
    // The same key names come again for the second block, so this line has to stand ahead of them
    // to tell the blocks apart.
    text += ":HScnt = " + std::to_string(b) + "\n";
    for (int k = 0; k < 4; ++k) {
      for (int j = 0; j < 6; ++j) {
        // The set number goes in the brackets: block 1, set 2, H2LOC gives ":H2LOC[2] = 1211 1212
        // 1213".
        text += std::string(":") + kKeys[j] + "[" + std::to_string(k) + "] =";
        // With j and v at most 5 the sum never runs into the set's digit: the last value of block
        // 0 is 300 + 50 + 5 + 1 = 356, and block 1 starts at 1001.
        for (int v = 0; v < (j == 5 ? 6 : 3); ++v) {
          text += " " + std::to_string(HsProfileValue(b, k, j, v));
        }
        text += "\n";
      }
    }
  }
  return text;
}

// Appends the blocks to the scalar lines of an otherwise default mode, so the real profile parse
// during SetUp fills the context's high-speed blocks and the extension tests can read them back.
std::string ProfileText() {
  kvtest::ZfTestMode mode;
  mode.scalars += HsBlocks();
  return kvtest::ZfOneModeProfile(mode);
}

// Takes a snapshot: a later write through the context pointer does not change the returned vector.
// The pointer must have kZlRegulationWords words behind it.
std::vector<uint16_t> Words(const uint16_t* words) {
  return std::vector<uint16_t>(words, words + kZlRegulationWords);
}

// GoogleTest builds a new fixture for each test, so a changed mode record or context word does not
// reach the next one. The raw pointers own nothing: port_ and model_ come from the harness and
// camera_ from the open handle.
class ZlCooler : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kZlCode, true, 0, 1);
    // The row names the profile file added below and carries zl_InitFtbl, through which hardware
    // initialisation installs the zl handlers.
    const ZtModelRow row{{kZlCode, 0, 0}, "ZL01.TM", 0, zl_InitFtbl, 3, kZtModelChoiceNone};
    harness_->UseRealFamily(row);
    harness_->AddFile("ZL01.TM", ProfileText());
    port_ = &harness_->UseDirectPort();
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    // Poll() goes through the table, so this stops the test early if another family's poll was
    // installed, instead of letting every later check measure the wrong function.
    ASSERT_EQ(&zl_PollCooler, camera_->camera_ftbl.PollCooler);
    // A running thread could poll between the moment a test notes the access count and the moment
    // it reads the list, and the exact write counts would then vary from run to run.
    ASSERT_EQ(KV_OK, com_CameraStatusThreadControl(handle_, camera_, 0));
    // Modes the profile parse queued are loaded now, not during a test.
    camera_->camera_ftbl.PollStatus(handle_, camera_);

    clock_ = std::make_unique<fakehw::VirtualClock>(100000);
    model_ = harness_->tg_model();
    fakehw::VirtualClock* clock = clock_.get();
    model_->SetClock([clock] { return clock->Now(); });

    // The patterns do not overlap (0x0100 to 0x010A and 0x0A00 to 0x0A0A), so a set sent to the
    // other address or shifted by a word is noticed.
    for (uint32_t i = 0; i < kZlRegulationWords; ++i) {
      ztctx::regulation_set_1(camera_)[i] = static_cast<uint16_t>(0x0100 + i);
      ztctx::regulation_set_2(camera_)[i] = static_cast<uint16_t>(0x0A00 + i);
    }
    // Tests that set no offsets rely on these zeros to see the raw temperatures.
    for (int i = 0; i < 8; ++i) ztctx::tadj_offsets(camera_)[i] = 0.0;
  }

  // GoogleTest calls this after a failed SetUp too, hence the null checks. Injected failures are
  // switched off first, because the uninitialise is expected to answer KV_OK.
  void TearDown() override {
    if (port_ != nullptr) {
      port_->FailTgReads(false);
      port_->FailTgWriteAt(0);
    }
    // The model lives on until the harness is reset, and its lambda would otherwise call into the
    // clock that the next line destroys.
    if (model_ != nullptr) model_->SetClock(nullptr);
    clock_.reset();
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    harness_.reset();
  }

  // Calls through the table and passes the answer on unchanged, so a test can compare it with the
  // port's failure code.
  int32_t Poll() { return camera_->camera_ftbl.PollCooler(handle_, camera_); }

  // The TG writes the port saw since access `from`.
  std::vector<fakehw::LegacyDirectTgPort::TgAccess> WritesSince(size_t from) const {
    std::vector<fakehw::LegacyDirectTgPort::TgAccess> writes;
    const auto all = port_->tg_accesses();
    for (size_t i = from; i < all.size(); ++i) {
      // The list holds reads as well, among them the status read that comes ahead of a poll's
      // writes; `from` is therefore an index into all accesses, not a number of writes.
      if (all[i].write) writes.push_back(all[i]);
    }
    return writes;
  }

  // Starts from a value that no test expects, so a call that answers KV_OK without storing
  // anything fails in the caller's comparison.
  uint32_t Get(uint32_t id) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(KV_OK, ztGetExtention(handle_, id, &value)) << id;
    return value;
  }

  // Follows the mode number held in the settings at the time of the call. Callers check for null
  // before they write to the record.
  ZtModeRecord* CurrentMode() {
    return comModeRecordOf(camera_, ztSettingsStateOf(camera_)->mode);
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  fakehw::LegacyDirectTgPort* port_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  fakehw::LegacyTgModel* model_ = nullptr;
  std::unique_ptr<fakehw::VirtualClock> clock_;
};

// ---- the table ---------------------------------------------------------------------------

TEST_F(ZlCooler, TheInitialiserPutsTheFourZlHandlersOverTheZfTable) {
  // The zf entries have to be filled in before the zl ones replace four of them; in the other
  // order the zf addresses would be found here.
  const CameraFtbl& t = camera_->camera_ftbl;
  EXPECT_EQ(&zl_SetExtention, t.SetExtention);
  EXPECT_EQ(&zl_GetExtention, t.GetExtention);
  EXPECT_EQ(&zl_PollCooler, t.PollCooler);
  EXPECT_EQ(&zl_GetTemperatureEx, t.GetTemperatureEx);
  // The rest stays the zf family's.
  EXPECT_EQ(&zf_LoadTG, t.PollStatus);
  EXPECT_EQ(&zf_ParseProfile, t.ParseProfile);
  EXPECT_EQ(&zf_SetCooling, t.SetCooling);
}

// ---- the cooler poll ---------------------------------------------------------------------

TEST_F(ZlCooler, CoolingOnSendsBothRegulationSetsThenClearsControlBit0) {
  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 1, 15.0f));
  // Taken after the cooling call, so that any access made by that call is not counted as the
  // poll's.
  const size_t from = port_->tg_accesses().size();
  ASSERT_EQ(KV_OK, Poll());

  const auto writes = WritesSince(from);
  ASSERT_EQ(3u, writes.size());
  EXPECT_EQ(kZlCoolerSet1Address, writes[0].address);
  // Eleven words of 16 bits make 22 bytes.
  EXPECT_EQ(22u, writes[0].length);
  EXPECT_EQ(kZlCoolerSet2Address, writes[1].address);
  EXPECT_EQ(22u, writes[1].length);
  EXPECT_EQ(kZfControlAddress, writes[2].address);
  EXPECT_EQ(std::vector<uint8_t>{0x00}, writes[2].data);

  // The camera holds both sets word for word, the target x 100 first.
  std::vector<uint16_t> set1 = Words(ztctx::regulation_set_1(camera_));
  // The 0x0100 that SetUp put in word 0 has been replaced; the next line compares all eleven words
  // with what the context holds now.
  EXPECT_EQ(1500u, set1[0]);
  EXPECT_EQ(set1, model_->CoolerSet(1));
  EXPECT_EQ(Words(ztctx::regulation_set_2(camera_)), model_->CoolerSet(2));
  // A fixed number beside the comparison with the context: had the poll spoiled the context and
  // sent the spoiled words, the two would still agree. Word 5 was filled with 0x0A00 + 5.
  EXPECT_EQ(0x0A05u, model_->CoolerSet(2)[5]);
  EXPECT_FALSE(model_->ControlBit(0));

  // Every pass sends them again, with what the context holds then.
  ztctx::regulation_set_2(camera_)[10] = 0xBEEF;
  ASSERT_EQ(KV_OK, Poll());
  // Word 10 is the last of the set, so this also shows that the transfer reaches its end.
  EXPECT_EQ(0xBEEFu, model_->CoolerSet(2)[10]);
}

TEST_F(ZlCooler, CoolingOffSendsOnlyTheControlByte0x80) {
  // The target is the same as in the test with cooling on, so the switch alone makes the
  // difference.
  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 0, 15.0f));
  const size_t from = port_->tg_accesses().size();
  // Control bytes from the bring-up may already be in the log; only those added after this point
  // are compared.
  const size_t controls = model_->control_log().size();
  ASSERT_EQ(KV_OK, Poll());

  const auto writes = WritesSince(from);
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(kZfControlAddress, writes[0].address);
  EXPECT_EQ(std::vector<uint8_t>{0x80}, writes[0].data);
  const std::vector<uint8_t> log = model_->control_log();
  EXPECT_EQ(std::vector<uint8_t>({0x80}), std::vector<uint8_t>(log.begin() + controls, log.end()));
  // An empty set means that none has ever reached the model, the bring-up included.
  EXPECT_TRUE(model_->CoolerSet(1).empty());
  EXPECT_TRUE(model_->CoolerSet(2).empty());
  // The byte 0x80 shows as bit 0, so the model counts bits from the most significant end.
  EXPECT_TRUE(model_->ControlBit(0));
}

TEST_F(ZlCooler, AFailedFirstSetSkipsTheSecondAndAnswersTheFailure) {
  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 1, 15.0f));
  const size_t from = port_->tg_accesses().size();
  // Armed after the cooling call, so that write number 1 is the poll's first regulation set.
  port_->FailTgWriteAt(1);
  EXPECT_EQ(static_cast<int32_t>(kPortFailure), Poll());

  const auto writes = WritesSince(from);
  // The port records the failed write too: one entry is the first set, the other the control byte,
  // and the second set is absent.
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(kZlCoolerSet1Address, writes[0].address);
  // The control byte still goes out.
  EXPECT_EQ(kZfControlAddress, writes[1].address);
  // The value follows the cooling switch and not the failure, and the success of this last write
  // does not hide the earlier code from the answer.
  EXPECT_EQ(std::vector<uint8_t>{0x00}, writes[1].data);
  EXPECT_TRUE(model_->CoolerSet(2).empty());
}

TEST_F(ZlCooler, AFailedStatusReadAnswersItsCodeWritesNothingAndKeepsTheLastBlock) {
  model_->SetChip(-5.0);
  ASSERT_EQ(KV_OK, Poll());
  const std::vector<uint8_t> before(ztctx::cooler_status_block(camera_),
                                    ztctx::cooler_status_block(camera_) + kZlCoolerStatusSize);
  // Switched on only after the first poll. A set sent by that poll would still be in the model,
  // and with cooling off a poll that went on after the failed read would have no sets to give it
  // away.
  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 1, 15.0f));
  // The block still holds -5.0 from the first poll, so a read that got through now would change it
  // and fail the comparison below.
  model_->SetChip(10.0);
  const size_t from = port_->tg_accesses().size();
  const size_t controls = model_->control_log().size();
  port_->FailTgReads(true);

  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] { result = Poll(); });
  EXPECT_EQ(static_cast<int32_t>(kPortFailure), result);
  EXPECT_NE(std::string::npos, log.find("Cooler camera status\r\n")) << log;
  EXPECT_TRUE(WritesSince(from).empty());
  EXPECT_EQ(controls, model_->control_log().size());
  EXPECT_TRUE(model_->CoolerSet(1).empty());
  EXPECT_EQ(before, std::vector<uint8_t>(ztctx::cooler_status_block(camera_),
                                         ztctx::cooler_status_block(camera_) +
                                             kZlCoolerStatusSize));
  // The line is a trace: a warning level leaves it out.
  const std::string quiet = kvtest::LoggedAt(KV_DL_WARNING, [&] { Poll(); });
  EXPECT_EQ(std::string::npos, quiet.find("Cooler camera status")) << quiet;
}

// ---- temperatures ------------------------------------------------------------------------

TEST_F(ZlCooler, TemperaturesAreTheRawValuesPlusTheirOffsets) {
  struct Case {
    double chip, housing, tadj0, tadj2;
    float want_chip, want_housing;
  };
  // Offset 0 goes with the chip and offset 2 with the housing: -12.34 + 1.5 = -10.84 and 31.5 -
  // 2.25 = 29.25.
  const Case cases[] = {
      {-12.34, 31.5, 0.0, 0.0, -12.34f, 31.5f},
      {-12.34, 31.5, 1.5, -2.25, -10.84f, 29.25f},
      // The temperature calls add the offset to a raw 0 as well.
      {0.0, 0.0, 0.5, 0.25, 0.5f, 0.25f},
  };
  for (const Case& c : cases) {
    model_->SetChip(c.chip);
    model_->SetHousing(c.housing);
    ztctx::tadj_offsets(camera_)[0] = c.tadj0;
    ztctx::tadj_offsets(camera_)[2] = c.tadj2;
    // The sensor's own chip and housing offsets play no part.
    ztctx::tadj_offsets(camera_)[1] = 100.0;
    // The temperature call works on the status block, which only a poll renews; without this it
    // would report the previous case.
    ASSERT_EQ(KV_OK, Poll());
    float housing = -1000.0f;
    float chip = -1000.0f;
    ASSERT_EQ(KV_OK, ztGetTemperatureEx(handle_, &housing, &chip));
    // Raw values are whole hundredths of a degree, so this tolerance covers float rounding and
    // still catches an error of one hundredth.
    EXPECT_NEAR(c.want_chip, chip, 1e-4) << c.chip;
    EXPECT_NEAR(c.want_housing, housing, 1e-4) << c.housing;
  }
}

TEST_F(ZlCooler, TemperaturesLogTheirLineAndNeedAContext) {
  model_->SetChip(-7.34);
  model_->SetHousing(28.0);
  ASSERT_EQ(KV_OK, Poll());
  float housing = 0.0f;
  float chip = 0.0f;
  const std::string log = kvtest::LoggedAt(
      KV_DL_TRACE, [&] { ASSERT_EQ(KV_OK, ztGetTemperatureEx(handle_, &housing, &chip)); });
  // One decimal is printed, which turns -7.34 into -7.3.
  EXPECT_NE(std::string::npos, log.find("zt40GetTemperatureEx : Thousing=28.0, Tchip=-7.3"))
      << log;
  // Calls the handler itself, because ztGetTemperatureEx would supply the open handle's camera.
  EXPECT_EQ(KV_ERRORCAMCONTEXT, zl_GetTemperatureEx(nullptr, &housing, &chip));
}

TEST_F(ZlCooler, SensorExtensionsAddTheHundredfoldOffsetExceptToAbsentSensors) {
  model_->SetChip(-12.34);   // bytes 2-3: -1234
  model_->SetHousing(31.5);  // bytes 6-7: 3150
  model_->SetCoolerSensor(4, 2000);
  model_->SetCoolerSensor(8, -150);
  model_->SetCoolerSensor(10, 0);
  model_->SetCoolerSensor(14, -7);
  model_->SetCoolerSensor(16, 4242);
  model_->SetCoolerSensor(18, 1111);
  // Entry i belongs to extension 1037 + i. The 9.0 at entries 4 to 6 would add 900, which gives it
  // away where no offset may be added.
  const double offsets[8] = {0.5, 1.257, -2.0, 3.0, 9.0, 9.0, 9.0, -0.5};
  for (int i = 0; i < 8; ++i) ztctx::tadj_offsets(camera_)[i] = offsets[i];
  ASSERT_EQ(KV_OK, Poll());

  struct Case {
    uint32_t id;
    int32_t want;
  };
  const Case cases[] = {
      {1037, -1234 + 50},
      {1038, 2000 + 125},  // 125.7 becomes 125
      {1039, 3150 - 200},
      {1040, -150 + 300},
      {1041, 0},           // absent: no offset
      {1042, -7},          // raw, whatever the offset
      {1043, 4242},
      {1044, 1111 - 50},
  };
  for (const Case& c : cases) {
    // Extensions carry unsigned values, so a negative temperature arrives in two's complement:
    // -1234 + 50 = -1184 reads as 0xFFFFFB60.
    EXPECT_EQ(static_cast<uint32_t>(c.want), Get(c.id)) << c.id;
    // The sensor values can only be read.
    EXPECT_EQ(KV_INVALID_ARG, ztSetExtention(handle_, c.id, 5)) << c.id;
  }

  // A chip or sensor 7 that reads 0 answers 0 whatever the offset.
  model_->SetChip(0.0);
  model_->SetCoolerSensor(18, 0);
  ASSERT_EQ(KV_OK, Poll());
  // Offsets 0 and 7 are still 0.5 and -0.5, so applying them would give 50 and -50. The
  // temperature calls differ here: they do add the offset to a raw 0.
  EXPECT_EQ(0u, Get(1037));
  EXPECT_EQ(0u, Get(1044));
}

// ---- the extension table -----------------------------------------------------------------

TEST_F(ZlCooler, ExtensionsReachTheRegulationSetsWordByWord) {
  struct Case {
    uint32_t id;
    int set;
    uint32_t word;
  };
  // The ids run on without a gap, 1015 + word for the first set and 1026 + word for the second, so
  // 1031 is word 5 of set 2. The first, middle and last word of each set are tried.
  const Case cases[] = {{1015, 1, 0}, {1020, 1, 5}, {1025, 1, 10},
                        {1026, 2, 0}, {1031, 2, 5}, {1036, 2, 10}};
  for (const Case& c : cases) {
    const uint16_t* set =
        c.set == 1 ? ztctx::regulation_set_1(camera_) : ztctx::regulation_set_2(camera_);
    EXPECT_EQ(set[c.word], Get(c.id)) << c.id;
    // From 41015 to 41036: within 16 bits but above 32767, so a word treated as signed would read
    // back differently.
    const uint32_t value = 40000 + c.id;
    ASSERT_EQ(KV_OK, ztSetExtention(handle_, c.id, value)) << c.id;
    EXPECT_EQ(value, set[c.word]) << c.id;
    EXPECT_EQ(value, Get(c.id)) << c.id;
  }
  // The target set through 1015 is what the camera then receives.
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1015, 2500));
  *ztctx::cooling_on(camera_) = 1;
  ASSERT_EQ(KV_OK, Poll());
  EXPECT_EQ(2500u, model_->CoolerSet(1)[0]);
  EXPECT_EQ(41036u, model_->CoolerSet(2)[10]);
}

TEST_F(ZlCooler, HighSpeedExtensionsUseSetKOfTheBlockTheCurrentModesHsselNames) {
  ZtModeRecord* mode = CurrentMode();
  ASSERT_NE(nullptr, mode);
  // Block 1 and set 2 are both nonzero, so ignoring either shows: the first H2LOC value is 1211
  // here, but 211 in block 0 and 1011 in set 0.
  mode->HSSEL = 1;
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1299, 2));
  EXPECT_EQ(2, *ztctx::hs_set_index(camera_));

  // id -> key j and value v of the profile's high-speed block 1, set 2.
  std::vector<std::pair<uint32_t, std::pair<int, int>>> cases;
  for (uint32_t n = 0; n < 15; ++n) {
    // Five keys of three values each: id 1304 has n = 4, so key 4 / 3 = 1 (H2LOC) and value 4 % 3
    // = 1.
    cases.push_back({1300 + n, {static_cast<int>(n / 3), static_cast<int>(n % 3)}});
  }
  for (uint32_t n = 0; n < 6; ++n) cases.push_back({1329 + n, {5, static_cast<int>(n)}});
  for (const auto& [id, place] : cases) {
    EXPECT_EQ(static_cast<uint32_t>(HsProfileValue(1, 2, place.first, place.second)), Get(id))
        << id;
  }

  // A set lands in that place alone.
  auto* blocks = reinterpret_cast<ZtClockEntry4*>(ztctx::hs_blocks(camera_));
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1304, 777));
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1333, 888));
  EXPECT_EQ(777, blocks[1].H2LOC[2][1]);
  EXPECT_EQ(888, blocks[1].HDS[2][4]);
  // The same places in block 0 and in the sets on either side must still hold the profile's
  // numbers, here 200 + 10 + 1 + 1 = 212.
  EXPECT_EQ(HsProfileValue(0, 2, 1, 1), blocks[0].H2LOC[2][1]);
  EXPECT_EQ(HsProfileValue(1, 1, 1, 1), blocks[1].H2LOC[1][1]);
  EXPECT_EQ(HsProfileValue(1, 3, 5, 4), blocks[1].HDS[3][4]);

  // Another set index, another set of the same block.
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1299, 0));
  // Id 1314 has n = 14, key 4 and value 2, so set 0 of block 1 gives 1000 + 40 + 2 + 1 = 1043.
  EXPECT_EQ(static_cast<uint32_t>(HsProfileValue(1, 0, 4, 2)), Get(1314));
}

TEST_F(ZlCooler, HighSpeedExtensionsRefuseIndicesOutsideTheirTables) {
  ZtModeRecord* mode = CurrentMode();
  ASSERT_NE(nullptr, mode);
  mode->HSSEL = 0;
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1299, 3));
  uint32_t value = 0;
  // The index is not readable, and one beyond the four sets is refused.
  EXPECT_EQ(KV_INVALID_ARG, ztGetExtention(handle_, 1299, &value));
  EXPECT_EQ(KV_INVALID_ARG, ztSetExtention(handle_, 1299, 4));
  EXPECT_EQ(3, *ztctx::hs_set_index(camera_));

  const std::vector<uint8_t> blocks_before(ztctx::hs_blocks(camera_),
                                           ztctx::hs_blocks(camera_) + ztctx::hs_blocks_size);
  struct Case {
    int32_t hssel;
    int32_t set_index;
  };
  // Each row pairs one index outside its table with a valid one, so either check has to refuse
  // without the other. The set index is stored directly, since extension 1299 would not accept 4.
  const Case cases[] = {{32, 0}, {-1, 0}, {0, 4}, {0, -1}};
  for (const Case& c : cases) {
    mode->HSSEL = c.hssel;
    *ztctx::hs_set_index(camera_) = c.set_index;
    for (uint32_t id : {1300u, 1314u, 1329u, 1334u}) {
      EXPECT_EQ(KV_INVALID_ARG, ztGetExtention(handle_, id, &value)) << c.hssel << " " << id;
      EXPECT_EQ(KV_INVALID_ARG, ztSetExtention(handle_, id, 1)) << c.hssel << " " << id;
    }
  }
  // Not one byte may differ after the sixteen refused sets.
  EXPECT_EQ(blocks_before, std::vector<uint8_t>(ztctx::hs_blocks(camera_),
                                                ztctx::hs_blocks(camera_) +
                                                    ztctx::hs_blocks_size));
}

TEST_F(ZlCooler, DOutPhaseExtensionsKeepSixBits) {
  ComContextState* state = comStateOf(camera_);
  // Neither id writes this entry, so an index one too high would show at the end.
  state->DOutPhase[2] = 55;
  struct Case {
    uint32_t id;
    uint32_t value;
    int index;
    int32_t stored;
  };
  // The upper bits are dropped and not refused: 0xFF becomes 0x3F, 0x41 becomes 0x01 and 0x40
  // becomes 0.
  const Case cases[] = {
      {1327, 0x15, 0, 0x15}, {1327, 0xFF, 0, 0x3F}, {1328, 0x41, 1, 0x01}, {1328, 0x40, 1, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(KV_OK, ztSetExtention(handle_, c.id, c.value)) << c.value;
    EXPECT_EQ(c.stored, state->DOutPhase[c.index]) << c.value;
    EXPECT_EQ(static_cast<uint32_t>(c.stored), Get(c.id)) << c.value;
  }
  EXPECT_EQ(55, state->DOutPhase[2]);
}

TEST_F(ZlCooler, HsyncAndVskipExtensionsUseTheCurrentMode) {
  ZtSettingsState* settings = ztSettingsStateOf(camera_);
  const uint32_t saved_mode = settings->mode;
  ZtModeRecord* first = comModeRecordOf(camera_, 0);
  ZtModeRecord* second = comModeRecordOf(camera_, 1);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  const ZtModeRecord first_before = *first;

  // With mode 1 selected, a handler that always used record 0 would be caught by the checks on
  // `first`.
  settings->mode = 1;
  // One id sets two fields, but only Hsync0 is read back.
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1340, 321));
  EXPECT_EQ(321, second->SynPos);
  EXPECT_EQ(321, second->Hsync0);
  // 1340 reads "Hsync0", not "SynPos".
  second->Hsync0 = 654;
  EXPECT_EQ(654u, Get(1340));
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1342, 12));
  EXPECT_EQ(12, second->Vskip);
  EXPECT_EQ(12u, Get(1342));
  EXPECT_EQ(first_before.SynPos, first->SynPos);
  EXPECT_EQ(first_before.Hsync0, first->Hsync0);
  EXPECT_EQ(first_before.Vskip, first->Vskip);

  // A current mode outside the mode table is refused.
  settings->mode = kZtModeRecordCount;
  uint32_t value = 0;
  // The count is one past the last record. Id 1300 is refused as well, because it needs the
  // current mode for its HSSEL.
  EXPECT_EQ(KV_INVALID_ARG, ztSetExtention(handle_, 1342, 1));
  EXPECT_EQ(KV_INVALID_ARG, ztGetExtention(handle_, 1340, &value));
  EXPECT_EQ(KV_INVALID_ARG, ztGetExtention(handle_, 1300, &value));
  settings->mode = saved_mode;
}

TEST_F(ZlCooler, OtherIdsBehaveAsTheZfFamilysOrAreUnknown) {
  // zf ids: stored where the zf family keeps them.
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1402, 0x1234));
  EXPECT_EQ(0x1234u, *ztctx::extension_1402(camera_));
  EXPECT_EQ(0x1234u, Get(1402));
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1400, 1));
  EXPECT_EQ(1u, Get(1400));
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1005, 12));
  EXPECT_EQ(12u, Get(1005));
  // The answer is KV_OK although the value is dropped, so only a read shows which depth is in
  // force.
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1005, 13));  // not a stored depth: kept
  EXPECT_EQ(12u, Get(1005));
  // 1007 reads the camera's gain word; a failed read answers the failure.
  const uint8_t word[4] = {0x78, 0x56, 0x34, 0x12};
  // The low byte comes first, so 78 56 34 12 reads back as 0x12345678.
  ASSERT_EQ(0u, handle_->transport.WriteTGMemory(handle_, -1, kZfGainWordAddress, 4, word));
  EXPECT_EQ(0x12345678u, Get(1007));
  port_->FailTgReads(true);
  uint32_t value = 0;
  EXPECT_EQ(static_cast<int32_t>(kPortFailure), ztGetExtention(handle_, 1007, &value));
  port_->FailTgReads(false);

  // Mostly ids at the edges of the handled ranges: 1014 and 1045 enclose 1015 to 1044, 1326 lies
  // just below 1327, and 1341 stands between two valid ids.
  for (uint32_t id : {999u, 1008u, 1014u, 1045u, 1298u, 1315u, 1326u, 1335u, 1339u, 1341u,
                      1343u, 1401u, 0xFFFFFFFFu}) {
    EXPECT_EQ(KV_INVALID_ARG, ztSetExtention(handle_, id, 1)) << id;
    EXPECT_EQ(KV_INVALID_ARG, ztGetExtention(handle_, id, &value)) << id;
  }
}

}  // namespace zl_cooler_test
