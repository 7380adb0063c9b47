// Camera profiles: the profile text parser with its common keys, the apply
// of the bad-pixel list and the camera profile from the camera flash, and
// the save of the family's profile text to the flash with its host copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/zfModeQueue.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSettings.h"
#include "tests/legacy/flash_camera_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/legacy_square_mode.h"

namespace {

using flashtest::FlashCamera;
using flashtest::kSerial;

// What the test family's entries saw, and what they answer.
struct FamilyRecord {
  int default_gain_calls = 0;
  std::vector<int32_t> default_gain_seen;  // the default gain at each call
  int reparse_calls = 0;                    // ParseProfile with no text
  std::vector<std::string> key_lines;       // lines handed to ParseProfileKeys
  int32_t family_key = 0;                   // "-FamilyKey" as parsed
  std::string bad_pixels_text;              // ReadBadPixelsListText's text
  // A non-zero value makes the list entry report a failure, whatever text it delivered.
  int32_t bad_pixels_answer = 0;
  int nffs_calls = 0;
  // Returned as it stands by ProfileWithoutFlash, so a test can choose the result of that step.
  int32_t nffs_answer = 0;
  int ffs_calls = 0;
};

// The table entries are plain functions that cannot capture a test's state, so they share this one
// record. SetUp replaces it with a fresh one, and tests that loop over cases do so again between
// cases.
FamilyRecord& Record() {
  static FamilyRecord record;
  return record;
}

// Notes the gain held in the camera's state at the moment of the call, which shows that the parser
// stores a new value before it calls this entry.
int32_t ApplyDefaultGain(ZTDEVICEHANDLE*, _CAMERA* camera) {
  Record().default_gain_calls += 1;
  Record().default_gain_seen.push_back(ztProfileStateOf(camera)->default_gain);
  return 0;
}

// A null text is the request to apply the values already held; only those calls are counted.
int32_t ReParse(ZTDEVICEHANDLE*, _CAMERA*, const char* text) {
  if (text == nullptr) Record().reparse_calls += 1;
  return 0;
}

// Knows "-FamilyKey = <n>"; stops at any other key with the zt family's 23.
int32_t ParseKeys(_CAMERA*, const char* line) {
  // Recorded before it is parsed, so lines with unknown keys show up as well.
  Record().key_lines.emplace_back(line);
  int value = 0;
  // A blank in the sscanf format matches any run of white space, including none, so "-FamilyKey=6"
  // is read like "-FamilyKey = 6".
  if (std::sscanf(line, "-FamilyKey = %d", &value) == 1) {
    Record().family_key = value;
    return 0;
  }
  return 23;
}

// Hands the text back to the common parser, so a profile from the flash passes through the same
// key table and ends in the same re-apply as one parsed directly.
int32_t ProfileFromFlash(ZTDEVICEHANDLE* handle, const char* text) {
  Record().ffs_calls += 1;
  return ztParseProfile(handle, text);
}

// There is no flash file behind this path, hence the check that no text is passed in.
int32_t ProfileWithoutFlash(ZTDEVICEHANDLE*, const char* text) {
  Record().nffs_calls += 1;
  EXPECT_EQ(nullptr, text);
  return Record().nffs_answer;
}

// The text is delivered even when the answer is a failure, which lets a test prove that the answer
// is looked at and not just the text.
int32_t ReadBadPixels(ZTDEVICEHANDLE*, _CAMERA*, char* buffer) {
  std::strcpy(buffer, Record().bad_pixels_text.c_str());
  return Record().bad_pixels_answer;
}

// Writes every common key with the value in the context, and the family key.
int32_t WriteProfile(ZTDEVICEHANDLE*, _CAMERA* camera, char* text) {
  const ZtProfileState* s = ztProfileStateOf(camera);
  // Nine significant digits are enough to bring any single-precision float back unchanged: 0.1f is
  // written as 0.100000001 and reads back as the same value. Fewer digits would break the exact
  // comparison after a save and an apply.
  std::sprintf(text,
               "; camera profile\n-GainOffset = %d\n-DefGain = %d\n-TCa = %.9g\n-TCb = %.9g\n"
               "-THa = %.9g\n-THb = %.9g\n-VSUB = %.9g\n-FamilyKey = %d\n",
               s->gain_offset, s->default_gain, s->tc_a, s->tc_b, s->th_a, s->th_b, s->vsub,
               Record().family_key);
  return 0;
}

// A bad-pixel list text of `points` dark points at (first + i, 3).
std::string ListText(int points, int first = 1) {
  std::string text = "Kodak KAI-2020 CCD Image Sensor\nSerial Number 11\n";
  // The total always agrees with the lines that follow. A test gets a contradictory list by
  // cutting the text: ListText(2) cut before its last "Dark" announces two points and holds one.
  text += "POINTS total : " + std::to_string(points) + "\n";
  for (int i = 0; i < points; ++i) {
    text += "Dark Point at " + std::to_string(first + i) + ", 3\n";
  }
  return text;
}

// The entries of a list: kind, x, y.
using Pixel = std::tuple<uint32_t, int32_t, int32_t>;
// Copies the entries out so that lists can be compared after the camera's own list was replaced. A
// parsed list closes with a kBplEnd entry that entry_count includes, so three points give four
// elements; a list without entries gives an empty vector.
std::vector<Pixel> Pixels(const BADPIXELSTATISTICS& list) {
  std::vector<Pixel> pixels;
  for (uint32_t i = 0; list.entries != nullptr && i < list.entry_count; ++i) {
    pixels.emplace_back(list.entries[i].kind, list.entries[i].x, list.entries[i].y);
  }
  return pixels;
}

// Opens a camera with a simulated flash and puts the recording entries above into its function
// table. Tests then empty or replace single entries to steer which steps an apply or save takes.
class Profiles : public FlashCamera {
 protected:
  void SetUp() override {
    FlashCamera::SetUp();
    Record() = FamilyRecord{};
    ASSERT_TRUE(OpenCamera(1));
    camera_context_ = handle_->camera;
    // The entries go into the table of the camera just opened, so this has to follow OpenCamera.
    // ReadBadPixelsListText and ParseProfileNFFS are left as the open made them; tests that need
    // them set them.
    CameraFtbl& t = camera_context_->camera_ftbl;
    t.ApplyDefaultGain = ApplyDefaultGain;
    t.ParseProfile = ReParse;
    t.ParseProfileKeys = ParseKeys;
    t.ParseProfileFFS = ProfileFromFlash;
    t.SaveCameraProfile = WriteProfile;
    // The choice of neighbours after a list is parsed queries the current
    // mode: one unbinned 16 x 16 mode from the context's mode rows.
    kvtest::InstallSquareMode(camera_context_, 16);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, in which case there is no camera
    // context yet. The list is released while the handle is still there, before the base fixture's
    // teardown.
    if (camera_context_ != nullptr) ztReleaseBadPixelsList(handle_, &State()->bad_pixels);
    // The copy directory is a process-wide setting; without this the folder of a HostCopy test
    // would still be in force for the next test.
    ztSetProfileCopyDirectory(nullptr);
    FlashCamera::TearDown();
  }

