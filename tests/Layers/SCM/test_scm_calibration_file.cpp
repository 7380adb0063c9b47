// Calibration files read through the file access layer: plain and zipped
// documents, and the files that are refused without leaving a document.
// The files live in fixed partitions of the test flash.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Layers/FAL/FAL_Common.h"
#include "tests/Layers/FAL/fal_test_support.h"
#include "tests/Layers/SCM/scm_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using scmtest::Const;
using scmtest::Doc;
using scmtest::Mode;

// An id that CalibrationPartitions does not list. The last refusal case depends on that: adding a
// partition with this id would turn the unknown file into an empty one, and the expected log text
// would no longer fit.
constexpr uint32_t kAbsent = 2002;

// A 16 MiB flash whose calibration partition can hold more than the
// correctors' read buffer.
std::vector<kvtest::PartitionSpec> CalibrationPartitions() {
  // The first partition spans 0xA00000, or 10485760, bytes, so the file of 10000001 bytes in the
  // refusal test can still be stored and is refused by the reader rather than by the flash.
  return {
      {"SensCalib", FAL_FILE_SENS_CALIB, 0x100000, 0, 0xA00000, 0},
      {"SensFPNCorrections", FAL_FILE_SENS_FPN_CORRECTIONS, 0xC00000, 0, 0x100000, 0},
  };
}

// Googletest builds a new fixture for each test, so the flash and the corrector start fresh and a
// file stored by one test cannot reach another.
class ScmCalibrationFile : public ::testing::Test {
 protected:
  ScmCalibrationFile() : camera_(kvtest::TableXml(CalibrationPartitions()), 0x1000000, 0x10000, 0xF00000) {
    // The name is part of the logged parse errors; the case cut inside a tag looks for
    // "corr:ScmCorrectorBLOffsetADCGain".
    corrector_.SetName("ScmCorrectorBLOffsetADCGain");
    // The calibration files belong to the flash file system; until it
    // serves them the fixed-partition context of the flash does.
    corrector_.fal_ = &camera_.partitions;
  }

  // Selecting comes before writing because the write takes only the context and goes to whatever
  // file is selected. The assertions return from this helper alone: a failed store marks the test
  // as failed, but the caller still goes on.
  void Store(uint32_t id, const std::string& bytes) {
    // The constructor does not look at the camera's start result, so a flash that did not come up
    // is first reported here.
    ASSERT_EQ(camera_.init_result, GC_ERR_SUCCESS);
    FAL_Context* files = &camera_.partitions;
    ASSERT_EQ(files->handlers.SetFileSelector(files, id), GC_ERR_SUCCESS);
    ASSERT_EQ(FAL_WriteBufferToSelectedFile(files, reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<uint32_t>(bytes.size())),
              GC_ERR_SUCCESS);
  }

  // The value v of the document now held, or the text thrown.
  std::string HeldValue() {
    float value = 0;
    // GetModeledValue reports trouble in two ways, by a code or by an exception. Both become text
    // here, so a test can compare the value, the code or the message with a single string.
    try {
      const int32_t code = corrector_.GetModeledValue("v", &value, 0);
      if (code != GC_ERR_SUCCESS) return "code " + std::to_string(code);
    } catch (const std::exception& error) {
      return error.what();
    }
    // std::to_string writes six decimals, 12.5 as "12.500000". Expected values must therefore pass
    // through std::to_string too.
    return std::to_string(value);
  }

  // Declared before corrector_, so it is destroyed after it; the corrector holds a pointer to the
  // partitions inside this camera.
  kvtest::FlashCamera camera_;
  ScmCorrector corrector_;
};

