// The legacy correctors' calibration file and documents: the load through
// the flash file read, parsing, the restricted mode search and the
// coefficient lists.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/SCM/A/correctors/SCMC_column_fpnA.h"
#include "Layers/SCM/A/correctors/SCMC_row_fpnA.h"
#include "tests/Layers/SCM/A/scm_a_test_camera.h"
#include "tests/support/log_capture.h"

namespace {

using scm_a_test::Document;
using scm_a_test::RecordingCamera;
using scm_a_test::ValueXml;

// Follows a calibration document from flash to floats: the load reads the named file through the
// fixture's installed reader and passes its bytes to the parser, a lookup by name then searches
// the parsed modes, and the list read turns the found text into numbers. A document must be parsed
// before a lookup can work. Root name, file format and conditions are judged at the lookup, so an
// unsuitable but well-formed document still parses with KV_OK. Some failures come back as a code
// and others as a std::runtime_error, and the tests keep the two apart. Files and the read count
// live in the fixture's recorder.
class ScmADocuments : public RecordingCamera {
 protected:
  int32_t Parse(ScmCorrectorA& corrector, const std::string& text) {
    // The length leaves out the string's terminating zero, so the parser is told of the document's
    // characters alone.
    return corrector.ParseConfigurationData(text.data(), static_cast<uint32_t>(text.size()));
  }
  // The text the lookup of that name throws, or "" when it does not throw;
  // *result receives the code when it returns.
  static std::string ThrownBy(ScmCorrectorA& corrector, const char* name, int32_t* result) {
    // Only std::runtime_error is turned into text; an exception of another type would escape and
    // fail the test. On a throw *result keeps the caller's value.
    try {
      *result = corrector.GetModeledValueContext(name);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "";
  }
};

TEST_F(ScmADocuments, FileIsReadFromTheFlashVolumeAndParsed) {
  // The key has to equal SCM_A_FPN_FILE_NAME, because the fake reader looks names up exactly and
  // answers 113 for one it does not hold.
  recorder_.files["SensFPNCorrections"] = Document({"<values>" + ValueXml("a", "1,2") + "</values>"});
  ScmCorrectorColumnFpnA corrector(handle_);
  EXPECT_EQ(KV_OK, corrector.LoadAndParseConfigurationFile(SCM_A_FPN_FILE_NAME));
  // One read is enough: the file is not probed for its size first. The fake notes the size it is
  // offered before overwriting it with the file's length, so last_capacity is the buffer the
  // loader brought, not the few bytes of this document.
  EXPECT_EQ(1, recorder_.file_reads);
  EXPECT_EQ(2000000u, recorder_.last_capacity);
  std::vector<float> list;
  ASSERT_EQ(KV_OK, corrector.GetModeledListFloat("a", &list));
  EXPECT_EQ((std::vector<float>{1, 2}), list);
}

// A file that cannot be read gives KV_INVALID_DATA, while one that is read but does not parse
// gives KV_INVALID_ARG, so the code tells the two stages apart. An XML declaration without a root
// element counts as a parse failure.
TEST_F(ScmADocuments, FileFailures) {
  recorder_.files["not_xml"] = "this is not a document";
  recorder_.files["no_root"] = "<?xml version=\"1.0\"?>";
  struct Case {
    const char* file;
    int32_t result;
    const char* logged;
  } cases[] = {
      {"missing", KV_INVALID_DATA,
       "ScmCorrectorA::LoadAndParseConfigurationFile Warning: file missing not found\n"},
      {"not_xml", KV_INVALID_ARG, "ScmCorrectorA::ParseConfigurationData corr: - Error:"},
      {"no_root", KV_INVALID_ARG, "ScmCorrectorA::ParseConfigurationData corr: - Error:"},
  };
  for (const Case& c : cases) {
    // A fresh corrector per case keeps the outcome of one load from reaching the next.
    ScmCorrectorRowFpnA corrector(handle_);
    int32_t result = -1;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      result = corrector.LoadAndParseConfigurationFile(c.file);
    });
    EXPECT_EQ(c.result, result) << c.file;
    EXPECT_NE(std::string::npos, log.find(c.logged)) << c.file << ": " << log;
  }
}