  ZtProfileState* State() { return ztProfileStateOf(camera_context_); }
  CameraFtbl& Table() { return camera_context_->camera_ftbl; }
  // Eight hexadecimal digits with leading zeros and ".txt" make twelve characters, so the
  // sixteen-byte buffer has room for the terminator.
  std::string ProfileName() const {
    char name[16];
    std::snprintf(name, sizeof(name), "%08X.txt", kSerial);
    return name;
  }
  void PutFile(const std::string& name, const std::string& text) {
    // Only the characters are stored, without a terminating null, as in a text file written by
    // other means.
    ASSERT_EQ(KV_OK, kvWriteFileFFS(handle_, name.c_str(), text.data(),
                                    static_cast<uint32_t>(text.size())));
  }
  // Asks for the size alone; any answer but KV_OK counts as absent.
  bool HasFile(const std::string& name) {
    uint32_t size = 0;
    return kvReadFileSizeFFS(handle_, name.c_str(), &size) == KV_OK;
  }
  _CAMERA* camera_context_ = nullptr;
};

// ---- the parser ----

TEST_F(Profiles, CommonKeysAreFoundInTableOrderAnywhereInAKeyLine) {
  struct Case {
    const char* what;
    const char* text;
    int32_t gain_offset;
    int32_t default_gain;
    float tc_a;
    size_t key_lines;  // lines that reached the family
  };
  // The presets of -1 stand for "not touched". Where a line contains two key names the table order
  // decides, so "-DefGain GainOffset = 12" sets the gain offset only. A line with a known key but
  // an unreadable value changes nothing and is not passed to the family either, hence its 0 key
  // lines.
  const Case cases[] = {
      {"blanks", "-GainOffset =   12\n", 12, -1, -1.0f, 0},
      {"a tab", "-GainOffset=\t12\n", 12, -1, -1.0f, 0},
      {"no '-' in the first column", "GainOffset = 12\n", -1, -1, -1.0f, 0},
      {"a blank before the '-'", " -GainOffset = 12\n", -1, -1, -1.0f, 0},
      {"both keys: GainOffset only", "-DefGain GainOffset = 12\n", 12, -1, -1.0f, 0},
      {"the key inside the line", "-my GainOffset setting = 12\n", 12, -1, -1.0f, 0},
      {"a value that does not parse", "-GainOffset = twelve\n", -1, -1, -1.0f, 0},
      {"no '='", "-GainOffset 12\n", -1, -1, -1.0f, 0},
      {"DefGain", "-DefGain = 30\r\n", -1, 30, -1.0f, 0},
      {"a float in C notation", "-TCa = 0.125\r\n", -1, -1, 0.125f, 0},
      {"a float with a comma is cut", "-TCa = 1,5\n", -1, -1, 1.0f, 0},
      {"comments and blank lines", "; note\n\n   \n-FamilyKey = 4\n", -1, -1, -1.0f, 1},
  };
  for (const Case& c : cases) {
    // Both the record and the fields are reset for each case; otherwise a value left by the
    // previous case would pass for one that was parsed.
    Record() = FamilyRecord{};
    State()->gain_offset = -1;
    State()->default_gain = -1;
    State()->tc_a = -1.0f;
    EXPECT_EQ(KV_OK, ztParseProfile(handle_, c.text)) << c.what;
    EXPECT_EQ(c.gain_offset, State()->gain_offset) << c.what;
    EXPECT_EQ(c.default_gain, State()->default_gain) << c.what;
    EXPECT_EQ(c.tc_a, State()->tc_a) << c.what;
    EXPECT_EQ(c.key_lines, Record().key_lines.size()) << c.what;
    EXPECT_EQ(1, Record().reparse_calls) << c.what << ": the profile is re-applied once";
  }
}

// Covers the spellings a float may have: no blanks, a sign, an exponent. The values are exact in
// binary, so plain equality is a fair check, and none of the lines may reach the family's key
// parser.
TEST_F(Profiles, EveryFloatKeyReachesItsField) {
  ASSERT_EQ(KV_OK, ztParseProfile(handle_, "-TCa=1.5\n-TCb=-2.25\n-THa=3e2\n-THb=+0.5\n"
                                           "-VSUB=12.75\n"));
  EXPECT_EQ(1.5f, State()->tc_a);
  EXPECT_EQ(-2.25f, State()->tc_b);
  EXPECT_EQ(300.0f, State()->th_a);
  EXPECT_EQ(0.5f, State()->th_b);
  EXPECT_EQ(12.75f, State()->vsub);
  EXPECT_TRUE(Record().key_lines.empty());
}

// Each DefGain line calls the gain entry with its own value, 7 and then 9, and the end of the
// parse calls it once more with the value that remained, hence 7, 9, 9.
TEST_F(Profiles, DefGainAppliesAtOnceAndAgainAtTheEnd) {
  ASSERT_EQ(KV_OK, ztParseProfile(handle_, "-DefGain = 7\n-DefGain = 9\n"));
  EXPECT_EQ((std::vector<int32_t>{7, 9, 9}), Record().default_gain_seen);
}

// The family's answer of 23 ends the reading and becomes the result, but the closing re-apply
// still runs. Its gain call is the only one, since the DefGain line after the stop was not
// reached.
TEST_F(Profiles, AnUnknownKeyStopsTheParseAfterTheReApplyKeepingWhatCameBefore) {
  State()->default_gain = 1;
  const int32_t result =
      ztParseProfile(handle_, "-GainOffset = 5\n-Unknown = 1\n-DefGain = 7\n-TCa = 2\n");
  EXPECT_EQ(23, result);
  EXPECT_EQ(5, State()->gain_offset) << "read before the stop";
  EXPECT_EQ(1, State()->default_gain) << "never read";
  EXPECT_EQ(1, Record().reparse_calls);
  EXPECT_EQ(1, Record().default_gain_calls);
  EXPECT_EQ((std::vector<std::string>{"-Unknown = 1"}), Record().key_lines);
}

TEST_F(Profiles, LongLinesAreCutAndEmptyEntriesAreSkipped) {
  // The key stands past the 255 characters the parser looks at.
  const std::string line = "-" + std::string(300, 'x') + "GainOffset = 3\n";
  // The line is cut before the key name, so no common key is recognised and the rest goes to the
  // family parser, which answers 23.
  State()->gain_offset = -1;
  EXPECT_EQ(23, ztParseProfile(handle_, line.c_str()));
  EXPECT_EQ(-1, State()->gain_offset);
  ASSERT_EQ(1u, Record().key_lines.size());
  EXPECT_EQ(kZtProfileLineMax, Record().key_lines[0].size());

  // Empty table entries are passed over without an error as long as the common parser can handle
  // the line itself; the gain is still stored. A family key has no other taker, so there the
  // missing parser is reported.
  Table().ParseProfile = nullptr;
  Table().ApplyDefaultGain = nullptr;
  Table().ParseProfileKeys = nullptr;
  EXPECT_EQ(KV_OK, ztParseProfile(handle_, "-DefGain = 4\n"));
  EXPECT_EQ(4, State()->default_gain);
  EXPECT_EQ(KV_NOT_SUPPORTED, ztParseProfile(handle_, "-FamilyKey = 1\n"))
      << "a family key without a key parser";
}

// ---- the apply ----

TEST_F(Profiles, WithoutFilesTheApplyAnswersZeroAndTriesAgainNextTime) {
  // An unformatted flash would answer KV_INVALID_FFS, so the missing files can only be tested on a
  // formatted one.
  Format();
  EXPECT_EQ(KV_OK, ztApplyCameraProfile(handle_));
  EXPECT_EQ(0u, State()->applied);
  EXPECT_EQ(0, Record().ffs_calls);
  // The request count is how a test sees whether the flash was touched: a rise here means that the
  // first apply did not mark the camera as done.
  const size_t before = Requests();
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(KV_OK, ztApplyCameraProfile(handle_));
  });
  EXPECT_LT(before, Requests()) << "the flash is read again";
  EXPECT_NE(std::string::npos,
            log.find("Bad Pixel List file 'mmf1/bad_pixel_list.txt' not found\n")) << log;
  EXPECT_NE(std::string::npos,
            log.find("Camera profile file 'mmf1/" + ProfileName() + "' not found\n")) << log;
}

