// The zl family's cooler settings on the kit USB 3.0 camera: the model's
// ".tng" settings file in the harness's install directory, read at the
// profile parse of hardware initialisation (and, for the tables, by the load
// called again on the same opened camera), and the model's built-in copy of
// the settings when there is no file. Shows which file admits which camera,
// the per-serial sections, the sensor offsets, values the camera cannot
// take, the built-in copy's line forms and hostile texts.
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comStatusThread.h"
#include "legacy/w5api.h"
#include "legacy/zlFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztResources.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_zf_profile.h"
#include "tests/support/log_capture.h"

namespace zl_cooler_settings_test {

// Checks what zl_LoadCoolerSettings leaves in the camera context for a given settings text. A test
// puts a file or a built-in copy in place and calls Initialise(), whose profile parse runs the
// load once. The table tests then repeat the load on the same camera: place a text, fill the
// context with sentinels, load, and compare the answer, the 22 words and the eight offsets. A
// sentinel left over means the load did not touch that value, which a default alone could not
// show. The model and resource tables are registered by address outside the fixture, so TearDown
// puts the previous ones back.
constexpr uint32_t kZlCode = ('Z' << 24) | ('L' << 16) | ('0' << 8) | '1';
constexpr char kSettingsFile[] = "ZL01.tng";
constexpr uint32_t kKit = kvtest::LegacyCameraHarness::kKitSerial;
// Leading zeros and letters are both present, so section names built from it depend on the padding
// and the hexadecimal form.
constexpr uint32_t kOther = 0x0000ABCD;
// Were the two equal, the cases about another camera would be testing the camera's own sections.
static_assert(kKit != kOther);

constexpr size_t kWords = 2 * kZlRegulationWords;
using Words = std::array<uint16_t, kWords>;  // the first set, then the second
using Offsets = std::array<double, 8>;

// One row for each set, in key order: TTP is 2000 in the first and 3000 in the second, FMAX is
// 1750 and 2000.
constexpr Words kDefaults = {2000, 110, 3200, 24, 0, 2047, 2047, 3600, 1000, 86, 1750,
                             3000, 90,  2000, 0,  0, 1000, 1600, 3600, 1000, 86, 2000};
// What the context holds before a load in the tables: no value a load can
// take from its defaults.
Words SentinelWords() {
  Words w{};
  // The values run from 40000 to 40021, all different, so a word that lands in the wrong place is
  // noticed too.
  for (size_t i = 0; i < kWords; ++i) w[i] = static_cast<uint16_t>(40000 + i);
  return w;
}
// Entry i is 100.5 + i. Halves are exact in a double, so the offsets can be compared with plain
// equality.
constexpr Offsets kSentinelOffsets = {100.5, 101.5, 102.5, 103.5, 104.5, 105.5, 106.5, 107.5};
constexpr Offsets kZeroOffsets = {};

// Word indexes by key (second set: + 11).
constexpr size_t kTTP = 0, kTKF = 1, kTKI = 3, kTMAX1 = 6, kFMAX = 10;
constexpr size_t kSecond = kZlRegulationWords;

// Gives the form that serials take in section and key names, eight upper-case digits with leading
// zeros: kOther becomes "0000ABCD". The file's SerialNumber, by contrast, is written in decimal.
std::string Hex(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", serial);
  return text;
}

// Works on its own copy, so kDefaults stays as it is. Indexes are not checked and must be below
// kWords; if one is listed twice, the last value counts.
Words With(Words base, std::vector<std::pair<size_t, uint16_t>> changes) {
  for (const auto& [index, value] : changes) base[index] = value;
  return base;
}

// The kit camera with the zl family and the harness's install directory;
// the cooler-model table names the camera's model with the resource id
// `resource_` (changed by the tests before or after the camera comes up).
class ZlCoolerSettings : public ::testing::Test {
 protected:
  // Does not open the camera. The load runs during hardware initialisation, so a test first has to
  // choose its file, model row or copy and then call Initialise().
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(kvtest::LegacyHarnessCamera::kKitUsb3,
                                                             kZlCode, true, 0, 1);
    const ZtModelRow row{{kZlCode, 0, 0}, "ZL01.TM", 0, zl_InitFtbl, 1, kZtModelChoiceNone};
    harness_->UseRealFamily(row);
    harness_->AddFile("ZL01.TM", kvtest::ZfOneModeProfile({}));
    SetModelResource(139);
    // Only the address of models_ is registered, so later changes to it count at the next load
    // without registering again.
    previous_models_ = zlSetCoolerModels(&models_);
  }

