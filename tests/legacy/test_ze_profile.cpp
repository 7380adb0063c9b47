// The ze family's timing profile through the product path: a kit ze camera
// initialised from the synthetic profile, then its context, its timing
// context's programs and its mode records inspected.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/sensors/SAL_ZE_ICX_Program.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProcessing.h"
#include "legacy/comStuff.h"
#include "legacy/zeFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFlashFiles.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_ze_profile.h"
#include "tests/support/log_capture.h"

namespace ze_profile_test {

constexpr uint32_t kZeCode = 0x5A453031;  // "ZE01"
constexpr uint8_t kDeviceState = 2;

// A kit ze camera with the given profile, opened (initialise it yourself).
class ZeCamera {
 public:
  explicit ZeCamera(const std::string& profile = kvtest::ZeProfile(), int cooled = 1)
      : harness_(kvtest::LegacyHarnessCamera::kKitUsb3, kZeCode, true, 0, cooled) {
    harness_.UseZeFamily(profile);
  }
  ~ZeCamera() {
    for (ZTDEVICEHANDLE* handle : handles_) ztUninitialize(handle);
  }
  ZTDEVICEHANDLE* Open() {
    ZTDEVICEHANDLE* handle = harness_.Open();
    if (handle != nullptr) handles_.push_back(handle);
    return handle;
  }
  kvtest::LegacyCameraHarness& harness() { return harness_; }
  fakehw::LegacyUsb3Camera& kit() { return *harness_.kit_camera(); }

 private:
  kvtest::LegacyCameraHarness harness_;
  std::vector<ZTDEVICEHANDLE*> handles_;
};

std::vector<std::string> Names(const TGProgram& p, int32_t count) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    names.emplace_back(p.Named[i].name, strnlen(p.Named[i].name, 16));
  }
  return names;
}

std::vector<uint32_t> WordsOf(const TGProgram& p, const char* name) {
  const int32_t row = ze_FindEntryByName(&p, name);
  if (row < 0) return {};
  const IcxNamedRow& r = p.Named[row];
  const uint32_t* first = p.PatternWords + (r.start - 256) * 2;
  return std::vector<uint32_t>(first, first + r.length);
}

// ---- the program catalogue, template and working copy ---------------------------------

// The other programs come first in profile order, then the shift copies of
// the B read-outs, then the read-outs and line ends; every start is 256 plus
// half the words before it; the template adds four variant rows and slots
// sized by the longest line program (RD1B, RD1BT, HSWP: 4 words).
TEST(ZeProfileTimingPrograms, CatalogueOrderShiftCopiesStartsAndVariantSlots) {
  ZeCamera ze;
  ZTDEVICEHANDLE* h = ze.Open();
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(KV_OK, ztInitializeHardware(h));
  _CAMERA* camera = h->camera;
  const TGProgram* cat = SAL_ZE_ICX_TimingProgram(camera, 0);
  const TGProgram* tmpl = SAL_ZE_ICX_TimingProgram(camera, 1);
  const TGProgram* work = SAL_ZE_ICX_TimingProgram(camera, 2);
  ASSERT_NE(nullptr, cat);
  ASSERT_NE(nullptr, tmpl);
  ASSERT_NE(nullptr, work);

  const std::vector<std::string> order = {"H1US", "H10US", "SHT",   "SWP1", "RP1B",
                                          "RS1",  "RS2",   "RS4",   "RD1B", "RD1BT",
                                          "RD2B", "RD4B",  "HSWP"};
  EXPECT_EQ(order, Names(*cat, cat->NamedCount));

  // The words of every row are the profile's words of its program.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> source;
  for (const kvtest::ZeTestProgram& p : kvtest::ZeTestPrograms()) {
    std::vector<uint32_t> words;
    for (const char* w : p.words) words.push_back(std::stoul(w, nullptr, 16));
    source.emplace_back(p.name, words);
  }
  auto words_of = [&](const std::string& name) {
    for (const auto& [n, w] : source) {
      if (n == name) return w;
    }
    return std::vector<uint32_t>{};
  };
  // Programs follow each other, each on the next word pair.
  uint32_t before = 0;
  for (int32_t i = 0; i < cat->NamedCount; ++i) {
    const IcxNamedRow& row = cat->Named[i];
    SCOPED_TRACE(row.name);
    before += before % 2;
    EXPECT_EQ(256 + before / 2, row.start);
    before += static_cast<uint32_t>(row.length);
    if (i < 5 || i > 7) EXPECT_EQ(words_of(row.name), WordsOf(*cat, row.name));
  }
  EXPECT_EQ(words_of("RD1B"), WordsOf(*cat, "RS1")) << "RS1 copies RD1B, not RD1BT";
  EXPECT_NE(words_of("RD1BT"), WordsOf(*cat, "RS1"));
  EXPECT_EQ(words_of("RD2B"), WordsOf(*cat, "RS2"));
  EXPECT_EQ(words_of("RD4B"), WordsOf(*cat, "RS4"));
  EXPECT_EQ(257, cat->Named[ze_FindEntryByName(cat, "RS1")].clocks) << "the period of RD1B";
  EXPECT_EQ(words_of("H10US"), WordsOf(*cat, "H10US"));

  EXPECT_EQ(cat->NamedCount + 4, tmpl->NamedCount);
  EXPECT_EQ(order, Names(*tmpl, cat->NamedCount));
  EXPECT_EQ(static_cast<int32_t>(before + before % 2), tmpl->BaseWords);
  EXPECT_EQ(16, tmpl->VariantWords) << "the longest RD/HSWP program has 4 words";
  EXPECT_EQ(static_cast<int32_t>((512 - before) / 16), tmpl->VariantCount);
  EXPECT_EQ(0, std::memcmp(tmpl->PatternWords, cat->PatternWords, sizeof(uint32_t) * before));
  EXPECT_EQ(tmpl->NamedCount, work->NamedCount);
  EXPECT_EQ(tmpl->BaseWords, work->BaseWords);
  EXPECT_EQ(tmpl->VariantCount, work->VariantCount);
}