// A successful profile sets `applied` to 1, and from then on an apply returns without looking at
// the flash, so a file changed meanwhile has no effect.
TEST_F(Profiles, TheProfileFromFlashIsAppliedOnce) {
  Format();
  PutFile(ProfileName(), "-GainOffset = 21\n-FamilyKey = 6\n");
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(KV_OK, ztApplyCameraProfile(handle_));
  });
  EXPECT_NE(std::string::npos, log.find("Successfully parsed and applied camera profile file\n"));
  EXPECT_EQ(21, State()->gain_offset);
  EXPECT_EQ(6, Record().family_key);
  EXPECT_EQ(1u, State()->applied);

  PutFile(ProfileName(), "-GainOffset = 99\n");
  // Counted after PutFile, because writing the new file makes requests of its own.
  const size_t before = Requests();
  EXPECT_EQ(KV_OK, ztApplyCameraProfile(handle_));
  EXPECT_EQ(before, Requests()) << "a second apply touches no flash";
  EXPECT_EQ(21, State()->gain_offset);
  EXPECT_EQ(1, Record().ffs_calls);
}

// The caller sees KV_INVALID_BPL for any profile that fails to parse; the parser's own code, here
// 23, is found only in the log. `applied` stays 0, so a later apply tries again.
TEST_F(Profiles, AProfileThatDoesNotParseAnswersInvalidBpl) {
  Format();
  PutFile(ProfileName(), "-Unknown = 1\n");
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(KV_INVALID_BPL, ztApplyCameraProfile(handle_));
  });
  EXPECT_NE(std::string::npos, log.find("Error parsing camera profile file (23)\n")) << log;
  EXPECT_EQ(0u, State()->applied);
}