TEST_F(ScmADocuments, FlashReadStandInAnswersInvalidFfs) {
  // With a null source kvReadFileFFS itself answers KV_INVALID_FFS, and the corrector reports that
  // as KV_INVALID_DATA, the same code as for a missing file. TearDown puts the source from before
  // the fixture back.
  kvSetReadFileFFSSource(nullptr);
  char buffer[8];
  uint32_t size = sizeof(buffer);
  EXPECT_EQ(KV_INVALID_FFS, kvReadFileFFS(handle_, "SensFPNCorrections", buffer, &size));
  ScmCorrectorColumnFpnA corrector(handle_);
  EXPECT_EQ(KV_INVALID_DATA, corrector.LoadAndParseConfigurationFile(SCM_A_FPN_FILE_NAME));
}

TEST_F(ScmADocuments, RefusedArguments) {
  ScmCorrectorColumnFpnA corrector(handle_);
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    // The arguments are checked before any work is done, which the zero read count below confirms.
    // A zero length is refused like a null pointer and logged with the same "is null" wording.
    EXPECT_EQ(KV_INVALID_ARG, corrector.LoadAndParseConfigurationFile(nullptr));
    EXPECT_EQ(KV_INVALID_ARG, corrector.ParseConfigurationData(nullptr, 10));
    EXPECT_EQ(KV_INVALID_ARG, corrector.ParseConfigurationData("<a/>", 0));
  });
  EXPECT_NE(std::string::npos,
            log.find("kvAPI error: variable:corrections_file_name is null  in:../Layers/SCM/A/"
                     "SCM_correctorA LoadAndParseConfigurationFile/Line:"));
  EXPECT_NE(std::string::npos, log.find("variable:xml_file_buffer is null"));
  EXPECT_NE(std::string::npos, log.find("variable:buffer_bytes is null"));
  EXPECT_EQ(0, recorder_.file_reads);

  // A corrector can be built without a device; the load refuses it before reaching the file
  // reader, so the read count stays 0.
  ScmCorrectorColumnFpnA detached(nullptr);
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(KV_INVALID_ARG, detached.LoadAndParseConfigurationFile(SCM_A_FPN_FILE_NAME));
  });
  EXPECT_NE(std::string::npos, log.find("variable:w5api_device_ is null"));
  EXPECT_EQ(0, recorder_.file_reads);
}

// Modes are searched in document order: in the first case the mode with "w" is passed over and "v"
// is found in the second. A name that no mode holds is an ordinary KV_INVALID_DATA, whereas a
// document the search cannot handle throws. In the throwing rows the result column is a filler
// that is not compared.
TEST_F(ScmADocuments, LookupRules) {
  const std::string value = "<values>" + ValueXml("v", "7") + "</values>";
  const std::string other = "<values>" + ValueXml("w", "8") + "</values>";
  struct Case {
    const char* what;
    std::string document;
    int32_t result;      // when it returns
    const char* thrown;  // when it throws
  } cases[] = {
      {"first mode holding it", Document({other, value}), KV_OK, ""},
      {"no mode holds it", Document({other}), KV_INVALID_DATA, ""},
      {"adc root", Document({value}, "adc_blo_calibration"), KV_OK, ""},
      {"lghg root refused", Document({value}, "lghg_merge_calibration"), 0,
       "Unsupported file type - unrecognized header"},
      {"file format 2", Document({value}, "fpn_correction", 2), 0, "Unsupported file version"},
      {"conditions", Document({"<conditions><condition><name>ShutterType</name></condition>"
                               "</conditions>" + value}),
       0, "Condition not supported"},
      {"clock conditions",
       Document({"<conditions><condition><name>DeviceClockFrequency</name><range><min>1</min>"
                 "</range></condition><condition><name>ShutterType</name></condition>"
                 "</conditions>" + value}),
       0, "Conditions SCMXT_CUSTOM_VAR_DEV_CLOCK_FREQ not implemented"},
      // Conditions in a later mode fail the lookup even when an earlier mode
      // without the value comes first.
      {"conditions after a mode", Document({other, "<conditions><condition><name>X</name>"
                                                   "</condition></conditions>" + value}),
       0, "Condition not supported"},
      // values is found only as the mode's last child.
      {"values not last", Document({value + "<note>x</note>"}), 0,
       "XMLBrowser::GoNodeByName error: node not found: values"},
      {"no sensor_modes", "<fpn_correction><file_format>1</file_format><calibration_data>"
                          "<x>1</x></calibration_data></fpn_correction>",
       0, "XMLBrowser::GoNodeByName error: node not found: sensor_modes"},
  };
  for (const Case& c : cases) {
    ScmCorrectorColumnFpnA corrector(handle_);
    // Parsing has to succeed even for the rows that throw, which pins the refusal to the lookup.
    ASSERT_EQ(KV_OK, Parse(corrector, c.document)) << c.what;
    int32_t result = -1;
    const std::string thrown = ThrownBy(corrector, "v", &result);
    EXPECT_EQ(c.thrown, thrown) << c.what;
    if (thrown.empty()) {
      EXPECT_EQ(c.result, result) << c.what;
    }
  }
  // Without a document.
  ScmCorrectorColumnFpnA empty(handle_);
  // Without a parsed document the lookup throws rather than returning a code.
  int32_t result = -1;
  EXPECT_EQ("ScmCorrectorA::GetModeledValueContext - Invalid context", ThrownBy(empty, "v", &result));
}