  // The camera is closed while the tables it was opened with are still in place; the previous
  // tables go back before the fixture's own are destroyed.
  void TearDown() override {
    if (handle_ != nullptr) EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    handle_ = nullptr;
    // Null here means that UseResource was never called, so there is nothing to put back.
    if (previous_resources_ != nullptr) ztSetResourceTable(previous_resources_);
    zlSetCoolerModels(previous_models_);
    harness_.reset();
  }

  // The camera's model row: its built-in copy's resource id (0: none).
  void SetModelResource(uint32_t resource) {
    model_rows_[0] = ZlCoolerModelRow{kZlCode, resource};
    // The count of 1 brings the row into force; the test of a model without cooler settings sets
    // the count to 0 after this.
    models_ = ZlCoolerModelTable{model_rows_, 1};
  }

  // Opens the camera and runs hardware initialisation, whose profile parse
  // loads the cooler settings; the status thread is stopped afterwards.
  void Initialise() {
    // An ASSERT that fails in this helper ends only the helper. The other members use camera_, so
    // they may be called only after it has succeeded.
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    // From here on nothing but the test works on the camera while the context is overwritten and
    // compared.
    ASSERT_EQ(KV_OK, com_CameraStatusThreadControl(handle_, camera_, 0));
  }

  void WriteFile(const std::string& text) { harness_->AddFile(kSettingsFile, text); }
  // The directory and the name are joined as they are, so install_dir() has to end with a
  // separator.
  void RemoveFile() { std::filesystem::remove(harness_->install_dir() + kSettingsFile); }

  // Resources seen by the loads from now on: only `id` with `text` (none
  // for an empty text).
  void UseResource(uint32_t id, const std::string& text) {
    // Assigned before the pointers are taken, because assignment may move the string's buffer. The
    // resource refers to this member by its start and end, so the text must not change while the
    // table is in use.
    resource_text_ = text;
    resource_ = ZtResource{id, reinterpret_cast<const uint8_t*>(resource_text_.data()),
                           reinterpret_cast<const uint8_t*>(resource_text_.data()) +
                               resource_text_.size()};
    // An empty text gives a table without entries, not an entry of length zero.
    resources_ = ZtResourceTable{&resource_, text.empty() ? 0u : 1u};
    const ZtResourceTable* previous = ztSetResourceTable(&resources_);
    // Only the first call remembers the table it replaced. A later call gets resources_ itself
    // back, and keeping that would make TearDown register a member that is about to be destroyed.
    if (previous_resources_ == nullptr) previous_resources_ = previous;
  }