TEST_F(Profiles, ABadPixelListOnFlashDecidesTheAnswerWithoutAProfile) {
  Format();
  PutFile(kZtBadPixelsFileName, "list 4\n");
  // A camera whose profile is not a flash file: the list decides the answer.
  Table().ParseProfileFFS = nullptr;
  State()->profile_enable = 1;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(KV_INVALID_BPL, ztApplyCameraProfile(handle_));
  });
  EXPECT_NE(std::string::npos, log.find("Error parsing BadPixelList (30)\n")) << log;

  // Replaces the unreadable list under the same name. The next apply reads it because the failed
  // one left the camera open to another try.
  PutFile(kZtBadPixelsFileName, ListText(4));
  EXPECT_EQ(KV_OK, ztApplyCameraProfile(handle_));
  EXPECT_EQ(4u, bpl_CorrectedPixels(&State()->bad_pixels));
}

// Every case applies again on the same camera, which works because a list read from the flash does
// not stop later applies from reading it anew.
TEST_F(Profiles, AListFileReplacesTheCamerasListOnlyWhenItParses) {
  Format();
  Table().ParseProfileFFS = nullptr;
  State()->profile_enable = 1;
  PutFile(kZtBadPixelsFileName, ListText(3));
  ASSERT_EQ(KV_OK, ztApplyCameraProfile(handle_));
  const std::vector<Pixel> first = Pixels(State()->bad_pixels);
  // Three points at x = 1, 2, 3 and y = 3, followed by the closing entry.
  ASSERT_EQ((std::vector<Pixel>{{kBplDarkPoint, 1, 3}, {kBplDarkPoint, 2, 3},
                                {kBplDarkPoint, 3, 3}, {kBplEnd, 0, 0}}),
            first);
  struct Case {
    const char* what;
    std::string text;
    int32_t result;
    std::vector<Pixel> list;  // the camera's list afterwards
  };
  // The valid list has to come last, since the failing cases expect the first list to be still in
  // place. The second total is larger than an int32 can hold. The last case shows that a new list
  // replaces the old one and is not appended to it.
  const Case cases[] = {
      {"a list cut short", ListText(2).substr(0, ListText(2).rfind("Dark")), KV_INVALID_BPL,
       first},
      {"a points total beyond int32",
       "Kodak KAI-2020 CCD Image Sensor\nSerial Number 11\nPOINTS total : 99999999999\n",
       KV_INVALID_BPL, first},
      {"another list", ListText(1, 9), KV_OK, {{kBplDarkPoint, 9, 3}, {kBplEnd, 0, 0}}},
  };
  for (const Case& c : cases) {
    PutFile(kZtBadPixelsFileName, c.text);
    EXPECT_EQ(c.result, ztApplyCameraProfile(handle_)) << c.what;
    EXPECT_EQ(c.list, Pixels(State()->bad_pixels)) << c.what;
  }
}

