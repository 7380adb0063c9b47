// Hardware initialisation on the virtual camera: product identity, model
// table and its choosing rows, profile from the install directory or the
// embedded copy, the sensor-init overlay, "ife", the status-thread start and
// the colour-mosaic setting.
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "API/kvProc/processing/ImageProcessor.h"
#include "kvApi/kv3SupportedParams.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztTransportHooks.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/log_capture.h"

namespace {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyParseRecord;

// Packs four characters into one number, first character in the highest byte: "ZK01" gives
// 0x5A4B3031. The array reference of length 5 accepts only a literal of four characters and its
// terminator, and the uint8_t casts keep a negative char from spreading sign bits over the other
// bytes.
constexpr uint32_t Code(const char (&text)[5]) {
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
         (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

constexpr uint32_t kZk1 = Code("ZK01");
constexpr uint32_t kZk2 = Code("ZK02");
constexpr uint32_t kZf = Code("ZF01");
constexpr uint32_t kZl = Code("ZL01");
constexpr uint32_t kZa = Code("ZA01");
constexpr uint32_t kUnknown = Code("QQ99");

// Each row holds up to three codes with zero in the free places, a profile file name, the resource
// number of the embedded copy, the family's initialiser, the family number and the choosing rule.
// The tests below expect these very numbers, so a change here must be carried into them. The first
// row answers to two codes, which lets a test reach it by its second.
std::vector<ZtModelRow> TestRows() {
  return {
      {{kZk1, kZk2, 0}, "zk_CHIP.TM", 127, zk_InitFtbl, 5, kZtModelChoiceNone},
      {{kZf, 0, 0}, "ZF01.TM", 102, zf_InitFtbl, 1, kZtModelChoiceNone},
      {{kZl, 0, 0}, "ZL01.TM", 124, zl_InitFtbl, 1, kZtModelChoiceVariantSerial},
      {{kZa, 0, 0}, "za_CHIP.TM", 128, za_InitFtbl, 2, kZtModelChoiceSensorVariant},
  };
}

// Opens the harness camera, initialises it, hands the camera to `check`
// while the handle is open, and closes it.
template <typename Check>
int32_t InitializeAndInspect(LegacyCameraHarness& harness, Check check) {
  // The camera pointer is valid only until ztUninitialize, so a test that needs a value later
  // copies it out inside `check`. `check` runs whatever the initialisation answered, which lets
  // failed starts be inspected too, but it does not run when the open fails.
  ZTDEVICEHANDLE* handle = harness.Open();
  if (handle == nullptr) return -1;
  const int32_t result = ztInitializeHardware(handle);
  check(handle->camera);
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
  return result;
}

int32_t InitializeOnly(LegacyCameraHarness& harness) {
  return InitializeAndInspect(harness, [](_CAMERA*) {});
}

double MosaicSetting(_CAMERA* camera) {
  // Starts at a value that is neither 0 nor 1, so a read that leaves it untouched cannot pass for
  // a real setting. The cast below is unchecked: slot 4 must already hold an ImageProcessor.
  double value = -1.0;
  static_cast<ImageProcessor*>(camera->processors[4])
      ->GetParamDouble("ProcessInputImageColorMosaic", &value);
  return value;
}

TEST(HardwareInitHandle, RefusedHandlesAnswerBeforeTheContext) {
  // The invalid handle is tried before a harness exists, so this answer cannot depend on an open
  // camera.
  EXPECT_EQ(KV_INVALID_HANDLE, ztInitializeHardware(kZtInvalidHandle));
  LegacyCameraHarness harness(kZk1);
  harness.SetModelRows(TestRows());
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  handle->privilege = kZtPrivilegeViewer;
  EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, ztInitializeHardware(handle));
  // The owner privilege is put back before the handle is closed. The checks after it show that the
  // refused call neither reached the parser nor left the context open.
  handle->privilege = kZtPrivilegeOwner;
  EXPECT_EQ(0, LegacyParseRecord().calls);
  EXPECT_EQ(0u, handle->camera->open_count);
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

TEST(HardwareInitProfile, TheParserSeesTheFileTextAndItsAnswerIsTheResult) {
  // Any parser answer must come through unchanged, so one success and one other code are tried.
  // Each pass expects exactly one parser call, which holds only because the record starts afresh
  // with every harness.
  for (int32_t answer : {int32_t{KV_OK}, int32_t{30}}) {
    LegacyCameraHarness harness(kZk2, true, 1, 0);
    harness.SetModelRows(TestRows());
    harness.AddFile("zk_CHIP.TM", "-Name=file\r\n:Mode=0\r\n");
    // The embedded copy differs from the file on purpose: the text the parser saw then proves that
    // the file wins when both exist.
    harness.AddResource(127, "-Name=resource\r\n");
    LegacyParseRecord().answer = answer;
    // Starts at a value the test does not expect, so the check for zero after the close fails if
    // the inspection never ran.
    uint32_t open_count = 99;
    const int32_t result = InitializeAndInspect(harness, [&](_CAMERA* camera) {
      const ZtCameraIdentity* identity = ztCameraIdentityOf(camera);
      EXPECT_EQ(kZk2, identity->model_code);
      EXPECT_EQ(0x4D11u, identity->model_id);
      EXPECT_EQ(1u, identity->color_mosaic);
      EXPECT_STREQ(LegacyCameraHarness::kModelName, identity->model_name);
      EXPECT_EQ(5u, camera->model_family);
      EXPECT_EQ(1.0, MosaicSetting(camera));
      open_count = camera->open_count;
    });
    EXPECT_EQ(answer, result);
    EXPECT_EQ(1, LegacyParseRecord().calls);
    EXPECT_EQ("-Name=file\r\n:Mode=0\r\n", LegacyParseRecord().text);
    // The family number must be stored before the parser is called. Checking it only afterwards
    // would not show that order.
    EXPECT_EQ(5u, LegacyParseRecord().family_at_parse);
    EXPECT_EQ(0u, open_count) << "the context was not released";
  }
}

TEST(HardwareInitProfile, FileAndEmbeddedCopyGiveTheSameText) {
  const std::string text = "-Name=same\r\n:Mode=0 dwCx=640\r\n";
  std::string seen[2];
  for (int from_file = 0; from_file < 2; ++from_file) {
    LegacyCameraHarness harness(kZk1);
    harness.SetModelRows(TestRows());
    // Pass 0 has only the embedded copy and pass 1 only the file, so each pass has one possible
    // source. Comparing both with the original text also rules out that the two paths alter it in
    // the same way.
    if (from_file) harness.AddFile("zk_CHIP.TM", text);
    else harness.AddResource(127, text);
    EXPECT_EQ(KV_OK, InitializeOnly(harness));
    EXPECT_EQ(1, LegacyParseRecord().calls);
    seen[from_file] = LegacyParseRecord().text;
  }
  EXPECT_EQ(text, seen[0]);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST(HardwareInitProfile, EmptyFileAndNoSizeDeviceGiveAnEmptyText) {
  // /dev/zero reports no size but never ends: the read stops at the size
  // taken at open instead of running past the buffer.
  for (bool device : {false, true}) {
    LegacyCameraHarness harness(kZk1);
    harness.SetModelRows(TestRows());
    // With an embedded copy on offer, an empty text proves that an empty file counts as found and
    // does not fall back to the resource.
    harness.AddResource(127, "-Name=resource\r\n");
    if (device) {
      ASSERT_EQ(0, symlink("/dev/zero", (harness.install_dir() + "zk_CHIP.TM").c_str()));
    } else {
      harness.AddFile("zk_CHIP.TM", "");
    }
    EXPECT_EQ(KV_OK, InitializeOnly(harness)) << device;
    EXPECT_EQ(1, LegacyParseRecord().calls);
    EXPECT_EQ("", LegacyParseRecord().text) << device;
  }
}

TEST(HardwareInitProfile, UnreadableProfileAnswers22WithoutParsing) {
  LegacyCameraHarness harness(kZk1);
  harness.SetModelRows(TestRows());
  harness.AddResource(127, "-Name=resource\r\n");
  // A directory under the profile's name exists but cannot be read as a file. The embedded copy is
  // present as well, so zero parser calls show that a failed read ends the start instead of
  // falling back.
  ASSERT_TRUE(std::filesystem::create_directory(harness.install_dir() + "zk_CHIP.TM"));
  uint32_t open_count = 99;
  EXPECT_EQ(KV_INVALID_TM_FILE, InitializeAndInspect(harness, [&](_CAMERA* camera) {
              open_count = camera->open_count;
            }));
  EXPECT_EQ(0, LegacyParseRecord().calls);
  EXPECT_EQ(0u, open_count);
}

TEST(HardwareInitModel, UnknownModelCodeAnswers21AndStillSetsTheMosaic) {
  // Both colour values are needed: with only one, a setting that merely kept its default could
  // pass. The profile file is there too, so the missing parse comes from the unknown code and not
  // from a missing profile.
  for (uint8_t color : {0, 1}) {
    LegacyCameraHarness harness(kUnknown, true, color);
    harness.SetModelRows(TestRows());
    harness.AddFile("zk_CHIP.TM", "-Name=file\r\n");
    std::string log;
    int32_t result = -1;
    log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      result = InitializeAndInspect(harness, [&](_CAMERA* camera) {
        EXPECT_EQ(0u, camera->model_family);
        EXPECT_EQ(nullptr, camera->camera_ftbl.ParseProfile) << "no initialiser runs";
        EXPECT_EQ(double(color), MosaicSetting(camera));
      });
    });
    EXPECT_EQ(KV_UNKNOWN_HARDWARE, result);
    EXPECT_NE(std::string::npos, log.find("Error: ztInitializeHardware\n"));
    EXPECT_EQ(0, LegacyParseRecord().calls);
  }
}

TEST(HardwareInitModel, NoProductRecordAnswersTheLookupsCode) {
  LegacyCameraHarness harness(kZk1, /*product=*/false);
  harness.SetModelRows(TestRows());
  harness.AddFile("zk_CHIP.TM", "-Name=file\r\n");
  int32_t result = -1;
  int32_t second_lookup = -1;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    result = InitializeAndInspect(harness, [&](_CAMERA* camera) {
      EXPECT_EQ(0u, camera->open_count);
      // The legacy serial finds nothing; the answer is the second lookup's,
      // by the camera's serial-number text (empty on the virtual camera).
      const ZTPRODUCTINFO* record = nullptr;
      EXPECT_NE(0, FindModelFromLegacySerial(camera->context_id, &record));
      // The expected code is taken by making the same lookup on the same open camera, so the test
      // does not fix a particular error number.
      second_lookup = FindModelFromAnySerial(camera->context_name, 1, &record);
    });
  });
  // Without this check, two lookups that both answered zero would satisfy the comparison below and
  // hide a start that went on without a product record.
  EXPECT_NE(0, second_lookup);
  EXPECT_EQ(second_lookup, result);
  EXPECT_NE(std::string::npos,
            log.find("Error: ztInitializeHardware(FindModelFromLegacySerial): Unknown device\n"));
  EXPECT_EQ(0, LegacyParseRecord().calls);
}