  // Joins the two sets, which the context keeps apart, into one array: words 0 to 10 and 11 to 21.
  // The copy sizes are in bytes, hence the factor 2.
  Words ContextWords() const {
    Words w{};
    std::memcpy(w.data(), ztctx::regulation_set_1(camera_), kZlRegulationWords * 2);
    std::memcpy(w.data() + kSecond, ztctx::regulation_set_2(camera_), kZlRegulationWords * 2);
    return w;
  }
  Offsets ContextOffsets() const {
    Offsets o{};
    std::memcpy(o.data(), ztctx::tadj_offsets(camera_), sizeof(o));
    return o;
  }
  // The reverse of the two readers above, with the same layout.
  void PutContext(const Words& w, const Offsets& o) {
    std::memcpy(ztctx::regulation_set_1(camera_), w.data(), kZlRegulationWords * 2);
    std::memcpy(ztctx::regulation_set_2(camera_), w.data() + kSecond, kZlRegulationWords * 2);
    std::memcpy(ztctx::tadj_offsets(camera_), o.data(), sizeof(o));
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  ZlCoolerModelRow model_rows_[1] = {};
  ZlCoolerModelTable models_{model_rows_, 1};
  const ZlCoolerModelTable* previous_models_ = nullptr;
  std::string resource_text_;
  ZtResource resource_{};
  ZtResourceTable resources_{nullptr, 0};
  const ZtResourceTable* previous_resources_ = nullptr;
};

// A settings file of every camera: general sections with some keys, the
// kit camera's own per-serial sections, another camera's, and the kit
// camera's offsets.
std::string FullFile(const std::string& serial_line) {
  // The numbers 997 to 999 and the row of nines belong to the other camera, so any of them in the
  // context shows that a foreign section or key was read.
  return serial_line +
         "[Camera]\nTTP = 1500\nTKF = 120\nFMAX = 1800\n"
         "[Cooler]\nTTP = 2500\nTKI = 7\n"
         "[Camera_" + Hex(kKit) + "]\nTKF = 130\n"
         "[Cooler_" + Hex(kKit) + "]\nTMAX1 = 1700\n"
         "[Camera_" + Hex(kOther) + "]\nTTP = 999\nTKF = 998\n"
         "[Cooler_" + Hex(kOther) + "]\nTTP = 997\n"
         "[TADJ]\nTADJ_" + Hex(kKit) + " = 0.5 -1.25 2 3 4 5 6 7.75\n"
         "TADJ_" + Hex(kOther) + " = 9 9 9 9 9 9 9 9\n";
}
// In the first set the general TKF of 120 gives way to the kit's own 130, while TTP and FMAX stay
// general because the own section does not name them. The second set takes TTP and TKI from the
// general section and TMAX1 from its own.
const Words kFullFileWords = With(kDefaults, {{kTTP, 1500},
                                              {kTKF, 130},
                                              {kFMAX, 1800},
                                              {kSecond + kTTP, 2500},
                                              {kSecond + kTKI, 7},
                                              {kSecond + kTMAX1, 1700}});
constexpr Offsets kFullFileOffsets = {0.5, -1.25, 2, 3, 4, 5, 6, 7.75};

// ---- through hardware initialisation's profile parse ----------------------------------

TEST_F(ZlCoolerSettings, TheProfileParseLoadsTheModelsFileWithTheCamerasOwnSections) {
  // Serial number 0 admits every camera.
  WriteFile(FullFile("[Settings]\nSerialNumber = 0\n"));
  Initialise();
  EXPECT_EQ(kFullFileWords, ContextWords());
  EXPECT_EQ(kFullFileOffsets, ContextOffsets());
}

TEST_F(ZlCoolerSettings, AFileOfAnotherCameraIsRefusedAndTheParseGoesOnWithTheSetsItHad) {
  WriteFile(FullFile("[Settings]\nSerialNumber = " + std::to_string(kKit) + "\n"));
  Initialise();
  ASSERT_EQ(kFullFileWords, ContextWords()) << "the camera's own serial number admits it";

  // The next parse of the profile meets a file of another camera: the load
  // refuses it, the parse does not take the refusal as its own answer.
  WriteFile("[Settings]\nSerialNumber = " + std::to_string(kOther) +
            "\n[Camera]\nTTP = 1\n[TADJ]\nTADJ_" + Hex(kKit) + " = 1 1 1 1 1 1 1 1\n");
  *ztctx::profile_applied_once(camera_) = 0;
  // The parse answers KV_OK although the load inside it is refused; the direct load further down
  // meets the same file and does answer KV_UNKNOWN_HARDWARE. The ones in this file would show in
  // the first TTP and in the offsets if anything were taken from it.
  EXPECT_EQ(KV_OK, camera_->camera_ftbl.ParseProfile(handle_, camera_,
                                                     kvtest::ZfOneModeProfile({}).c_str()));
  EXPECT_EQ(kFullFileWords, ContextWords());
  EXPECT_EQ(kFullFileOffsets, ContextOffsets());
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, zl_LoadCoolerSettings(handle_, camera_));
  EXPECT_EQ(kFullFileWords, ContextWords());
}