// The flash holds both files, but for this family only the list counts: the gain offset stays 0
// instead of becoming 8, and `applied` stays 0 even after successful applies.
TEST_F(Profiles, TheZkFamilyReadsOnlyTheBadPixelList) {
  Format();
  PutFile(kZtBadPixelsFileName, ListText(17));
  PutFile(ProfileName(), "-GainOffset = 8\n");
  SetFamily(5);
  Table().ParseProfileFFS = nullptr;
  State()->profile_enable = 1;  // what the zk family's profile reader sets
  State()->gain_offset = 0;
  EXPECT_EQ(KV_OK, ztApplyCameraProfile(handle_));
  EXPECT_EQ(17u, bpl_CorrectedPixels(&State()->bad_pixels));
  EXPECT_EQ(0, State()->gain_offset);

  Table().ParseProfileFFS = ProfileFromFlash;  // even with the entry filled
  EXPECT_EQ(KV_OK, ztApplyCameraProfile(handle_));
  EXPECT_EQ(0, Record().ffs_calls);
  EXPECT_EQ(0, State()->gain_offset);
  EXPECT_EQ(0u, State()->applied);
}

// Two lists are read in one apply, first the one from the family's entry with five points, then
// the flash file. The second fails and decides the answer, yet the first stays in use.
TEST_F(Profiles, AListThatDoesNotParseKeepsTheCamerasList) {
  Format();
  Table().ReadBadPixelsListText = ReadBadPixels;
  Record().bad_pixels_text = ListText(5);
  PutFile(kZtBadPixelsFileName, "garbage\n");
  // No camera profile step, whose answer would replace the list's.
  Table().ParseProfileFFS = nullptr;
  State()->profile_enable = 1;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(KV_INVALID_BPL, ztApplyCameraProfile(handle_));
  });
  EXPECT_NE(std::string::npos, log.find("Successfully parsed BPL file, 5 total corrected pixels\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("Error parsing BadPixelList (30)\n")) << log;
  EXPECT_EQ(5u, bpl_CorrectedPixels(&State()->bad_pixels)) << "the list of the camera stays";
  // Index 4 is the fifth point, whose x is 1 + 4 = 5, so the list in place is the complete one
  // from the entry.
  EXPECT_EQ(5, std::get<1>(Pixels(State()->bad_pixels)[4])) << "the family's list";
  EXPECT_EQ(1u, State()->applied) << "the list through the family entry was applied";
  // The failed list and the one the first parse replaced are released: the
  // leak check of the sanitizer build sees any that is not.
}

TEST_F(Profiles, TheFamilyListEntryFailingEndsTheApply) {
  Format();
  Table().ReadBadPixelsListText = ReadBadPixels;
  PutFile(ProfileName(), "-GainOffset = 3\n");
  struct Case {
    std::string text;
    int32_t answer;
  };
  // The two ways the entry can fail: a good list with a failure code, and a success code with text
  // that is no list. Either ends the apply before the profile on the flash, so its gain offset of
  // 3 never arrives.
  for (const Case& c : {Case{ListText(2), 12}, Case{"not a list", 0}}) {
    Record().bad_pixels_text = c.text;
    Record().bad_pixels_answer = c.answer;
    State()->gain_offset = 0;
    EXPECT_EQ(KV_INVALID_BPL, ztApplyCameraProfile(handle_)) << c.text;
    EXPECT_EQ(0, State()->gain_offset) << c.text << ": the flash is not read";
    EXPECT_EQ(0u, State()->applied);
  }
}

// The flash is left unformatted on purpose: any flash step would answer KV_INVALID_FFS. The result
// 22 comes through unchanged, unlike a flash profile's parse error, which is turned into
// KV_INVALID_BPL.
TEST_F(Profiles, TheProfileWithoutFlashAnswersForTheApply) {
  Table().ParseProfileFFS = nullptr;
  Table().ParseProfileNFFS = ProfileWithoutFlash;
  Record().nffs_answer = 22;
  const size_t before = Requests();
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(22, ztApplyCameraProfile(handle_));
  });
  EXPECT_NE(std::string::npos, log.find("Error parsing Profile (22)\n")) << log;
  EXPECT_EQ(before, Requests()) << "no flash step";
  Record().nffs_answer = 0;
  EXPECT_EQ(KV_OK, ztApplyCameraProfile(handle_));
  EXPECT_EQ(2, Record().nffs_calls);
}

