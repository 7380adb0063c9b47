// The zf family's profile set-up on the kit USB 3.0 camera: a model-table
// row naming the zf family, so that ztInitializeHardware runs zf_InitFtbl and
// the family's own profile parse on a synthetic timing profile in ZF01.TM,
// with the kit's direct TG port on the handles. Shows the configuration keys
// of config.ini with their defaults, the control bytes and the camera-time
// offset the parse leaves, the first mode queued once, the camera-profile
// text and its parse back, the extensions and the handlers that reach the
// transport.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comStatusThread.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zfFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zfSequence.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/legacy_direct_port.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_zf_profile.h"

namespace zf_profile_setup_test {

constexpr uint32_t kZfCode = ('Z' << 24) | ('F' << 16) | ('0' << 8) | '1';

// ---- the synthetic timing profile -------------------------------------------------------

// Two modes: mode 0 one field of 100 lines, mode 1 two fields of 64; the
// origins, gains and Vsub values differ per mode so that the extensions and
// the camera-profile text show which record they reach.
struct ProfileOptions {
  int32_t ncr = 1;
  bool shutter_program = true;  // the pulse programs include "SHT"
};

std::string ProfileText(const ProfileOptions& o = {}) {
  std::string t = "; synthetic zf timing profile\n";
  t += "-NCR = " + std::to_string(o.ncr) + "\n";
  t += "-Vfield = 300\n-MinGain = 6\n-MaxGain = 45\n-kVsub = 20\n-GainCnt = 2\n-AFE = 9970\n";
  t += "-WBR = 1.25\n-WBG = 1.5\n-WBB = 0.75\n";
  t += ":ModeCnt = 0\n";
  t += ":dwCx = 640 640\n:dwCy = 100 64\n:dwFields = 1 2\n:HW_BinX = 1 1\n:HW_BinY = 1 1\n";
  t += ":Vskip = 0 4\n:VblackT = 0 2\n:VgapT = 0 0\n:VgapB = 0 2\n:VblackB = 0 0\n";
  t += ":VdummyB = 0 0\n:Horigin = 12 7\n:Vorigin = 5 3\n:Htotal = 100 100\n:HSSEL = 0 0\n";
  t += ":FSEL = 0 0\n:TG_Freq = 1000000 1000000\n:RP_offs = 0 0\n";
  t += ":RD = RDL RDL\n:RP0 = RPA RPA\n:RP1 = RPB RPB\n:RP2 = RPC RPC\n:HSWP = HSWP HSWP\n";
  t += ":Gain[0] = 6 9\n:Gain[1] = 7 10\n:Gain[2] = 8 11\n:Gain[3] = 9 12\n";
  t += ":Vsub[0] = 1 3\n:Vsub[1] = 2 4\n:Vsub[2] = 5 6\n:Vsub[3] = 7 8\n";
  t += kvtest::kZfTestBlocks;
  std::vector<std::string> omit = {"RDS"};
  if (!o.shutter_program) omit.push_back("SHT");
  t += kvtest::ZfProgramLines(omit);
  t += ":ModeCnt = 2\n";
  return t;
}

// The camera time word whose time is 100.5 s: the camera sends the three low
// bytes of (100 << 17 | 4000 << 4) in reverse order.
constexpr uint32_t kCameraWord100_5 = 0x0000FAC8;
constexpr double kCameraSeconds100_5 = 100.5;

bool UnderLoadLock(_CAMERA* camera, const std::function<void()>& body) {
  if (WaitForSingleObject(ztTgLoadLock(camera), 5000) != WAIT_OBJECT_0) return false;
  body();
  ReleaseMutex(ztTgLoadLock(camera));
  return true;
}

// ---- the fixture ------------------------------------------------------------------------

class ZfProfileSetupBase : public ::testing::Test {
 protected:
  void TearDown() override { Close(); }