TEST_F(ZlCoolerSettings, WithoutAFileTheParseReadsTheBuiltInCopy) {
  // In the copy the offsets line needs no [TADJ] section; here it stands below [Cooler]. Tabs and
  // CRLF line ends are accepted as well.
  harness_->AddResource(139, "[Camera]\r\nTTP\t= 1234\r\n\r\n[Cooler]\r\nTKF\t= 77\r\nTADJ_" +
                                 Hex(kKit) + "= 1 2 3 4 5 6 7 8\r\n");
  Initialise();
  EXPECT_EQ(With(kDefaults, {{kTTP, 1234}, {kSecond + kTKF, 77}}), ContextWords());
  EXPECT_EQ((Offsets{1, 2, 3, 4, 5, 6, 7, 8}), ContextOffsets());
}

TEST_F(ZlCoolerSettings, AModelWithoutFileOrCopyLogsTheErrorAndKeepsTheDefaults) {
  SetModelResource(0);
  // Captured at the fatal level, so the line has to be logged with that severity to be seen.
  // Initialisation itself still succeeds, as its own assertions show.
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { Initialise(); });
  EXPECT_NE(std::string::npos, log.find("Error: SetCoolingParams\n")) << log;
  EXPECT_EQ(kDefaults, ContextWords());
  EXPECT_EQ(kZeroOffsets, ContextOffsets());

  // After initialisation the context already holds the defaults and zeros, so without the
  // sentinels a load that did nothing would pass.
  PutContext(SentinelWords(), kSentinelOffsets);
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, zl_LoadCoolerSettings(handle_, camera_));
  EXPECT_EQ(kDefaults, ContextWords()) << "the defaults are set before the copy is looked for";
  EXPECT_EQ(kZeroOffsets, ContextOffsets());
}

TEST_F(ZlCoolerSettings, AModelWithoutCoolerSettingsLeavesTheContextAlone) {
  WriteFile(FullFile(""));
  // With no row for the model the load answers KV_OK and does not even set the defaults, although
  // a settings file is there. This differs from a row with resource id 0, which gives the defaults
  // and an error.
  models_ = ZlCoolerModelTable{model_rows_, 0};
  Initialise();
  PutContext(SentinelWords(), kSentinelOffsets);
  EXPECT_EQ(KV_OK, zl_LoadCoolerSettings(handle_, camera_));
  EXPECT_EQ(SentinelWords(), ContextWords());
  EXPECT_EQ(kSentinelOffsets, ContextOffsets());
}

// ---- the settings file, case by case on one camera ------------------------------------

struct FileCase {
  const char* what;
  std::string text;
  int32_t answer;
  Words words;      // expected sets
  Offsets offsets;  // expected offsets
};

// Runs each case on the opened camera: the context holds the sentinels, the
// file holds the case's text.
class ZlCoolerSettingsTable : public ZlCoolerSettings {
 protected:
  // Each case starts from a new file and full sentinels, so the order of the cases does not
  // matter. The checks do not stop the loop, and the trace names the case that failed.
  void RunFileCases(const std::vector<FileCase>& cases) {
    for (const FileCase& c : cases) {
      SCOPED_TRACE(c.what);
      WriteFile(c.text);
      PutContext(SentinelWords(), kSentinelOffsets);
      EXPECT_EQ(c.answer, zl_LoadCoolerSettings(handle_, camera_));
      EXPECT_EQ(c.words, ContextWords());
      EXPECT_EQ(c.offsets, ContextOffsets());
    }
  }
};