TEST_F(Profiles, HandlesWithoutOwnershipAreRefused) {
  EXPECT_EQ(KV_INVALID_HANDLE, ztApplyCameraProfile(nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE, ztSaveCameraProfile(kZtInvalidHandle));
  handle_->privilege = kZtPrivilegeViewer;
  EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, ztApplyCameraProfile(handle_));
  EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, ztSaveCameraProfile(handle_));
  // Ownership is given back before TearDown uses the handle again.
  handle_->privilege = kZtPrivilegeOwner;
}

// Without Format there is no file system to read, which is told apart from a formatted flash where
// merely the files are missing.
TEST_F(Profiles, ABlankFlashAnswersInvalidFfs) {
  EXPECT_EQ(KV_INVALID_FFS, ztApplyCameraProfile(handle_));
  EXPECT_EQ(KV_INVALID_FFS, ztSaveCameraProfile(handle_));
}

// ---- the save ----

TEST_F(Profiles, ASavedProfileAppliesBackExactly) {
  Format();
  ZtProfileState* s = State();
  s->gain_offset = -17;
  s->default_gain = 2048;
  // Values such as 0.1 and -3.3333333 have no exact binary form, and the others spread over many
  // magnitudes, so a save with too few digits would fail the comparisons below.
  s->tc_a = 0.1f;
  s->tc_b = -3.3333333f;
  s->th_a = 1.0e-7f;
  s->th_b = 123456.78f;
  s->vsub = 14.2f;
  Record().family_key = 42;
  const ZtProfileState saved = *s;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    ASSERT_EQ(KV_OK, ztSaveCameraProfile(handle_));
  });
  EXPECT_NE(std::string::npos, log.find("Successfully created camera profile file\n")) << log;

  // Everything is cleared first, so that the values compared afterwards can have come only from
  // the file on the flash.
  s->gain_offset = 0;
  s->default_gain = 0;
  s->tc_a = s->tc_b = s->th_a = s->th_b = s->vsub = 0;
  Record().family_key = 0;
  ASSERT_EQ(KV_OK, ztApplyCameraProfile(handle_));
  EXPECT_EQ(saved.gain_offset, s->gain_offset);
  EXPECT_EQ(saved.default_gain, s->default_gain);
  EXPECT_EQ(saved.tc_a, s->tc_a);
  EXPECT_EQ(saved.tc_b, s->tc_b);
  EXPECT_EQ(saved.th_a, s->th_a);
  EXPECT_EQ(saved.th_b, s->th_b);
  EXPECT_EQ(saved.vsub, s->vsub);
  EXPECT_EQ(42, Record().family_key);
}