// A zip archive made with libzip: the members in order, deflated.
std::string MakeZip(const kvtest::TempDir& dir, const std::vector<std::pair<std::string, std::string>>& members) {
  // The name is fixed because the unzip test opens the same path after calling this helper.
  const std::string path = dir.Path("calibration.zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr) << error;
  if (archive == nullptr) return std::string();
  for (const auto& [name, data] : members) {
    // The last argument 0 leaves the data with the caller, and libzip reads it only when the
    // archive is closed. The loop binds members by reference for this reason; a copy made inside
    // the loop would be gone by then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0);
    EXPECT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9), 0);
  }
  // Closing is what writes the archive to disk, so the file can be read back only after this call.
  EXPECT_EQ(zip_close(archive), 0);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A document large enough that deflate shrinks it.
std::string DocumentWithValue(const std::string& value) {
  std::string filler;
  // The forty values have nearly the same text, which deflate packs well. They follow v and have
  // other names, so a search for v is not affected.
  for (int i = 0; i < 40; ++i) filler += Const("filler_" + std::to_string(i), "1");
  return Doc(Mode("", Const("v", value) + filler));
}

TEST_F(ScmCalibrationFile, PlainDocumentIsLoadedAndParsed) {
  Store(FAL_FILE_SENS_CALIB, DocumentWithValue("12.5"));
  ASSERT_EQ(corrector_.LoadAndParseConfigurationFile(FAL_FILE_SENS_CALIB), GC_ERR_SUCCESS);
  EXPECT_EQ(HeldValue(), std::to_string(12.5f));
  EXPECT_EQ(corrector_.file_buffer, nullptr) << "the file buffer lives only until the parse";
  EXPECT_EQ(corrector_.file_length, 0u);
}

TEST_F(ScmCalibrationFile, CompressedDocumentIsUsedThroughItsFirstMember) {
  kvtest::TempDir dir("scmzip");
  // The two members hold different values, so a reader that took the wrong one would give 9
  // instead of 3.25.
  const std::string zip =
      MakeZip(dir, {{"SensCalib.xml", DocumentWithValue("3.25")}, {"other.xml", DocumentWithValue("9")}});
  ASSERT_FALSE(zip.empty());
  Store(FAL_FILE_SENS_CALIB, zip);
  // Loaded without parsing, because LoadAndParseConfigurationFile has already released the buffer
  // when it returns and the unpacked text could not be compared.
  ASSERT_EQ(corrector_.LoadConfigurationFile(FAL_FILE_SENS_CALIB), GC_ERR_SUCCESS);
  // file_length counts the unpacked characters, not the bytes of the zip in flash.
  EXPECT_EQ(std::string(corrector_.file_buffer.get(), corrector_.file_length), DocumentWithValue("3.25"));
  ASSERT_EQ(corrector_.ParseConfigurationData(corrector_.file_buffer.get(), corrector_.file_length),
            GC_ERR_SUCCESS);
  EXPECT_EQ(HeldValue(), std::to_string(3.25f));
}