TEST_F(ZlCoolerSettingsTable, WhichFilesAdmitTheCamera) {
  Initialise();
  const std::string body = "[Camera]\nTTP = 1500\n";
  const Words applied = With(kDefaults, {{kTTP, 1500}});
  // A file is refused before the defaults are set, so the words keep their sentinels. An admitted
  // file first gives all words their defaults, but it leaves the offsets alone unless it has this
  // camera's TADJ key.
  const Words sentinel = SentinelWords();
  // The sum needs 64 bits; in 32 bits it would wrap round to kKit, and the case would test the
  // camera's own serial instead.
  const std::string wrapped = std::to_string(uint64_t{kKit} + (uint64_t{1} << 32));
  RunFileCases({
      {"serial 0", "[Settings]\nSerialNumber = 0\n" + body, KV_OK, applied, kSentinelOffsets},
      {"no serial", body, KV_OK, applied, kSentinelOffsets},
      {"empty serial", "[Settings]\nSerialNumber =\n" + body, KV_OK, applied, kSentinelOffsets},
      {"own serial", "[Settings]\nSerialNumber=" + std::to_string(kKit) + "\n" + body, KV_OK,
       applied, kSentinelOffsets},
      {"another serial", "[Settings]\nSerialNumber = " + std::to_string(kOther) + "\n" + body,
       KV_UNKNOWN_HARDWARE, sentinel, kSentinelOffsets},
      // Cut to 32 bits it would be the camera's own.
      {"own serial + 2^32", "[Settings]\nSerialNumber = " + wrapped + "\n" + body,
       KV_UNKNOWN_HARDWARE, sentinel, kSentinelOffsets},
      {"negative serial", "[Settings]\nSerialNumber = -1\n" + body, KV_UNKNOWN_HARDWARE, sentinel,
       kSentinelOffsets},
      {"serial not a number", "[Settings]\nSerialNumber = abc\n" + body, KV_UNKNOWN_HARDWARE,
       sentinel, kSentinelOffsets},
  });
}

TEST_F(ZlCoolerSettingsTable, PerSerialSectionsCountOnlyForTheirCamera) {
  Initialise();
  // Both general sections give a value that the own sections change, which makes the precedence
  // visible: TKF goes from 120 to 130 and the second TTP from 2500 to 2600.
  const std::string general = "[Camera]\nTTP = 1500\nTKF = 120\n[Cooler]\nTTP = 2500\n";
  RunFileCases({
      {"own sections", general + "[Camera_" + Hex(kKit) + "]\nTKF = 130\n[Cooler_" + Hex(kKit) +
                           "]\nTTP = 2600\n",
       KV_OK, With(kDefaults, {{kTTP, 1500}, {kTKF, 130}, {kSecond + kTTP, 2600}}),
       kSentinelOffsets},
      {"another camera's sections", general + "[Camera_" + Hex(kOther) + "]\nTKF = 130\n[Cooler_" +
                                        Hex(kOther) + "]\nTTP = 2600\n",
       KV_OK, With(kDefaults, {{kTTP, 1500}, {kTKF, 120}, {kSecond + kTTP, 2500}}),
       kSentinelOffsets},
      {"own sections without general ones",
       "[camera_" + Hex(kKit) + "]\nTKI = 5\n",  // sections match without case
       KV_OK, With(kDefaults, {{kTKI, 5}}), kSentinelOffsets},
  });
}