TEST_F(Profiles, AFailedFlashWriteAnswersIoWrong) {
  Format();
  camera_->flash().CutPowerAfter(0);
  int32_t result = KV_OK;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    result = ztSaveCameraProfile(handle_);
  });
  EXPECT_EQ(KV_IO_WRONG, result);
  // The failure may be logged while the file is created or while its data is written; either
  // message will do.
  const bool told = log.find("Error creating camera profile file 'mmf1/" + ProfileName()) !=
                        std::string::npos ||
                    log.find("Write failed req:") != std::string::npos;
  EXPECT_TRUE(told) << log;
  camera_->flash().PowerOn();
}

// A save whose flash write fails (the flash refuses the new text, or the
// power goes) answers 40 and leaves the profile saved before it whole.
TEST_F(Profiles, AFailedRewriteKeepsTheProfileSavedBefore) {
  using Fault = fakehw::UsbSpiFlash::Fault;
  // Format at the start of each round removes the file left by the round before, so both faults
  // meet the same state: one good profile with offset 5.
  for (bool power_cut : {false, true}) {
    SCOPED_TRACE(power_cut ? "a power cut" : "a refused program");
    Format();
    State()->gain_offset = 5;
    ASSERT_EQ(KV_OK, ztSaveCameraProfile(handle_));
    State()->gain_offset = 999;
    kvtest::NorFlash* flash = &camera_->flash();
    // The fault waits for the request that carries the new text, recognised by the offset 999, so
    // everything the save does before that still succeeds and the rewrite breaks off in the
    // middle. For a power cut the condition also switches the flash off as it fires.
    camera_->spi().PlanFaultWhen(
        [power_cut, flash](const fakehw::UsbSpiFlash::Request& r) {
          const std::string sent(r.data.begin(), r.data.end());
          if (sent.find("GainOffset = 999") == std::string::npos) return false;
          if (power_cut) flash->CutPowerAfter(0);
          return true;
        },
        Fault::kRefuse);
    EXPECT_EQ(KV_IO_WRONG, ztSaveCameraProfile(handle_));
    if (power_cut) flash->PowerOn();
    State()->gain_offset = 0;
    // In the second round `applied` is still 1 from the first; without this reset the apply would
    // return at once and leave the offset at 0.
    State()->applied = 0;
    ASSERT_EQ(KV_OK, ztApplyCameraProfile(handle_));
    EXPECT_EQ(5, State()->gain_offset);
  }
}

// The flash is formatted, so the error comes from the empty writer entry alone, and the unchanged
// request count shows it is checked before any flash access.
TEST_F(Profiles, WithoutAWriterTheSaveAnswersInvalidFfs) {
  Format();
  Table().SaveCameraProfile = nullptr;
  const size_t before = Requests();
  EXPECT_EQ(KV_INVALID_FFS, ztSaveCameraProfile(handle_));
  EXPECT_EQ(before, Requests());
}

// An unprivileged user id (the usual "nobody").
constexpr uid_t kOtherUser = 65534;