  // A kit camera of the zf family with the direct TG port; `config` (if not
  // null) is the text of config.ini in the install directory.
  void Make(const std::string& profile, const char* config = nullptr) {
    Close();
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kZfCode);
    harness_->UseRealFamily(
        ZtModelRow{{kZfCode, 0, 0}, "ZF01.TM", 0, zf_InitFtbl, 1, kZtModelChoiceNone});
    harness_->UseLibraryEntrySet(kEntrySetCommon);
    harness_->AddFile("ZF01.TM", profile);
    if (config != nullptr) harness_->AddFile("config.ini", config);
    port_ = &harness_->UseDirectPort();
    model_ = harness_->tg_model();
    model_->SetCameraTime(kCameraWord100_5);
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
  }

  // Make, then ztInitializeHardware, which must succeed; notes the host time
  // around it.
  void Init(const std::string& profile = ProfileText(), const char* config = nullptr) {
    Make(profile, config);
    if (HasFatalFailure()) return;
    before_ = com_NowSeconds();
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    after_ = com_NowSeconds();
  }

  void Close() {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    camera_ = nullptr;
    harness_.reset();
  }

  // The control bytes written after the profile's program load (0x87 ...
  // 0x07), at most `count` of them.
  std::vector<uint8_t> ControlBytesAfterProgramLoad(size_t count) {
    const std::vector<uint8_t> log = model_->control_log();
    auto start = std::find(log.begin(), log.end(), uint8_t{0x87});
    start = std::find(start, log.end(), uint8_t{0x07});
    if (start == log.end()) return {};
    ++start;
    return std::vector<uint8_t>(start, start + std::min<ptrdiff_t>(count, log.end() - start));
  }