// ---- the reset defaults, the per-mode values and the read-out offset -------------------

// RP1B's read-out start words 0x35010 and 0x2D04F: the largest time 0x4F
// sets every parsed mode's read-out offset to 0x4F x 4 / its TG clock (the
// profile's own RP_offs of 10 us is replaced).
TEST(ZeProfileModes, ReadoutOffsetDefaultsAndDerivedTotals) {
  kvtest::ZeTestMode wide;
  wide.cx = 96;
  kvtest::ZeTestMode narrow;
  narrow.cx = 32;
  narrow.cy = 8;
  ZeCamera ze(kvtest::ZeProfile({wide, narrow}));
  ZTDEVICEHANDLE* h = ze.Open();
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(KV_OK, ztInitializeHardware(h));
  _CAMERA* camera = h->camera;
  ASSERT_EQ(2u, *ztctx::mode_count(camera));
  for (uint32_t m = 0; m < 2; ++m) {
    SCOPED_TRACE(m);
    const ZtModeRecord* r = comModeRecordOf(camera, m);
    EXPECT_DOUBLE_EQ(0x4F * 4 / 20e6, r->RP_offs);
    EXPECT_EQ(r->dwCy, r->total_lines) << "no vertical parts: the line count is the height";
  }
  EXPECT_EQ(96 + 16, comModeRecordOf(camera, 0)->Htotal) << "a given line length stays";

  const ComContextState* state = comStateOf(camera);
  EXPECT_DOUBLE_EQ(3.05, state->MinGain);
  EXPECT_DOUBLE_EQ(47.3, state->MaxGain);
  EXPECT_DOUBLE_EQ(17.0, state->kVsub);
  EXPECT_DOUBLE_EQ(5.0, state->MinVsub);
  EXPECT_DOUBLE_EQ(15.0, state->MaxVsub);
  // A record the profile leaves alone keeps the reset's values.
  for (uint32_t m : {2u, 63u}) {
    SCOPED_TRACE(m);
    const ZtModeRecord* r = comModeRecordOf(camera, m);
    EXPECT_EQ(1, r->dwBinX);
    EXPECT_EQ(1, r->dwBinY);
    EXPECT_EQ(32, r->minCy);
    EXPECT_STREQ("HSWP", r->HSWP);
    EXPECT_STREQ("SWP1", r->SWP);
  }
}