TEST_F(ScmCalibrationFile, TheZipFixtureIsAValidArchive) {
  // The shell's "command -v" ends with a non-zero status when the tool cannot be found, and the
  // test is then skipped instead of failed.
  if (std::system("command -v " KV_TEST_UNZIP " >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unzip is not installed (scripts/deps.sh installs it)";
  }
  kvtest::TempDir dir("scmzip");
  // The returned bytes are not needed here, since unzip checks the file that MakeZip leaves in the
  // directory.
  MakeZip(dir, {{"SensCalib.xml", DocumentWithValue("3.25")}, {"other.xml", DocumentWithValue("9")}});
  const std::string command = std::string(KV_TEST_UNZIP) + " -tq " + dir.Path("calibration.zip") + " >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << "unzip -t refuses the archive the test makes";
}

TEST_F(ScmCalibrationFile, BadFilesAreRefusedAndLeaveNoDocument) {
  kvtest::TempDir dir("scmzip");
  const std::string good = DocumentWithValue("1");
  const std::string zip = MakeZip(dir, {{"SensCalib.xml", good}});
  // The patch below overwrites bytes 22 to 25, and another case keeps only half of the archive, so
  // both need an archive of some length.
  ASSERT_GT(zip.size(), 60u);
  std::string huge_claim = zip;
  const uint32_t claimed = 20000000;
  // Only the first member's local header is changed; the central directory at the end of the
  // archive keeps the true size. The bytes are copied in host order, which fits the little-endian
  // zip field on a little-endian machine.
  std::memcpy(&huge_claim[22], &claimed, 4);  // uncompressed size of the first member
  // One byte over the limit, 10000001. The text starts with a whole document and goes on with
  // spaces, so the length is the reason for the refusal.
  std::string larger_than_buffer(SCM_CONFIG_FILE_BUFFER_SIZE + 1, ' ');
  larger_than_buffer.replace(0, good.size(), good);

  // The first cut keeps seven characters of the tag, so its text ends in "<const_". The logged
  // field is a fragment that has to occur somewhere in the captured log, not the whole log.
  const struct {
    const char* what;
    uint32_t id;
    std::string bytes;  // stored unless the file stays empty
    bool store;
    int32_t code;
    const char* logged;
  } cases[] = {
      // A file without content, as the flash file system selects one it
      // does not hold: the read fails.
      {"an empty file", FAL_FILE_SENS_FPN_CORRECTIONS, "", false, GC_ERR_NO_DATA,
       "ScmCorrector::LoadAndParseConfigurationFile Error: Config file selector:2003 not found\n"},
      {"cut inside a tag", FAL_FILE_SENS_CALIB, good.substr(0, good.find("<const_value>") + 7), true,
       GC_ERR_INVALID_VALUE, "ScmCorrector::ParseConfigurationData corr:ScmCorrectorBLOffsetADCGain - Error:"},
      {"not XML", FAL_FILE_SENS_CALIB, "v = 1\n", true, GC_ERR_INVALID_VALUE,
       "ScmCorrector::ParseConfigurationData corr:"},
      {"a zip whose member is cut", FAL_FILE_SENS_CALIB, zip.substr(0, zip.size() / 2), true,
       GC_ERR_INVALID_VALUE, "first member cannot be extracted"},
      {"a zip whose member claims a huge size", FAL_FILE_SENS_CALIB, huge_claim, true, GC_ERR_INVALID_VALUE,
       "first member claims 20000000 bytes"},
      {"a file larger than the read buffer", FAL_FILE_SENS_CALIB, larger_than_buffer, true,
       GC_ERR_INVALID_VALUE, "holds 10000001 bytes, more than the read buffer of 10000000 bytes"},
      {"an unknown file id", kAbsent, "", false, GC_ERR_NO_DATA, "Config file:2002 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The flash is kept across the rows and each stored file replaces the one before. The two rows
    // that store nothing use ids that no other row writes.
    if (c.store) Store(c.id, c.bytes);
    // A good document is parsed before each load. Without it the last check of the loop would also
    // pass for a corrector that had held nothing from the start.
    const std::string seeded = Doc(Mode("", Const("v", "7")));
    ASSERT_EQ(corrector_.ParseConfigurationData(seeded.data(), static_cast<uint32_t>(seeded.size())),
              GC_ERR_SUCCESS);
    int32_t code = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
      code = corrector_.LoadAndParseConfigurationFile(c.id);
    });
    EXPECT_EQ(code, c.code);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(corrector_.file_buffer, nullptr);
    // HeldValue returns the text of the exception here: the corrector has no document left to
    // search, so it throws instead of answering 7.
    EXPECT_EQ(HeldValue(), "ScmCorrector::GetModeledValueContext - Invalid context")
        << "the document held before is gone too";
  }
}

TEST_F(ScmCalibrationFile, LoadingNeedsTheFileLayer) {
  // Built apart from the fixture, so its fal_ is not set. Both entry points have to notice this
  // and return a code.
  ScmCorrector reader;
  EXPECT_EQ(reader.LoadConfigurationFile(FAL_FILE_SENS_CALIB), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(reader.LoadAndParseConfigurationFile(FAL_FILE_SENS_CALIB), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