TEST(HardwareInitModel, LongModelNameIsCutAndTerminated) {
  LegacyCameraHarness harness(kUnknown);
  const std::string long_name(kZtModelNameSize + 100, 'M');
  // The harness's product row is replaced by one with a long name.
  ZTPRODUCTINFO row{};
  // The row carries the harness's serial so that the lookup by serial finds it. The result of the
  // start is ignored, since no model row has this camera's code; the name is filled in all the
  // same.
  row.legacy_code = LegacyCameraHarness::kSerial;
  row.model_name = long_name.c_str();
  const ZtProductTables tables{&row, 1, nullptr, 0};
  const ZtProductTables* previous = ztSetProductTables(&tables);
  InitializeAndInspect(harness, [](_CAMERA* camera) {
    const ZtCameraIdentity* identity = ztCameraIdentityOf(camera);
    // One byte is kept for the terminator, so the stored length is the size less one. strnlen
    // stops at the buffer's end: a name without terminator would give the full size and fail here
    // instead of reading on.
    EXPECT_EQ(kZtModelNameSize - 1, strnlen(identity->model_name, kZtModelNameSize));
  });
  // The installed table points at locals of this test, so the previous one must be back before
  // they go out of scope.
  ztSetProductTables(previous);
}

TEST(HardwareInitModel, ZlVariantSerialTakesTheXProfile) {
  struct Case {
    bool variant;
    bool files;
    const char* expected;
  };
  // The four cases cross the variant flag with the presence of files. Both files and both
  // resources are supplied together, so the text shows which was chosen: a variant camera without
  // files gets resource 132, not the row's own 124.
  for (const Case& c : {Case{false, true, "own file"}, Case{true, true, "X file"},
                        Case{true, false, "resource 132"}, Case{false, false, "resource 124"}}) {
    LegacyCameraHarness harness(kZl);
    harness.SetModelRows(TestRows());
    if (c.files) {
      harness.AddFile("ZL01.TM", "own file");
      harness.AddFile("ZL01X.TM", "X file");
    }
    harness.AddResource(124, "resource 124");
    harness.AddResource(132, "resource 132");
    // A variant camera is one whose serial code is on the variant list.
    const uint32_t code = harness.serial() & kComSerialCodeMask;
    // The list only borrows the address of `code`. Both live for one pass of the loop, which is
    // why the list is cleared further down before the pass ends.
    const ComSerialCodeList variants{&code, 1};
    com_SetVariantSerials(c.variant ? &variants : nullptr);
    EXPECT_EQ(KV_OK, InitializeAndInspect(harness, [&](_CAMERA* camera) {
                // The family is the same in both cases: the variant changes which profile is read,
                // not which initialiser family the camera belongs to.
                EXPECT_EQ(1u, camera->model_family);
                EXPECT_EQ(c.variant ? 1u : 0u, ztCameraIdentityOf(camera)->variant_serial);
              }));
    com_SetVariantSerials(nullptr);
    EXPECT_EQ(c.expected, LegacyParseRecord().text);
  }
}