// The profile's values reach the CCD handlers' profile record.
TEST(ZeProfileModes, HandlerProfileTakesTheTimingTables) {
  std::string profile = kvtest::ZeProfile();
  profile += ":APatCnt = 0\n:HTO = 7 8 9 10 11 12\n:APatCnt = 1\n-NCR = 1\n-kVsub = 12.5\n";
  ZeCamera ze(profile);
  ZTDEVICEHANDLE* h = ze.Open();
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(KV_OK, ztInitializeHardware(h));
  SAL_ZE_ICX_TimingContext* context = SAL_ZE_ICX_TimingContextOf(h->camera);
  ASSERT_NE(nullptr, context);
  const SAL_ZE_ICX_Profile& p = context->record.profile;
  EXPECT_EQ(1, p.APatCnt);
  EXPECT_EQ(7, p.PatternTable[0][0]);
  EXPECT_EQ(12, p.PatternTable[0][5]);
  EXPECT_DOUBLE_EQ(12.5, p.kVsub);
  EXPECT_DOUBLE_EQ(10e6, p.ClockTable[1].HS_TG_Freq);
  EXPECT_EQ(1, context->record.NCR);
}

// ---- the camera profile from the flash ------------------------------------------------

// Its lines go through the keys parser; the mode count never grows past
// the timing profile's, and a smaller one is kept.
TEST(ZeProfileFlash, CameraProfileKeepsTheSmallerModeCount) {
  kvtest::ZeTestMode a;
  ZeCamera ze(kvtest::ZeProfile({a, a}));
  ZTDEVICEHANDLE* h = ze.Open();
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(KV_OK, ztInitializeHardware(h));
  _CAMERA* camera = h->camera;
  ASSERT_EQ(ze_ParseProfileFFS, camera->camera_ftbl.ParseProfileFFS);
  struct Case {
    const char* text;
    uint32_t modes;
  };
  for (const Case& c : {Case{":ModeCnt = 0\n:dwCx = 48 40 40 40\n:ModeCnt = 4\n", 2},
                        Case{"\n  \n:ModeCnt = 0\n:dwCx = 44\n:ModeCnt = 1\n", 1}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KV_OK, camera->camera_ftbl.ParseProfileFFS(h, c.text));
    EXPECT_EQ(c.modes, *ztctx::mode_count(camera));
  }
  EXPECT_EQ(44, comModeRecordOf(camera, 0)->dwCx);
  EXPECT_EQ(40, comModeRecordOf(camera, 1)->dwCx);
  // A refused line stops the parse with its code.
  EXPECT_EQ(KV_INVALID_TM_FILE,
            camera->camera_ftbl.ParseProfileFFS(h, "/NAMETOOLONGFORTHETABLE 2 3\n:dwCx = 8\n"));
  EXPECT_EQ(44, comModeRecordOf(camera, 0)->dwCx);
}

BPL_ENV* BadPixelEnv(_CAMERA* camera) {
  ImageProcessor* p = com_ProcessorAt(camera, kComBadPixelProcessor);
  return p == nullptr ? nullptr : BPL_GetEnv(p);
}

uint32_t ListedPoints(BPL_ENV* env) {
  uint32_t most = 0;
  for (uint32_t i = 0; i < env->list_count; ++i) most = std::max(most, env->lists[i].points.count);
  return most;
}

// The list on the camera flash reaches the bad-pixel processor; without the
// file the processor keeps no list and the set-up goes on.
TEST(ZeProfileFlash, BadPixelListFromTheCameraFlash) {
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    ZeCamera ze;
    ZTDEVICEHANDLE* h = ze.Open();
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(KV_OK, kvWriteFileFFS(h, kZtFlashPartitionName, nullptr, 0));
    if (present) {
      const std::string list = "DP=3,4\nDP=10,12\n";
      ASSERT_EQ(KV_OK, kvWriteFileFFS(h, "bad_items_list.txt", list.data(),
                                      static_cast<uint32_t>(list.size())));
    }
    int32_t answer = -1;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { answer = ztInitializeHardware(h); });
    EXPECT_EQ(KV_OK, answer);
    BPL_ENV* env = BadPixelEnv(h->camera);
    ASSERT_NE(nullptr, env);
    const bool missing =
        log.find("Bad Pixel List file 'mmf1/bad_items_list.txt' not found\n") != std::string::npos;
    EXPECT_EQ(!present, missing) << log;
    EXPECT_EQ(present, log.find("Time needed to read BPL:") != std::string::npos) << log;
    EXPECT_EQ(present ? 2u : 0u, ListedPoints(env));
  }
}