TEST_F(ZlCoolerSettingsTable, TheOffsetsKeyZeroesKeepsOrSetsTheOffsets) {
  Initialise();
  // Reading stops at the first entry that is not a finite number within range. If that is the very
  // first one, all eight offsets become zero; otherwise those already read are stored and the rest
  // keep what they had. So "1 1e300 2 ..." changes offset 0 only, while "abc" clears everything.
  // Without the key nothing changes.
  const std::string key = "[TADJ]\nTADJ_" + Hex(kKit) + " = ";
  RunFileCases({
      {"eight numbers", key + "1 2 3 4 5 6 7 8\n", KV_OK, kDefaults, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"abc", key + "abc\n", KV_OK, kDefaults, kZeroOffsets},
      {"absent key", "[TADJ]\nTADJ_" + Hex(kOther) + " = 1 2 3 4 5 6 7 8\n", KV_OK, kDefaults,
       kSentinelOffsets},
      {"no section", "[Camera]\nTTP = 2000\n", KV_OK, kDefaults, kSentinelOffsets},
      {"three numbers", key + "-1.5 2.5 3.5\n", KV_OK, kDefaults,
       {-1.5, 2.5, 3.5, 103.5, 104.5, 105.5, 106.5, 107.5}},
      {"not finite", key + "inf 1 2 3 4 5 6 7\n", KV_OK, kDefaults, kZeroOffsets},
      {"beyond a million degrees", key + "1 1e300 2 3 4 5 6 7\n", KV_OK, kDefaults,
       {1, 101.5, 102.5, 103.5, 104.5, 105.5, 106.5, 107.5}},
  });
}

TEST_F(ZlCoolerSettingsTable, AValueTheCameraCannotTakeKeepsWhatTheKeyHadBefore) {
  Initialise();
  const std::string own = "[Camera_" + Hex(kKit) + "]\n";
  // A word takes 0 to 65535, and anything else leaves the key as it was instead of being cut to 16
  // bits: 70000 would become 4464, and 65536 would become 0 where TKI keeps its default of 24. For
  // a per-serial section, what it had before is the general section's value.
  RunFileCases({
      {"70000", "[Camera]\nTTP = 70000\n", KV_OK, kDefaults, kSentinelOffsets},
      {"negative", "[Camera]\nTKF = -5\n[Cooler]\nFMAX = -1\n", KV_OK, kDefaults,
       kSentinelOffsets},
      // Cut to 32 bits it would be 1.
      {"2^32 + 1", "[Cooler]\nTTP = 4294967297\n", KV_OK, kDefaults, kSentinelOffsets},
      {"not a number", "[Camera]\nTTP = abc\nTKF =\n", KV_OK, kDefaults, kSentinelOffsets},
      {"the limits", "[Camera]\nTTP = 0\nTKF = 65535\nTKI = 65536\n", KV_OK,
       With(kDefaults, {{kTTP, 0}, {kTKF, 65535}}), kSentinelOffsets},
      {"leading zero is decimal", "[Camera]\nTTP = 0100\n", KV_OK, With(kDefaults, {{kTTP, 100}}),
       kSentinelOffsets},
      {"per-serial value out of range keeps the general one",
       "[Camera]\nTTP = 1500\n" + own + "TTP = 70000\nTKF = -3\n", KV_OK,
       With(kDefaults, {{kTTP, 1500}}), kSentinelOffsets},
  });
}