TEST(HardwareInitModel, ZaRowChoosesBySensorVariant) {
  struct Case {
    uint32_t variant;
    bool files;
    int32_t result;
    const char* expected;  // null: not parsed
  };
  // Variant 7 keeps the row's own file and resource 128. Variant 5 turns to ZA01S.TM or 103, and
  // variant 3 to ZA01.TM or 101, names and numbers that are not in the row. Variants 4 and 0 are
  // refused even though all the files are there.
  for (const Case& c : {Case{7, true, KV_OK, "chip file"}, Case{5, true, KV_OK, "S file"},
                        Case{3, true, KV_OK, "own file"}, Case{7, false, KV_OK, "resource 128"},
                        Case{5, false, KV_OK, "resource 103"},
                        Case{3, false, KV_OK, "resource 101"},
                        Case{4, true, KV_NOT_SUPPORTED, nullptr},
                        Case{0, true, KV_NOT_SUPPORTED, nullptr}}) {
    LegacyCameraHarness harness(kvtest::LegacyHarnessCamera::kKitUsb3, kZa);
    harness.SetModelRows(TestRows());
    harness.SetSensorVariant(c.variant);
    if (c.files) {
      harness.AddFile("za_CHIP.TM", "chip file");
      harness.AddFile("ZA01S.TM", "S file");
      harness.AddFile("ZA01.TM", "own file");
    }
    harness.AddResource(128, "resource 128");
    harness.AddResource(103, "resource 103");
    harness.AddResource(101, "resource 101");
    EXPECT_EQ(c.result, InitializeAndInspect(harness, [](_CAMERA* camera) {
                // This holds for the refused variants as well, so the family number is stored
                // before the sensor variant is judged.
                EXPECT_EQ(2u, camera->model_family);
              })) << c.variant;
    if (c.expected != nullptr) {
      EXPECT_EQ(c.expected, LegacyParseRecord().text) << c.variant;
    } else {
      EXPECT_EQ(0, LegacyParseRecord().calls) << "no initialiser ran";
    }
  }
}