// Adds the host copy to the save by setting a folder and the camera's debug_copy flag. The folder
// is a member, so it outlasts the test body, and the inherited TearDown clears the setting before
// the folder is destroyed.
class HostCopy : public Profiles {
 protected:
  void SetUp() override {
    Profiles::SetUp();
    ztSetProfileCopyDirectory(folder_.path().c_str());
    ztCameraIdentityOf(camera_context_)->debug_copy = 1;
    Format();
    State()->gain_offset = 77;
  }
  // The host copy's names for every second from now to `seconds` later.
  std::vector<std::string> CopyNames(time_t now, int seconds) const {
    std::vector<std::string> names;
    // The name contains the local time to the second and the save picks the moment itself, so a
    // test has to prepare for several. Both ends are included: 5 seconds give six names.
    for (int i = 0; i <= seconds; ++i) {
      const time_t at = now + i;
      struct tm local {};
      localtime_r(&at, &local);
      char path[kZtFlashPathSize];
      ztProfileCopyPath(kSerial, local, path, sizeof(path));
      names.emplace_back(path);
    }
    return names;
  }
  static std::string Content(const std::string& path) { return kvtest::FileContent(path); }

  kvtest::TempDir folder_{"profile_copy"};
};

TEST_F(HostCopy, TheCopyIsAPrivateFileBesideTheFlashFile) {
  const time_t before = time(nullptr);
  ASSERT_EQ(KV_OK, ztSaveCameraProfile(handle_));
  const time_t after = time(nullptr);
  std::string found;
  // The save happened somewhere between the two clock readings, so each second in that span is
  // tried until the file turns up.
  for (time_t at = before; at <= after; ++at) {
    struct tm local {};
    localtime_r(&at, &local);
    char path[kZtFlashPathSize];
    ztProfileCopyPath(kSerial, local, path, sizeof(path));
    if (access(path, F_OK) == 0) found = path;
  }
  ASSERT_FALSE(found.empty());
  EXPECT_NE(std::string::npos, found.find("/w5api_00A1B2C3_")) << found;
  struct stat info;
  ASSERT_EQ(0, stat(found.c_str(), &info));
  // The mask keeps only the permission bits: the owner may read and write, group and others get
  // nothing.
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_NE(std::string::npos, Content(found).find("-GainOffset = 77\n"));
  EXPECT_TRUE(HasFile(ProfileName()));
}

TEST_F(HostCopy, AnythingButARegularFileSkipsTheFlashWrite) {
  // Starts empty and lies outside the names tried; any content in it afterwards would mean the
  // save had followed the symlink.
  const std::string target = folder_.File("target.txt", "");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> place;
  };
  // None of these may be opened as the copy. The pipe has no reader, so a plain blocking open for
  // writing would hang the test here.
  const Case cases[] = {
      {"a symlink",
       [&](const std::string& path) { ASSERT_EQ(0, symlink(target.c_str(), path.c_str())); }},
      {"a directory", [](const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); }},
      {"a pipe", [](const std::string& path) { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); }},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A file of another user can be placed only with the right to give it away.
  const std::string probe = folder_.File("probe.txt", "");
  // Giving a file away normally needs root rights; without them the probe fails and this case is
  // left out, while the other three still run.
  if (chown(probe.c_str(), kOtherUser, kOtherUser) == 0) {
    all.push_back({"another user's file", [](const std::string& path) {
                     const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                     ASSERT_LE(0, fd);
                     close(fd);
                     ASSERT_EQ(0, chown(path.c_str(), kOtherUser, kOtherUser));
                   }});
  }
  for (const Case& c : all) {
    // Every name the save can pick while this case runs.
    const time_t started = time(nullptr);
    const std::vector<std::string> names = CopyNames(started, 5);
    for (const std::string& name : names) c.place(name);
    int32_t result = KV_OK;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      result = ztSaveCameraProfile(handle_);
    });
    // After the last prepared second the save could have found a free name and succeeded, so a
    // slow run is reported as such and not as a wrong answer.
    ASSERT_LE(time(nullptr), started + 5) << "the save outran the names placed";
    EXPECT_EQ(KV_IO_WRONG, result) << c.what;
    // The copy is made before the flash is written, and its failure ends the save, so no profile
    // file may appear on the flash.
    EXPECT_FALSE(HasFile(ProfileName())) << c.what << ": the flash was written";
    EXPECT_EQ("", Content(target)) << c.what << ": written through the link";
    if (std::string(c.what) == "another user's file") {
      for (const std::string& name : names) {
        EXPECT_EQ("", Content(name)) << "written into another user's file";
      }
    }
    EXPECT_EQ(std::string::npos, log.find("Successfully created camera profile file")) << log;
    // The next case may start within the same seconds and must find the names free, as creating a
    // link, folder or pipe fails on an existing one. Removing a symlink leaves its target alone.
    for (const std::string& name : names) std::filesystem::remove(name);
  }
}

}  // namespace