TEST_F(ZlCoolerSettingsTable, HostileFilesGiveDefaultsOrRefusals) {
  Initialise();
  const Words sentinel = SentinelWords();
  std::string binary = "[Camera]\nTTP = 1500\n";
  // The factor 37 is odd, so 512 steps produce every byte value exactly twice, zero and line ends
  // included, and the same sequence on each run.
  for (int i = 0; i < 512; ++i) binary += static_cast<char>((i * 37 + 11) & 0xFF);
  // The valid TKF line after the long one shows that reading goes on with the next line; the long
  // key below is tested the same way.
  std::string long_value = "[Camera]\nTTP = " + std::string(300, '7') + "\nTKF = 120\n";
  std::string long_key = "[Camera]\n" + std::string(300, 'K') + " = 5\nTKF = 120\n";
  // Far beyond a million degrees and in first place, so all eight offsets become zero.
  std::string long_tadj = "[TADJ]\nTADJ_" + Hex(kKit) + " = " + std::string(300, '1') + "\n";
  RunFileCases({
      {"empty file", "", KV_OK, kDefaults, kSentinelOffsets},
      {"sections only", "[Settings]\n[Camera]\n[Cooler]\n[TADJ]\n", KV_OK, kDefaults,
       kSentinelOffsets},
      {"truncated line", "[Camera]\nTTP = 15", KV_OK, With(kDefaults, {{kTTP, 15}}),
       kSentinelOffsets},
      {"truncated section", "[Came", KV_OK, kDefaults, kSentinelOffsets},
      {"300-character value", long_value, KV_OK, With(kDefaults, {{kTKF, 120}}),
       kSentinelOffsets},
      {"300-character key", long_key, KV_OK, With(kDefaults, {{kTKF, 120}}), kSentinelOffsets},
      {"300-digit offset", long_tadj, KV_OK, kDefaults, kZeroOffsets},
      {"huge serial", "[Settings]\nSerialNumber = " + std::string(40, '9') + "\n",
       KV_UNKNOWN_HARDWARE, sentinel, kSentinelOffsets},
  });
  // Binary bytes: what the INI reader makes of them is its own business; the
  // load neither crashes nor stores anything but defaults and readable keys.
  WriteFile(binary);
  PutContext(SentinelWords(), kSentinelOffsets);
  EXPECT_EQ(KV_OK, zl_LoadCoolerSettings(handle_, camera_));
  const Words words = ContextWords();
  // Starts at 1 because word 0 has two acceptable results, checked on the next line: the text's
  // 1500 or the default 2000.
  for (size_t i = 1; i < kWords; ++i) EXPECT_EQ(kDefaults[i], words[i]) << i;
  EXPECT_TRUE(words[kTTP] == 1500 || words[kTTP] == kDefaults[kTTP]) << words[kTTP];
}

// ---- the built-in copy, case by case on one camera ------------------------------------

struct CopyCase {
  const char* what;
  uint32_t row_resource;  // the model row's id
  // Differs from the row's id in the case where the model names a copy that is not linked.
  uint32_t id;            // the id the copy is linked under
  std::string text;       // the copy (empty: none linked)
  int32_t answer;
  Words words;
  Offsets offsets;
};