TEST(HardwareInitOverlay, SensorInitDisabledEmptiesPollStatusAndNoThreadStarts) {
  struct Case {
    int32_t disabled;
    int32_t result;  // the status-thread start's answer when the family polls
    bool poll_status;
  };
  // The virtual camera is found by its model name only, so the status
  // thread, which opens the camera by its id, does not find it: that answer
  // shows that the start was asked for.
  for (const Case& c : {Case{0, KV_NO_DEVICES_FOUND, true}, Case{1, KV_OK, false}}) {
    LegacyCameraHarness harness(kZf);
    harness.SetModelRows(TestRows());
    harness.AddFile("ZF01.TM", "-Name=zf\r\n");
    // The family needs a poll function here, or the slot would be empty in both cases and the
    // switch would show no effect.
    harness.family().PollStatus = kvtest::LegacyTestPollStatus;
    // The switch is a global shared by every test in the process, so its value is saved and put
    // back after the camera is closed.
    const int32_t saved = kv3API_CamSensorInitDisabled;
    kv3API_CamSensorInitDisabled = c.disabled;
    EXPECT_EQ(c.result, InitializeAndInspect(harness, [&](_CAMERA* camera) {
                EXPECT_EQ(c.poll_status, camera->camera_ftbl.PollStatus != nullptr);
                EXPECT_EQ(1u, camera->model_family);
              }));
    kv3API_CamSensorInitDisabled = saved;
    EXPECT_EQ(1, LegacyParseRecord().calls) << "the profile is still parsed";
  }
}