  int32_t SetModeCounter() {
    int32_t value = -1;
    EXPECT_TRUE(UnderLoadLock(camera_, [&] { value = *ztctx::set_mode_counter(camera_); }));
    return value;
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  fakehw::LegacyDirectTgPort* port_ = nullptr;
  fakehw::LegacyTgModel* model_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  double before_ = 0;
  double after_ = 0;
};

// ---- configuration keys ---------------------------------------------------------------

using ZfProfileSetupConfig = ZfProfileSetupBase;

TEST_F(ZfProfileSetupConfig, KeysOfConfigIniWithTheSentinelMeaningAbsent) {
  struct Case {
    const char* name;
    const char* config;  // null: no config.ini
    uint32_t pptb, do_bpc, do_cccd, do_tof;
    uint8_t chunk_select;  // the chunk select the parse writes: "Chunk" x 8
  };
  const Case cases[] = {
      {"no config.ini", nullptr, 100, 0, 1, 0, 23 * 8},
      {"every key set",
       "[TrelNova\\zt40api]\nChunk=5\nPPTB=8\nDoBPC=1\nDoCCCD=0\nDoTOF=1\n", 8, 1, 0, 1, 5 * 8},
      {"every key at the sentinel",
       "[TrelNova\\zt40api]\nChunk=1234\nPPTB=1234\nDoBPC=1234\nDoCCCD=1234\nDoTOF=1234\n", 100,
       0, 1, 0, 23 * 8},
      {"keys of another section", "[general]\nPPTB=8\nDoCCCD=0\n", 100, 0, 1, 0, 23 * 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Init(ProfileText(), c.config);
    if (HasFatalFailure()) return;
    EXPECT_EQ(c.pptb, *ztctx::pptb(camera_));
    EXPECT_EQ(c.pptb, *ztctx::pptb_working(camera_));
    EXPECT_EQ(c.do_bpc, *ztctx::do_bpc(camera_));
    EXPECT_EQ(c.do_cccd, *ztctx::do_cccd(camera_));
    EXPECT_EQ(c.do_tof, *ztctx::do_tof(camera_));
    EXPECT_EQ(400u, *ztctx::bus_speed(camera_));
    EXPECT_EQ(std::optional<uint8_t>(c.chunk_select), model_->chunk_select());
    Close();
  }
}

// ---- what the first parse leaves ----------------------------------------------------------

using ZfProfileSetup = ZfProfileSetupBase;

TEST_F(ZfProfileSetup, FirstParseConfiguresTheContextAndInitialisesTheAfe) {
  Init();
  if (HasFatalFailure()) return;
  EXPECT_EQ(1u, *ztctx::profile_applied_once(camera_));
  EXPECT_EQ(2u, *ztctx::mode_count(camera_));
  EXPECT_EQ(kZfFieldRingSize, ztAcquisitionStateOf(camera_)->field_buffer_count);
  EXPECT_EQ(4u, ztAcquisitionStateOf(camera_)->field_buffer_count);
  EXPECT_EQ(12u, *ztctx::output_bit_depth(camera_));
  EXPECT_EQ(1u, *ztctx::line_conversion(camera_));
  EXPECT_EQ(1u, *ztctx::tuning_reload(camera_));
  EXPECT_EQ(3u, *ztctx::gpio_mode(camera_));
  EXPECT_EQ(0u, ztSettingsStateOf(camera_)->min_exposure);
  EXPECT_EQ(900000000u, ztSettingsStateOf(camera_)->max_exposure);
  EXPECT_DOUBLE_EQ(1.25, camera_->white_balance[0]);
  EXPECT_DOUBLE_EQ(1.5, camera_->white_balance[1]);
  EXPECT_DOUBLE_EQ(0.75, camera_->white_balance[2]);
  // The AFE set-up ran (AFE kind 9970): its words reached the camera.
  EXPECT_FALSE(model_->afe_words().empty());
}

TEST_F(ZfProfileSetup, ControlBitsThreeOneAndEightByTheShutterProgram) {
  struct Case {
    const char* name;
    ProfileOptions options;
    uint8_t bit8;
  };
  const Case cases[] = {
      {"NCR and no SHT program: set", {1, false}, 0x88},
      {"NCR and an SHT program: cleared", {1, true}, 0x08},
      {"no NCR: cleared", {0, false}, 0x08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Init(ProfileText(c.options));
    if (HasFatalFailure()) return;
    EXPECT_EQ((std::vector<uint8_t>{0x83, 0x01, c.bit8}), ControlBytesAfterProgramLoad(3));
    Close();
  }
}

TEST_F(ZfProfileSetup, TimestampOffsetIsHostTimeMinusTheCameraTime) {
  Init();
  if (HasFatalFailure()) return;
  const double offset = *ztctx::timestamp_offset(camera_);
  EXPECT_GE(offset, before_ - kCameraSeconds100_5 - 1e-6);
  EXPECT_LE(offset, after_ - kCameraSeconds100_5 + 1e-6);

  // A later parse takes the camera time again: 0 s now.
  model_->SetCameraTime(0);
  const std::string text = ProfileText();
  const double before = com_NowSeconds();
  ASSERT_EQ(KV_OK, camera_->camera_ftbl.ParseProfile(handle_, camera_, text.c_str()));
  const double after = com_NowSeconds();
  EXPECT_GE(*ztctx::timestamp_offset(camera_), before - 1e-6);
  EXPECT_LE(*ztctx::timestamp_offset(camera_), after + 1e-6);
}

TEST_F(ZfProfileSetup, FirstModeIsQueuedOnceAndLaterParsesOnlyRewriteTheModeFlags) {
  Init();
  if (HasFatalFailure()) return;
  // The first parse queued mode 0 with exposure 0 over the whole frame; the
  // status thread loads it.
  EXPECT_EQ(1, SetModeCounter());
  bool loaded = false;
  for (int i = 0; i < 500 && !loaded; ++i) {
    ASSERT_TRUE(UnderLoadLock(camera_, [&] {
      loaded = *ztctx::descriptor_ring_index(camera_) == 1;
      if (!loaded) return;
      const TGModeDescriptor* d = tgRingDescriptor(camera_, 0);
      EXPECT_EQ(0u, d->mode_index);
      EXPECT_EQ(0u, d->exposure_us);
      EXPECT_EQ(640u, d->width);
      EXPECT_EQ(100u, d->height);
    }));
    if (!loaded) Sleep(2);
  }
  ASSERT_TRUE(loaded);
  EXPECT_EQ(1u, model_->sequences_received().size());

  // A second parse (under the TG lock, so that the loader adds nothing to
  // the control log meanwhile) queues nothing, writes the three control
  // bytes again and sets the mode flags; a chosen bit depth stays.
  const std::string text = ProfileText();
  ASSERT_TRUE(UnderLoadLock(camera_, [&] {
    *ztctx::tg_stopped(camera_) = 0;
    *ztctx::line_conversion(camera_) = 0;
    *ztctx::output_bit_depth(camera_) = 10;
    const size_t logged = model_->control_log().size();
    EXPECT_EQ(KV_OK, camera_->camera_ftbl.ParseProfile(handle_, camera_, text.c_str()));
    const std::vector<uint8_t> log = model_->control_log();
    EXPECT_EQ((std::vector<uint8_t>{0x83, 0x01, 0x08}),
              std::vector<uint8_t>(log.begin() + static_cast<ptrdiff_t>(logged), log.end()));
    EXPECT_EQ(1, *ztctx::set_mode_counter(camera_));
    EXPECT_EQ(0, *ztctx::pending_mode_count(camera_));
    EXPECT_EQ(1u, *ztctx::tg_stopped(camera_));
    EXPECT_EQ(1u, *ztctx::line_conversion(camera_));
    EXPECT_EQ(10u, *ztctx::output_bit_depth(camera_));
  }));
  Sleep(150);
  EXPECT_EQ(1u, model_->sequences_received().size());
}

TEST_F(ZfProfileSetup, FailedTimingProfileLeavesTheProfileNotAppliedAndTheAfeAlone) {
  Make(ProfileText());
  if (HasFatalFailure()) return;
  // The profile's first TG write (the chunk select) fails.
  port_->FailTgWriteAt(1);
  EXPECT_EQ(static_cast<int32_t>(fakehw::LegacyDirectTgPort::kFailed),
            ztInitializeHardware(handle_));
  EXPECT_EQ(0u, *ztctx::profile_applied_once(camera_));
  EXPECT_TRUE(model_->afe_words().empty());

  // The next parse runs the whole set-up again and now succeeds.
  const std::string text = ProfileText();
  ASSERT_EQ(KV_OK, camera_->camera_ftbl.ParseProfile(handle_, camera_, text.c_str()));
  EXPECT_EQ(1u, *ztctx::profile_applied_once(camera_));
  EXPECT_FALSE(model_->afe_words().empty());
  // No status thread runs: load what the two parses queued.
  for (int pass = 0; pass < 8 && *ztctx::pending_mode_count(camera_) > 0; ++pass) {
    camera_->camera_ftbl.PollStatus(handle_, camera_);
  }
  EXPECT_EQ(0, *ztctx::pending_mode_count(camera_));
}

// An AFE word that does not reach the camera fails the parse: the profile
// is not marked applied over an AFE never set up, and the next parse sets
// it up and applies the profile.
TEST_F(ZfProfileSetup, FailedAfeSetUpLeavesTheProfileNotAppliedAndTheNextParseSetsItUp) {
  // Which TG write of the first parse is its first AFE word.
  Make(ProfileText());
  if (HasFatalFailure()) return;
  const size_t opened = port_->tg_accesses().size();
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
  const auto accesses = port_->tg_accesses();
  int first_afe = 0;
  int writes = 0;
  for (size_t i = opened; i < accesses.size() && first_afe == 0; ++i) {
    if (!accesses[i].write) continue;
    ++writes;
    if (accesses[i].address == kZfAfeAddress) first_afe = writes;
  }
  ASSERT_GT(first_afe, 0);

  for (const int nth : {first_afe, first_afe + 20}) {
    SCOPED_TRACE("failing write " + std::to_string(nth));
    Make(ProfileText());
    if (HasFatalFailure()) return;
    port_->FailTgWriteAt(nth);
    EXPECT_EQ(static_cast<int32_t>(fakehw::LegacyDirectTgPort::kFailed),
              ztInitializeHardware(handle_));
    EXPECT_EQ(0u, *ztctx::profile_applied_once(camera_));

    const size_t words = model_->afe_words().size();
    const std::string text = ProfileText();
    ASSERT_EQ(KV_OK, camera_->camera_ftbl.ParseProfile(handle_, camera_, text.c_str()));
    EXPECT_EQ(1u, *ztctx::profile_applied_once(camera_));
    EXPECT_GT(model_->afe_words().size(), words) << "the AFE set-up ran again";
  }
}

// ---- the camera profile --------------------------------------------------------------------

using ZfProfileSetupCameraProfile = ZfProfileSetupBase;

TEST_F(ZfProfileSetupCameraProfile, SaveAppendsTheTemperatureAndModeLines) {
  Init();
  if (HasFatalFailure()) return;
  // The camera status thread's cooler regulation reads these values.
  ASSERT_EQ(KV_OK, com_CameraStatusThreadControl(handle_, camera_, 0));
  const double tadj[6] = {1.5, -2.25, 0.0, 3.0, 4.0, 0.125};
  std::copy(tadj, tadj + 6, ztctx::tadj(camera_));
  char text[2048] = "kept\n";
  ASSERT_EQ(KV_OK, camera_->camera_ftbl.SaveCameraProfile(handle_, camera_, text));
  EXPECT_STREQ(
      "kept\n"
      ": Version= 1\n"
      ": Tadj_H= 1.500000\n: Tadj_C= -2.250000\n: Tadj_N= 0.000000\n"
      ": Tadj_K= 3.000000\n: Tadj_T= 4.000000\n: Tadj_G= 0.125000\n"
      ": ModeCnt= 0\n"
      ": DefVsub= 1.000000 3.000000 \n"
      ": DefGain= 6.000000 9.000000 \n"
      ": ModeCnt= 2\n",
      text);
}

TEST_F(ZfProfileSetupCameraProfile, ParseKeepsTheSmallerModeCountAndRestoresOrRaisesTheGain) {
  Init();
  if (HasFatalFailure()) return;
  ASSERT_NE(nullptr, camera_->camera_ftbl.ParseProfileFFS);
  struct Case {
    const char* name;
    const char* text;
    uint32_t mode_count;
  };
  const Case cases[] = {
      {"more modes than the timing profile", ":ModeCnt = 0\n:DefVsub = 2 2\n:ModeCnt = 5\n", 2},
      {"fewer modes", ":ModeCnt = 1\n", 1},
      {"no text", nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KV_OK, camera_->camera_ftbl.ParseProfileFFS(handle_, c.text));
    EXPECT_EQ(c.mode_count, *ztctx::mode_count(camera_));
  }

  // The completion after it restores the saved gain and Vsub of a record
  // without tuning and raises a tuned record's gain by its offset.
  *ztctx::mode_count(camera_) = 2;
  EXPECT_EQ(KV_OK, camera_->camera_ftbl.ParseProfileFFS(
                       handle_, ":ModeCnt = 0\n\n   \n:DOTune = 1 0\n:DefGainOffs = 1.5 2\n"
                                ":DefGain = 30 31\n:DefVsub = 4 4\n:ModeCnt = 2\n"));
  EXPECT_EQ(2u, *ztctx::mode_count(camera_));
  EXPECT_DOUBLE_EQ(31.5, comModeRecordOf(camera_, 0)->Gain[0]);
  EXPECT_DOUBLE_EQ(4.0, comModeRecordOf(camera_, 0)->Vsub[0]);
  EXPECT_DOUBLE_EQ(9.0, comModeRecordOf(camera_, 1)->Gain[0]);
  EXPECT_DOUBLE_EQ(3.0, comModeRecordOf(camera_, 1)->Vsub[0]);
}

TEST_F(ZfProfileSetupCameraProfile, ParseStopsAtTheFirstRefusedLineAndNeedsAContext) {
  Init();
  if (HasFatalFailure()) return;
  const double vsub = comModeRecordOf(camera_, 0)->Vsub[1];
  // A row starting past record 63 is refused; the line after it is not read.
  EXPECT_EQ(KV_INVALID_TM_FILE, camera_->camera_ftbl.ParseProfileFFS(
                                   handle_, ":ModeCnt = 70\n:Vsub[1] = 1\n:ModeCnt = 0\n"
                                            ":Vsub[1] = 9 9\n"));
  EXPECT_EQ(2u, *ztctx::mode_count(camera_));
  EXPECT_DOUBLE_EQ(vsub, comModeRecordOf(camera_, 0)->Vsub[1]);

  EXPECT_EQ(KV_ERRORCAMCONTEXT, zf_ParseProfileFFS(nullptr, ":ModeCnt = 1\n"));
}

// ---- extensions -----------------------------------------------------------------------------

using ZfProfileSetupExtensions = ZfProfileSetupBase;

// 16.16 fixed point.
constexpr uint32_t Fixed(double v) { return static_cast<uint32_t>(v * 65536.0); }

TEST_F(ZfProfileSetupExtensions, SetAndGetInOrder) {
  Init();
  if (HasFatalFailure()) return;
  uint8_t gain_word[4] = {0x78, 0x56, 0x34, 0x12};
  model_->Write(kZfGainWordAddress, gain_word, sizeof(gain_word));

  struct Step {
    const char* name;
    uint32_t id;
    bool set;  // false: only read
    uint32_t value;
    int32_t set_answer;
    int32_t get_answer;
    uint32_t read;  // what the get gives after the step
  };
  const Step steps[] = {
      {"1000 Vsub, 16.16", 1000, true, Fixed(2.5), KV_OK, KV_OK, Fixed(2.5)},
      {"1000 takes the low 24 bits", 1000, true, 0x7F000000u | Fixed(3.25), KV_OK, KV_OK,
       Fixed(3.25)},
      {"1001 gain, 16.16", 1001, true, Fixed(12.25), KV_OK, KV_OK, Fixed(12.25)},
      {"1001 below MinGain", 1001, true, Fixed(1.0), KV_OK, KV_OK, Fixed(6.0)},
      {"1001 above MaxGain", 1001, true, Fixed(255.0), KV_OK, KV_OK, Fixed(45.0)},
      {"1002 channel-B offset", 1002, true, static_cast<uint32_t>(-3), KV_OK, KV_OK,
       static_cast<uint32_t>(-3)},
      {"1005 parsed default", 1005, false, 0, KV_OK, KV_OK, 12},
      {"1005 10 stored", 1005, true, 10, KV_OK, KV_OK, 10},
      {"1005 16 ignored", 1005, true, 16, KV_OK, KV_OK, 10},
      {"1005 14 stored", 1005, true, 14, KV_OK, KV_OK, 14},
      {"1005 0 stored", 1005, true, 0, KV_OK, KV_OK, 0},
      {"1006 GainCnt stored", 1006, true, 2, KV_OK, KV_OK, 2},
      {"1006 above GainCnt ignored", 1006, true, 3, KV_OK, KV_OK, 2},
      {"1007 not settable; read from 0x8D0000", 1007, true, 5, KV_INVALID_ARG, KV_OK,
       0x12345678},
      {"1400 DoBPC", 1400, true, 1, KV_OK, KV_OK, 1},
      {"1402", 1402, true, 7, KV_OK, KV_OK, 7},
      {"unknown 999", 999, true, 1, KV_INVALID_ARG, KV_INVALID_ARG, 0xAAAAAAAA},
      {"unknown 1003", 1003, true, 1, KV_INVALID_ARG, KV_INVALID_ARG, 0xAAAAAAAA},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.set) {
      EXPECT_EQ(s.set_answer, ztSetExtention(handle_, s.id, s.value));
    }
    uint32_t read = 0xAAAAAAAA;
    EXPECT_EQ(s.get_answer, ztGetExtention(handle_, s.id, &read));
    EXPECT_EQ(s.read, read);
  }
  EXPECT_EQ(-3, *ztctx::channel_b_gain_offset(camera_));
  EXPECT_EQ(1u, *ztctx::do_bpc(camera_));
  EXPECT_EQ(7u, *ztctx::extension_1402(camera_));
  // The reads of 1007 went through the direct port.
  const auto accesses = port_->tg_accesses();
  EXPECT_NE(accesses.end(), std::find_if(accesses.begin(), accesses.end(), [](const auto& a) {
              return !a.write && a.address == kZfGainWordAddress && a.length == 4;
            }));
}

TEST_F(ZfProfileSetupExtensions, GainAndVsubReachTheCurrentModeAtTheGainIndex) {
  Init();
  if (HasFatalFailure()) return;
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1006, 2));
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1000, Fixed(6.5)));
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1001, Fixed(20.0)));
  const ZtModeRecord* mode0 = comModeRecordOf(camera_, 0);
  EXPECT_DOUBLE_EQ(6.5, mode0->Vsub[2]);
  EXPECT_DOUBLE_EQ(20.0, mode0->Gain[2]);
  EXPECT_DOUBLE_EQ(1.0, mode0->Vsub[0]);
  EXPECT_DOUBLE_EQ(6.0, mode0->Gain[0]);

  // After a change to mode 1 the same index reaches mode 1's record.
  ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 1, 0, 0, 0, 0));
  uint32_t read = 0;
  ASSERT_EQ(KV_OK, ztGetExtention(handle_, 1001, &read));
  EXPECT_EQ(Fixed(11.0), read);
  ASSERT_EQ(KV_OK, ztGetExtention(handle_, 1000, &read));
  EXPECT_EQ(Fixed(6.0), read);
}