TEST_F(ZlCoolerSettingsTable, TheBuiltInCopysLineForms) {
  Initialise();
  // A settings file would be read in place of the copy. Removing a file that does not exist is not
  // an error for std::filesystem::remove.
  RemoveFile();
  // No blank stands before the equals sign, because the copy's offsets key is matched in exactly
  // this form; the case that writes " = " for the kit's serial gets zeros.
  const std::string own_tadj = "TADJ_" + Hex(kKit) + "=";
  // The text up to 11 takes 8 characters and the blanks 300, so the 9 lies behind the cut at 255.
  // TTP must be 11, and the remainder must not disturb the TKF line that follows.
  const std::string long_line = "TTP\t= 11" + std::string(300, ' ') + "9\n";
  std::string binary = "[Camera]\nTKF = 5\n";
  // Byte 10 falls within this run and ends a line in the middle of it. The line break added
  // afterwards lets TKI start on a line of its own.
  for (int i = 1; i < 256; ++i) binary += static_cast<char>(i);
  binary += "\nTKI = 6\n";
  // The copy is read more strictly than the file. A key must start its line in upper case and be
  // followed by "=", with or without blanks between. Until a header selects a set, keys go to the
  // first one; a header that is not a set changes nothing. Another camera's section suspends the
  // keys until the next set header, but an offsets line inside it still counts. The offsets start
  // from zero here, so "1.5 x 3" leaves zeros after the first, where the file would keep the old
  // values.
  const std::vector<CopyCase> cases = {
      {"139: both sets and the offsets", 139, 139,
       "[Camera]\nTTP\t= 1600\nFMAX\t= 1700\n[Cooler]\nTTP\t= 2600\nTKI\t= 4\n" + own_tadj +
           " 1 2 3 4 5 6 7 8\n",
       KV_OK,
       With(kDefaults, {{kTTP, 1600}, {kFMAX, 1700}, {kSecond + kTTP, 2600}, {kSecond + kTKI, 4}}),
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"138: the first set is selected at the start", 138, 138, "TTP = 1601\nTKF = 111\n", KV_OK,
       With(kDefaults, {{kTTP, 1601}, {kTKF, 111}}), kZeroOffsets},
      {"blank runs", 139, 139, "TTP=5\nTKF \t =\t  6\nTMAX1\t\t=7\n", KV_OK,
       With(kDefaults, {{kTTP, 5}, {kTKF, 6}, {kTMAX1, 7}}), kZeroOffsets},
      {"lines that do not match", 139, 139,
       "  TTP = 8\nttp = 9\nTTPX = 10\nTTP : 11\nTTP = -1\nTTP = 70000\nTKF = 65536\nTKI = 65535\n",
       KV_OK, With(kDefaults, {{kTKI, 65535}}), kZeroOffsets},
      {"a header that is not a set leaves the selection", 139, 139,
       "[Cooler]\n[TADJ]\nTTP = 12\n[Camera ]\nTKF = 13\n", KV_OK,
       With(kDefaults, {{kSecond + kTTP, 12}, {kSecond + kTKF, 13}}), kZeroOffsets},
      {"another camera's offsets", 139, 139,
       "TADJ_" + Hex(kOther) + "= 1 2 3 4 5 6 7 8\nTADJ_" + Hex(kKit) + " = 1 2 3 4 5 6 7 8\n",
       KV_OK, kDefaults, kZeroOffsets},
      {"some offsets", 139, 139, own_tadj + " 1.5 x 3\n", KV_OK, kDefaults,
       {1.5, 0, 0, 0, 0, 0, 0, 0}},
      {"own per-serial sections", 139, 139,
       "[Camera]\nTTP = 1500\n[Cooler_" + Hex(kKit) + "]\nTTP = 2700\n[Camera_" + Hex(kKit) +
           "]\nTKF = 140\n",
       KV_OK, With(kDefaults, {{kTTP, 1500}, {kTKF, 140}, {kSecond + kTTP, 2700}}), kZeroOffsets},
      {"another camera's per-serial sections are skipped", 139, 139,
       "[Cooler]\nTTP = 2500\n[Camera_" + Hex(kOther) + "]\nTTP = 1\nTKF = 2\n" + own_tadj +
           " 4 4 4 4 4 4 4 4\n[Cooler_" + Hex(kOther) + "]\nTKI = 3\n[Cooler]\nFMAX = 2100\n",
       KV_OK, With(kDefaults, {{kSecond + kTTP, 2500}, {kSecond + kFMAX, 2100}}),
       {4, 4, 4, 4, 4, 4, 4, 4}},
      {"300-character line is cut at 255", 139, 139, long_line + "TKF = 3\n", KV_OK,
       With(kDefaults, {{kTTP, 11}, {kTKF, 3}}), kZeroOffsets},
      {"binary bytes", 139, 139, binary, KV_OK, With(kDefaults, {{kTKF, 5}, {kTKI, 6}}),
       kZeroOffsets},
      {"truncated last line", 139, 139, "TTP = 3\nTKF = 4", KV_OK,
       With(kDefaults, {{kTTP, 3}, {kTKF, 4}}), kZeroOffsets},
      {"the row's copy is not linked", 139, 138, "TTP = 3\n", KV_UNKNOWN_HARDWARE, kDefaults,
       kZeroOffsets},
      {"an empty copy", 138, 138, "", KV_UNKNOWN_HARDWARE, kDefaults, kZeroOffsets},
  };
  // The load looks up the row and the resource table again on every call, so one opened camera
  // serves all cases.
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetModelResource(c.row_resource);
    UseResource(c.id, c.text);
    PutContext(SentinelWords(), kSentinelOffsets);
    // In the last two cases the answer is a refusal and yet the words are the defaults, because
    // these are set before the copy is looked for; a refused file leaves the context untouched.
    EXPECT_EQ(c.answer, zl_LoadCoolerSettings(handle_, camera_));
    EXPECT_EQ(c.words, ContextWords());
    EXPECT_EQ(c.offsets, ContextOffsets());
  }
}

}  // namespace zl_cooler_settings_test