// ---- the set-up around the profile ---------------------------------------------------

// A second hardware initialisation of the context (another open) only
// refreshes the flags: the programs stay as the first parse left them.
TEST(ZeProfileSetUp, SecondInitialisationOnlyRefreshesFlags) {
  ZeCamera ze;
  ZTDEVICEHANDLE* first = ze.Open();
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(KV_OK, ztInitializeHardware(first));
  _CAMERA* camera = first->camera;
  TGProgram* cat = SAL_ZE_ICX_TimingProgram(camera, 0);
  ASSERT_NE(nullptr, cat);
  cat->Named[0].clocks = 4242;
  *ztctx::tg_stopped(camera) = 0;
  *ztctx::tuning_reload(camera) = 0;
  *ztctx::output_bit_depth(camera) = 0;
  ASSERT_EQ(KV_OK, camera->camera_ftbl.ParseProfile(first, camera, kvtest::ZeProfile().c_str()));
  EXPECT_EQ(4242, cat->Named[0].clocks) << "no new parse";
  EXPECT_EQ(1u, *ztctx::tg_stopped(camera));
  EXPECT_EQ(1u, *ztctx::tuning_reload(camera));
  EXPECT_EQ(1u, *ztctx::line_conversion(camera));
  EXPECT_EQ(12u, *ztctx::output_bit_depth(camera));
}

// A device state other than 0 resets a controller up to firmware 2.6 (55);
// a newer one has it written back as 0.
TEST(ZeProfileSetUp, DeviceStateByFirmware) {
  struct Case {
    uint8_t major, minor;
    uint16_t state;
    int32_t answer;
    int resets;
    std::vector<uint16_t> writes;
  };
  for (const Case& c : {Case{2, 6, 3, KV_DEVICE_HAS_BEEN_RESETED, 1, {}},
                        Case{2, 7, 3, KV_OK, 0, {0}}, Case{2, 7, 0, KV_OK, 0, {}}}) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " state " +
                 std::to_string(c.state));
    ZeCamera ze;
    ze.kit().SetFirmware(c.minor, c.major);
    ze.kit().SetFpga(kDeviceState, c.state);
    ZTDEVICEHANDLE* h = ze.Open();
    ASSERT_NE(nullptr, h);
    int32_t answer = -1;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { answer = ztInitializeHardware(h); });
    EXPECT_EQ(c.answer, answer);
    EXPECT_EQ(c.writes, ze.kit().FpgaValues(kDeviceState));
    EXPECT_EQ(c.resets != 0,
              log.find("Error: zk_InitHardware unknown device state - reset started\n") !=
                  std::string::npos);
    EXPECT_EQ(c.answer == KV_OK ? 1u : 0u, *ztctx::profile_applied_once(h->camera));
  }
}

// "config.ini" keys of the ze section; 1234 stands for a missing key.
TEST(ZeProfileSetUp, ConfigKeysWithTheMissingStandIn) {
  struct Case {
    const char* keys;
    uint32_t pptb, do_bpc, do_cccd;
  };
  for (const Case& c : {Case{"", 1024, 0, 1}, Case{"PPTB=2048\nDoBPC=1\nDoCCCD=0\n", 2048, 1, 0},
                        Case{"PPTB=1234\nDoBPC=1234\nDoCCCD=1234\n", 1024, 0, 1}}) {
    SCOPED_TRACE(c.keys);
    ZeCamera ze;
    ze.harness().AddFile(kLegacyConfigFileName,
                         std::string("[") + kLegacyConfigSection + "]\n" + c.keys);
    ZTDEVICEHANDLE* h = ze.Open();
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(KV_OK, ztInitializeHardware(h));
    EXPECT_EQ(c.pptb, *ztctx::pptb(h->camera));
    EXPECT_EQ(c.pptb, *ztctx::pptb_working(h->camera));
    EXPECT_EQ(c.do_bpc, *ztctx::do_bpc(h->camera));
    EXPECT_EQ(c.do_cccd, *ztctx::do_cccd(h->camera));
    EXPECT_EQ(3600u, *ztctx::bus_speed(h->camera));
  }
}

}  // namespace ze_profile_test