TEST(HardwareInitOverlay, IfeFromConfigIsTheDebugCopySwitch) {
  for (int ife : {0, 1}) {
    LegacyCameraHarness harness(kZk1);
    harness.SetModelRows(TestRows());
    harness.AddFile("zk_CHIP.TM", "x");
    if (ife) {
      // Without the file the setting must come out as 0, so the first pass covers the default. The
      // section name comes from the shared constant, which keeps the test in step with it.
      harness.AddFile("config.ini",
                      std::string("[") + kLegacyConfigSection + "]\r\nife=1\r\n");
    }
    EXPECT_EQ(KV_OK, InitializeAndInspect(harness, [&](_CAMERA* camera) {
                EXPECT_EQ(uint32_t(ife), ztCameraIdentityOf(camera)->debug_copy);
              }));
  }
}

TEST(ModelTable, ShippedEmptyAndTheCompleteFormIsChecked) {
  // An empty table passes the form check too, so the check refuses only a table that is filled but
  // incomplete.
  EXPECT_EQ(0u, ztBuiltInModelTable()->count);
  EXPECT_TRUE(ztModelTableHasCompleteForm(ztBuiltInModelTable()));

  // A table of the complete form: 29 rows, 34 codes.
  std::vector<ZtModelRow> rows;
  uint32_t next = 1;
  // Adds `count` rows of `codes` codes each, numbered on from `next` so that no code repeats. A
  // row has three code places, so `codes` must not exceed 3.
  auto add = [&](ZtFamilyInitFn init, uint32_t family, int count, int codes) {
    for (int i = 0; i < count; ++i) {
      ZtModelRow row{{next++, 0, 0}, "X.TM", 102, init, family, kZtModelChoiceNone};
      for (int extra = 1; extra < codes; ++extra) row.codes[extra] = next++;
      rows.push_back(row);
    }
  };
  add(zf_InitFtbl, 1, 10, 1);
  add(zl_InitFtbl, 1, 3, 1);
  add(zt_InitFtbl, 0, 1, 1);
  add(ze_InitFtbl, 6, 4, 1);
  // These three calls give 3 x 2 + 1 x 2 + 3 x 1 = 11 codes. With 10 + 3 + 1 + 4 before them and 3
  // + 2 after them, the total is 34.
  add(zk_InitFtbl, 5, 3, 2);  // 7 rows for 11 codes
  add(zk_InitFtbl, 5, 1, 2);
  add(zk_InitFtbl, 5, 3, 1);
  add(zy_InitFtbl, 3, 3, 1);
  add(za_InitFtbl, 2, 1, 2);
  // The table points into the vector, so it is built after the last row is added; a later
  // push_back could move the rows away.
  ZtModelTable table{rows.data(), rows.size()};
  ASSERT_EQ(29u, rows.size());
  EXPECT_TRUE(ztModelTableHasCompleteForm(&table));

  struct Break {
    const char* what;
    void (*apply)(std::vector<ZtModelRow>&);
  };
  // Each case breaks a fresh copy of the good table, so a refusal can be traced to that one
  // change. Taking the last row leaves 28 rows and 32 codes; the extra code makes 35 in 29 rows.
  for (const Break& b : {
           Break{"a row less", [](std::vector<ZtModelRow>& r) { r.pop_back(); }},
           Break{"a code more", [](std::vector<ZtModelRow>& r) { r[0].codes[1] = 999; }},
           Break{"wrong family number", [](std::vector<ZtModelRow>& r) { r[0].family = 2; }},
           Break{"zf row moved to zy",
                 [](std::vector<ZtModelRow>& r) {
                   r[0].initialiser = zy_InitFtbl;
                   // The family number changes along with the initialiser, so the row agrees with
                   // itself and the totals stay at 29 and 34. Only counting the rows of each
                   // family reveals it: nine for zf and four for zy.
                   r[0].family = 3;
                 }},
           Break{"row without code", [](std::vector<ZtModelRow>& r) { r[1].codes[0] = 0; }},
       }) {
    std::vector<ZtModelRow> broken = rows;
    b.apply(broken);
    ZtModelTable t{broken.data(), broken.size()};
    EXPECT_FALSE(ztModelTableHasCompleteForm(&t)) << b.what;
  }
}