// A bad item ends the list but not the call: the result stays KV_OK, the items before it are kept
// and only the log tells. The position is a zero-based character offset into the text, not an item
// index: in "0.5,,4" the empty item starts at character 4, after "0.5,". A trailing comma, as in
// "1,2,", is not an error.
TEST_F(ScmADocuments, ListsStopAtTheFirstBadItem) {
  struct Case {
    const char* list;
    std::vector<float> items;
    int position;  // of the bad item, -1 when none
  } cases[] = {
      {"1.5,-2,3", {1.5f, -2, 3}, -1},
      {"6.315268e+001,0.25", {63.15268f, 0.25f}, -1},
      {"1,2,", {1, 2}, -1},
      {"1,x,3", {1}, 2},
      {"0.5,,4", {0.5f}, 4},
      {"abc", {}, 0},
  };
  for (const Case& c : cases) {
    ScmCorrectorColumnFpnA corrector(handle_);
    ASSERT_EQ(KV_OK,
              Parse(corrector, Document({std::string("<values>") + ValueXml("v", c.list) +
                                         "</values>"})));
    // The 99 shows that the list is not cleared first: "1,x,3" must leave {99, 1}.
    std::vector<float> items = {99};  // appended to
    int32_t result = -1;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      result = corrector.GetModeledListFloat("v", &items);
    });
    EXPECT_EQ(KV_OK, result) << c.list;
    std::vector<float> expected = {99};
    expected.insert(expected.end(), c.items.begin(), c.items.end());
    EXPECT_EQ(expected, items) << c.list;
    const std::string error = "ScmCorrectorA::GetModeledListFloat Error: float parsing error on position " +
                              std::to_string(c.position) + "\n";
    if (c.position >= 0) {
      EXPECT_NE(std::string::npos, log.find(error)) << c.list << ": " << log;
    } else {
      EXPECT_EQ(std::string::npos, log.find("float parsing error")) << c.list;
    }
  }
}

// Three ways to get no list: a value of another model throws, an empty list element is reported as
// a missing tag, and an unknown name passes on the lookup's failure. The last two both return
// KV_INVALID_DATA, so only the log distinguishes them.
TEST_F(ScmADocuments, ListModelErrors) {
  ScmCorrectorColumnFpnA corrector(handle_);
  ASSERT_EQ(KV_OK,
            Parse(corrector,
                  Document({"<values><value><name>c</name><model><type>Constant</type>"
                            "<const_value>1</const_value></model></value>" +
                            ValueXml("e", "") + "</values>"})));
  std::vector<float> items;
  try {
    corrector.GetModeledListFloat("c", &items);
    // Reached only when nothing was thrown; without it a silent return would pass the test.
    ADD_FAILURE() << "a constant is not a list";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("GetModeledListFloat - model not implemented", error.what());
  }
  int32_t result = -1;
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = corrector.GetModeledListFloat("e", &items); });
  EXPECT_EQ(KV_INVALID_DATA, result);
  EXPECT_NE(std::string::npos,
            log.find("ScmCorrectorA::GetModeledListFloat Error: list of floats tag is missing\n"));
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = corrector.GetModeledListFloat("none", &items); });
  EXPECT_EQ(KV_INVALID_DATA, result);
  EXPECT_NE(std::string::npos,
            log.find("kvAPI error: Expected KV_OK in:../Layers/SCM/A/SCM_correctorA "
                     "GetModeledListFloat/Line:"));
  // The same vector went through all three calls, so none of the failures may append to it.
  EXPECT_TRUE(items.empty());
}

}  // namespace