TEST_F(ZfProfileSetupExtensions, OriginsOfTheLastQueuedMode) {
  Init();
  if (HasFatalFailure()) return;
  struct Case {
    uint32_t mode;
    double horigin, vorigin;
  };
  for (const Case& c : {Case{1, 7, 3}, Case{0, 12, 5}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(KV_OK, ztSetMode(handle_, 2000, c.mode, 0, 0, 0, 0));
    double value = -1;
    EXPECT_EQ(KV_OK, ztGetExtentionDouble(handle_, 1096, &value));
    EXPECT_EQ(c.horigin, value);
    EXPECT_EQ(KV_OK, ztGetExtentionDouble(handle_, 1097, &value));
    EXPECT_EQ(c.vorigin, value);
  }
  double value = -1;
  EXPECT_EQ(KV_INVALID_ARG, ztGetExtentionDouble(handle_, 1098, &value));
  EXPECT_EQ(-1, value);
}

// ---- handlers that reach the transport -----------------------------------------------------

using ZfProfileSetupHandlers = ZfProfileSetupBase;

TEST_F(ZfProfileSetupHandlers, LedAndCameraResetAreQuadletWrites) {
  Init();
  if (HasFatalFailure()) return;
  const size_t before = port_->qlet_writes().size();
  EXPECT_EQ(KV_OK, ztSetLED(handle_, 1, 0x55));
  EXPECT_EQ(KV_OK, ztResetCamera(handle_));
  const auto writes = port_->qlet_writes();
  using QletWrite = fakehw::LegacyDirectTgPort::QletWrite;
  EXPECT_EQ((std::vector<QletWrite>{{0x48CC, 0x55}, {0x48FC, 0}}),
            std::vector<QletWrite>(writes.begin() + static_cast<ptrdiff_t>(before),
                                   writes.end()));
}

TEST_F(ZfProfileSetupHandlers, ResetHardwareMarksTheTgForReinitialisation) {
  Init();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(UnderLoadLock(camera_, [&] {
    *ztctx::tg_stopped(camera_) = 0;
    EXPECT_EQ(KV_OK, ztResetHardware(handle_));
    EXPECT_EQ(1u, *ztctx::tg_stopped(camera_));
  }));
}

}  // namespace zf_profile_setup_test