// The harness's kit USB 3.0 camera opens through the USB 3.0 transport and
// initialises like the virtual camera: its model code and serial come from
// the camera's device information.
TEST(LegacyHarness, KitCameraInitialisesFromItsDeviceInformation) {
  LegacyCameraHarness harness(kvtest::LegacyHarnessCamera::kKitUsb3, kZk1);
  harness.SetModelRows(TestRows());
  harness.AddFile("zk_CHIP.TM", "-Name=kit\r\n");
  const int32_t result = InitializeAndInspect(harness, [](_CAMERA* camera) {
    // The context id must be the kit camera's own serial, which shows that the identity was read
    // from the device.
    EXPECT_EQ(LegacyCameraHarness::kKitSerial, camera->context_id);
    EXPECT_EQ(kZk1, ztCameraIdentityOf(camera)->model_code);
    EXPECT_EQ(5u, camera->model_family);
  });
  EXPECT_EQ(KV_OK, result);
  EXPECT_EQ("-Name=kit\r\n", LegacyParseRecord().text);
}

// Supported-parameter rows of the harness's model join the built-in rows
// while the harness lives.
TEST(LegacyHarness, SupportedParameterRowsServeTheHarnessModel) {
  // Kept outside the inner block because the last checks ask about the model after its harness is
  // gone.
  uint32_t model_id = 0;
  {
    LegacyCameraHarness harness(kZk1);
    model_id = harness.model_id();
    // Asked before any row is added, so the later successes can come only from the added rows.
    EXPECT_EQ(KV_PARAM_NOT_SETTABLE, kv3API_IsParamSupported(model_id, "exposure", 0));
    harness.AddSupportedParam("exposure", 1);
    harness.AddSupportedParam("imgdataformat", 3, 0);
    harness.AddSupportedParam("imgdataformat", 3, 5);
    struct Case {
      const char* name;
      int32_t value;
      int32_t result;
    };
    // The exposure row lets 123 through although no such value was listed, while imgdataformat
    // accepts just the two listed values, 0 and 5, and refuses 1. Two rows of the same name
    // therefore add up instead of replacing each other.
    for (const Case& c : {Case{"exposure", 123, KV_OK}, Case{"imgdataformat", 5, KV_OK},
                          Case{"imgdataformat", 0, KV_OK},
                          Case{"imgdataformat", 1, KV_PARAM_NOT_SETTABLE},
                          Case{"gain", 0, KV_PARAM_NOT_SETTABLE}}) {
      EXPECT_EQ(c.result, kv3API_IsParamSupported(model_id, c.name, c.value))
          << c.name << " " << c.value;
    }
    // The built-in rows stay.
    EXPECT_EQ(KV_OK, kv3API_IsParamSupported(142, "imgdataformat", 7));
  }
  // Destroying the harness must take its rows away again, or they would leak into later tests. The
  // built-in row is asked once more to show that the removal spared it.
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, kv3API_IsParamSupported(model_id, "exposure", 0));
  EXPECT_EQ(KV_OK, kv3API_IsParamSupported(142, "imgdataformat", 7));
}

}  // namespace
