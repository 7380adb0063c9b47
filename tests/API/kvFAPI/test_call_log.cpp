// The call log: the value text of every value type, the header written once
// at the start of a file, rows appended to a file that has one, the file's
// mode and its refusal of a symbolic link, the placeholder of file access
// keys, and kvSetParam and kvGetParam on a camera handle writing rows while
// the global switch (extended feature 23) is on. Every test works in a
// private working directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/01_top/kvfapi_GlobalParams.h"
#include "API/kvFAPI/interfaces/01_top/kvfapi_Top.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_CallLog.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "Layers/EAL/EAL_DeviceEnumerator.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "tests/support/temp_dir.h"

namespace {

// The line feed is part of the constant, so a test can compare it with the start of the log and
// skip it by its length.
constexpr char kHeader[] = "ts,method,param,value,result\n";

// Splits at every comma and knows no quoting, so a separator left inside a value shows up as a
// wrong field count. std::getline yields nothing after a final comma: "1,m,p,," gives four fields
// in the loop, and the check after it adds the empty fifth.
std::vector<std::string> SplitFields(const std::string& row) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(row);
  while (std::getline(in, field, ',')) fields.push_back(field);
  if (!row.empty() && row.back() == ',') fields.emplace_back();
  return fields;
}

// Runs every test in a private working directory.
class CallLog : public ::testing::Test {
 protected:
  // The level, the switch and the directory belong to the whole process, so each is saved before
  // it is changed. The tests read the log from folder_, which works only because the log is
  // created in the current directory.
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    saved_switch_ = call_log_enabled;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
  }
  void TearDown() override {
    // Leaves the directory first: folder_ is destroyed after TearDown, and by then the process
    // must no longer stand in it.
    std::filesystem::current_path(previous_);
    call_log_enabled = saved_switch_;
    TraceLevel = saved_level_;
  }

  bool LogExists() const { return std::filesystem::exists(folder_.Path(kCallLogFileName)); }
  // Reads in binary so that line ends are compared as written. A missing file gives an empty
  // string, not an error.
  std::string Log() const {
    std::ifstream in(folder_.Path(kCallLogFileName), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The rows after the header, without their line ends.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    std::istringstream in(Log());
    std::string line;
    // Only the very first line may be skipped as the header. A header repeated further down is
    // returned as a row, so the tests that count rows would notice it.
    bool first = true;
    while (std::getline(in, line)) {
      // std::getline has removed the line feed, so it is put back before the comparison with
      // kHeader.
      if (first && line + "\n" == kHeader) {
        first = false;
        continue;
      }
      first = false;
      rows.push_back(line);
    }
    return rows;
  }
  // Checks one row: time within [before, after], then the other fields.
  void ExpectRow(const std::string& row, time_t before, time_t after, const std::string& method,
                 const std::string& param, const std::string& value, int32_t result) {
    const std::vector<std::string> fields = SplitFields(row);
    // Guards the indexing up to fields[4]. A fatal failure leaves only this function, and the
    // calling test goes on.
    ASSERT_EQ(5u, fields.size()) << row;
    // A field that is not a number becomes 0 here and then fails the lower bound. Both bounds are
    // inclusive because times are whole seconds and a quick call starts and ends in the same one.
    const long long seconds = std::atoll(fields[0].c_str());
    EXPECT_LE(static_cast<long long>(before), seconds) << row;
    EXPECT_GE(static_cast<long long>(after), seconds) << row;
    EXPECT_EQ(method, fields[1]);
    EXPECT_EQ(param, fields[2]);
    EXPECT_EQ(value, fields[3]);
    EXPECT_EQ(std::to_string(result), fields[4]);
  }

  kvtest::TempDir folder_{"kvapi_call_log"};
  std::filesystem::path previous_;
  bool saved_switch_ = false;
  uint8_t saved_level_ = 2;
};

// ---- value texts ----

struct ValueCase {
  // Also the source of the test's name, so two labels must still differ once their punctuation and
  // spaces have become underscores.
  const char* label;
  uint32_t type;
  std::string bytes;  // the value's bytes; kNullValue for a null pointer
  // The size told to the writer, not always that of bytes: 2 for a 4-byte integer, 3 for "abcdef",
  // 200 for a 7-byte buffer whose text ends at its terminator. That last case would read past the
  // buffer if the writer did not stop there.
  uint32_t size;
  bool row;           // whether a row is written
  std::string text;   // the value text of the row
};

// Compared by content, so no string case may use this text as its real value. It stands above the
// instantiation because ValueCases() copies it.
const std::string kNullValue = "<null>";

std::string Bytes(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}
template <typename T>
std::string BytesOf(T value) {
  // Gives the value's bytes in the machine's own order. The 64-bit case depends on it: 2^32 + 5 is
  // stored little-endian as 05 00 00 00 01 00 00 00, and its first four bytes read as 5.
  return Bytes(&value, sizeof(value));
}

std::vector<ValueCase> ValueCases() {
  const std::string long_text(200, 'x');
  // These two strings sit on either side of the length limit. This one has 97 + 3 = 100 characters
  // and is cut to 96 plus "...", which drops its separators.
  std::string hundred = std::string(97, 'y') + "\t,\n";
  // With 95 + 3 = 98 characters this is the longest text in the table that is kept whole, so its
  // three separators appear as underscores. The case of 99 characters is already cut.
  std::string ninety_eight = std::string(95, 'z') + "\r,\n";
  return {
      {"integer of 4 bytes", kvTypeInteger, BytesOf<int32_t>(1000), 4, true, "1000"},
      {"negative integer", kvTypeInteger, BytesOf<int32_t>(-7), 4, true, "-7"},
      {"integer of 2 bytes", kvTypeInteger, BytesOf<int32_t>(1000), 2, false, ""},
      {"null integer", kvTypeInteger, kNullValue, 4, false, ""},
      {"enum", kvTypeEnum, BytesOf<int32_t>(3), 4, true, "3"},
      {"boolean", kvTypeBoolean, BytesOf<int32_t>(1), 4, true, "1"},
      {"command", kvTypeCommand, BytesOf<int32_t>(9), 4, true, "9"},
      {"64-bit integer: its first 32 bits", kvTypeInteger64,
       BytesOf<int64_t>((int64_t{1} << 32) + 5), 8, true, "5"},
      {"float", kvTypeFloat, BytesOf<float>(2.5f), 4, true, "2.5"},
      {"float with 6 significant digits", kvTypeFloat, BytesOf<float>(1234567.0f), 4, true,
       "1.23457e+06"},
      {"float of 2 bytes", kvTypeFloat, BytesOf<float>(2.5f), 2, false, ""},
      {"string with a comma and a line feed", kvTypeString, "a,b\nc", 5, true, "a_b_c"},
      {"string with its terminator", kvTypeString, std::string("r\rt\t", 5), 5, true, "r_t_"},
      {"string cut to its size", kvTypeString, "abcdef", 3, true, "abc"},
      {"empty string", kvTypeString, "", 0, true, ""},
      {"null string", kvTypeString, kNullValue, 10, false, ""},
      {"string of 200 characters", kvTypeString, long_text, 200, true,
       std::string(96, 'x') + "..."},
      {"string of 100 characters with separators", kvTypeString, hundred, 100, true,
       std::string(96, 'y') + "..."},
      {"string of 98 characters kept whole", kvTypeString, ninety_eight, 98, true,
       std::string(95, 'z') + "___"},
      {"string of 99 characters", kvTypeString, std::string(99, 'q'), 99, true,
       std::string(96, 'q') + "..."},
      {"short string in a large buffer", kvTypeString, std::string("abc\0def", 7), 200, true,
       "abc"},
      {"another type", 77, BytesOf<int32_t>(5), 4, true, ""},
  };
}

// Takes the private directory and the saved globals from CallLog, so each value case starts
// without a log file.
class CallLogValueText : public CallLog, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(CallLogValueText, RowAndValueTextFollowTheValuesTypeAndSize) {
  const ValueCase& c = GetParam();
  // Keeps a null pointer apart from an empty text: the empty string still passes a valid pointer
  // with size 0 and expects a row with an empty value, while null expects none.
  const void* value = c.bytes == kNullValue ? nullptr : c.bytes.data();
  const time_t before = std::time(nullptr);
  kvFAPI_CallLog_Write(nullptr, "kvSetParam", "some_param", value, c.size, c.type, 114);
  const time_t after = std::time(nullptr);
  // A value that cannot be shown leaves no trace at all: not even the file with its header may
  // appear.
  if (!c.row) {
    EXPECT_FALSE(LogExists()) << Log();
    return;
  }
  const std::string log = Log();
  // rfind with position 0 looks only at the start of the text, so this means "begins with the
  // header".
  ASSERT_EQ(0u, log.rfind(kHeader, 0)) << log;
  const std::vector<std::string> rows = Rows();
  ASSERT_EQ(1u, rows.size()) << log;
  ExpectRow(rows[0], before, after, "kvSetParam", "some_param", c.text, 114);
  // Rows() drops line ends and would accept a last row without one, so the line feed is checked on
  // the raw text.
  EXPECT_EQ('\n', log.back());
}

// Runs the test once for each entry of ValueCases() and names each run after its label.
INSTANTIATE_TEST_SUITE_P(Values, CallLogValueText, ::testing::ValuesIn(ValueCases()),
                         [](const ::testing::TestParamInfo<ValueCase>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores: "64-bit
                           // integer: its first 32 bits" becomes
                           // "64_bit_integer__its_first_32_bits".
                           for (const char c : std::string(info.param.label)) {
                             // std::isalnum is undefined for negative arguments, which a plain
                             // char can be, hence the cast.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

TEST_F(CallLog, FileAccessKeysAreNeverWrittenInClear) {
  const int32_t key = 0x5A17C0DE;
  kvFAPI_CallLog_Write(nullptr, "kvSetParam", "ffs_access_key", &key, sizeof(key), kvTypeInteger,
                       0);
  kvFAPI_CallLog_Write(nullptr, "kvGetParam", "ffs_access_key:max", &key, sizeof(key),
                       kvTypeInteger, 0);
  const std::string text = "7a1";  // a string form of a key
  kvFAPI_CallLog_Write(nullptr, "kvSetParam", "ffs_access_key", text.c_str(), 3, kvTypeString, 0);
  // A name that only begins like it is logged as usual.
  kvFAPI_CallLog_Write(nullptr, "kvSetParam", "ffs_access_key_other", &key, sizeof(key),
                       kvTypeInteger, 0);
  const std::vector<std::string> rows = Rows();
  ASSERT_EQ(4u, rows.size()) << Log();
  // The first three rows are the key as an integer, the name with a ":max" modifier and the key as
  // a string. All must show the placeholder, whatever the method or type.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ("(hidden)", SplitFields(rows[i])[3]) << rows[i];
  // The counter-check: without it, a writer that hid every value would pass.
  EXPECT_EQ(std::to_string(key), SplitFields(rows[3])[3]);
  // The letter in the searched text keeps it from matching a time stamp or a decimal number by
  // chance.
  EXPECT_EQ(std::string::npos, Log().find("7a1"));
}

// ---- the file ----

TEST_F(CallLog, ANewFileGetsTheHeaderOnceAndEveryCallARow) {
  const int32_t value = 1;
  for (int i = 0; i < 3; ++i) {
    // The loop index serves as the result, so rows are expected for results 0, 1 and 2 alike.
    kvFAPI_CallLog_Write(nullptr, "kvGetParam", "gain", &value, 4, kvTypeInteger, i);
  }
  const std::string log = Log();
  EXPECT_EQ(0u, log.find(kHeader));
  // The first header and the last "ts," must be at the same place, which rules out a second header
  // between the rows.
  EXPECT_EQ(log.find(kHeader), log.rfind("ts,"));
  EXPECT_EQ(3u, Rows().size()) << log;
}

TEST_F(CallLog, ExistingFilesAreAppendedToAndGetTheHeaderUnlessTheyBeginWithIt) {
  const int32_t value = 4;
  struct Case {
    const char* label;
    std::string content;
    std::string expected_start;  // what precedes the new row
  };
  // The first three characters decide: "ts,old" counts as a header although its columns differ,
  // while "tsv" does not. Where the header is missing it goes after the old content, which is
  // never replaced.
  const Case cases[] = {
      {"starts with ts,", "ts,old\n1,2,3,4,5\n", "ts,old\n1,2,3,4,5\n"},
      {"other content", "something else\n", std::string("something else\n") + kHeader},
      {"empty", "", kHeader},
      {"ts without its comma", "tsv\n", std::string("tsv\n") + kHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    folder_.File(kCallLogFileName, c.content);
    kvFAPI_CallLog_Write(nullptr, "kvSetParam", "width", &value, 4, kvTypeInteger, 0);
    const std::string log = Log();
    ASSERT_EQ(0u, log.rfind(c.expected_start, 0)) << log;
    // Only the part behind the expected start is searched, so a header found there would be one
    // too many.
    const std::string rest = log.substr(c.expected_start.size());
    EXPECT_NE(std::string::npos, rest.find(",kvSetParam,width,4,0\n")) << log;
    EXPECT_EQ(std::string::npos, rest.find("ts,")) << log;
    // Removed so that the next case begins with its own content alone.
    std::filesystem::remove(folder_.Path(kCallLogFileName));
  }
}

TEST_F(CallLog, TheFileIsPrivateToItsOwnerAndNeverWrittenThroughALink) {
  const int32_t value = 4;
  kvFAPI_CallLog_Write(nullptr, "kvSetParam", "width", &value, 4, kvTypeInteger, 0);
  struct stat info {};
  ASSERT_EQ(0, stat(folder_.Path(kCallLogFileName).c_str(), &info));
  // st_mode also carries the file type, so it is masked down to the permission bits. What remains
  // must be read and write for the owner and nothing for others.
  EXPECT_EQ(0600u, info.st_mode & 0777u);
  // The link needs the log's name, and create_symlink throws if that name is still taken.
  std::filesystem::remove(folder_.Path(kCallLogFileName));

  // A link planted under the log's name: the target stays as it was.
  const std::string target = folder_.File("target.txt", "keep me\n");
  std::filesystem::create_symlink(target, folder_.Path(kCallLogFileName));
  kvFAPI_CallLog_Write(nullptr, "kvSetParam", "width", &value, 4, kvTypeInteger, 0);
  // Read through the target's own path, so the check does not depend on what has become of the
  // link.
  std::ifstream in(target);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ("keep me\n", text.str());
}

TEST_F(CallLog, ARowLongerThanItsLineIsCutTo999Characters) {
  // Longer than the whole line, so the cut falls inside the name.
  const std::string long_name(1200, 'n');
  const int32_t value = 3;
  kvFAPI_CallLog_Write(nullptr, "kvSetParam", long_name.c_str(), &value, 4, kvTypeInteger, 0);
  const std::string log = Log();
  ASSERT_EQ(0u, log.rfind(kHeader, 0)) << log.substr(0, 100);
  const std::string row = log.substr(std::strlen(kHeader));
  // The 999 characters include no line feed. Value, result and line end are all lost, which is why
  // the row must end in 'n'.
  EXPECT_EQ(999u, row.size());
  EXPECT_NE(std::string::npos, row.find(",kvSetParam,nnnn"));
  EXPECT_EQ('n', row.back());
}

TEST_F(CallLog, PythonsCsvReaderReadsFiveColumnsInEveryRow) {
  // The shell returns a non-zero status when the interpreter is not found, and the test is then
  // skipped instead of failing.
  if (std::system("command -v python3 > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not installed";
  }
  const int32_t number = -12;
  const float real = 3.75f;
  // The first part has 10 characters, so the cut at 96 keeps 86 of the 'e's, the number the script
  // expects. The double quotes stay as they are, because a CSV reader takes quotes inside an
  // unquoted field literally.
  const std::string text = "a,b\nc\t\"d\"\r" + std::string(150, 'e');
  kvFAPI_CallLog_Write(nullptr, "kvSetParam", "exposure", &number, 4, kvTypeInteger, 0);
  kvFAPI_CallLog_Write(nullptr, "kvGetParam", "gain:max", &real, 4, kvTypeFloat, 12);
  kvFAPI_CallLog_Write(nullptr, "kvSetParam", "device_user_id", text.c_str(),
                       static_cast<uint32_t>(text.size()), kvTypeString, 11);
  kvFAPI_CallLog_Write(nullptr, "kvGetParam", "imgdataformat", &number, 4, 42, 106);
  // The script expects five lines, the header and the four rows above, and converts the first and
  // last columns to integers to prove that no value has shifted them.
  const std::string script = folder_.File(
      "check.py",
      "import csv, sys\n"
      "with open(sys.argv[1], newline='') as f:\n"
      "    rows = list(csv.reader(f))\n"
      "assert rows[0] == ['ts', 'method', 'param', 'value', 'result'], rows[0]\n"
      "assert len(rows) == 5, rows\n"
      "for row in rows[1:]:\n"
      "    assert len(row) == 5, row\n"
      "    int(row[0]); int(row[4])\n"
      "assert rows[2][3] == '3.75', rows[2]\n"
      "assert rows[3][3] == 'a_b_c_\"d\"_' + 'e' * 86 + '...', rows[3]\n");
  const std::string command =
      "python3 " + script + " " + folder_.Path(kCallLogFileName) + " > /dev/null 2>&1";
  // A failed assertion makes python3 exit with a non-zero status. Its output is discarded, so the
  // log is printed instead.
  EXPECT_EQ(0, std::system(command.c_str())) << Log();
}

// ---- the entry points ----

// A camera handle over an offline device: the entry points reach its model
// without a camera.
class CallLogEntryPoints : public CallLog {
 protected:
  void SetUp() override {
    // The base comes first, so the private directory is in place before an entry point can write a
    // log.
    CallLog::SetUp();
    top_ = kvFAPI_AllocateTopContext();
    ASSERT_NE(nullptr, top_);
    top_->api_magic = kApiMagicKvFapiTop;
    top_->mutex_kvfapi_used = CreateMutex(nullptr, FALSE, nullptr);
    // The context is put together by hand instead of by opening a camera, so the model's link back
    // to it has to be set here.
    top_->device.model.top_context = top_;
    // The entry points take it for a camera handle.
    ASSERT_FALSE(IsHandleKV3API(top_));
  }
  void TearDown() override {
    // Switches off through the public call while the base state still holds. The context is freed
    // only after its mutex is closed, and the base restores the saved globals last.
    SwitchLog(false);
    CloseHandle(top_->mutex_kvfapi_used);
    kvFAPI_FreeTopContext(top_);
    CallLog::TearDown();
  }
  // The global switch: extended feature 23.
  static void SwitchLog(bool on) {
    // Two calls are needed: the selector picks the feature, then "ext_feature" sets it. Both use a
    // null handle, so they are global settings and add no rows themselves. The selector stays at
    // 23 afterwards.
    int32_t selector = 23;
    ASSERT_EQ(KV_OK, kvSetParam(nullptr, "ext_feature_selector", &selector, 4, kvTypeInteger));
    int32_t value = on ? 1 : 0;
    ASSERT_EQ(KV_OK, kvSetParam(nullptr, "ext_feature", &value, 4, kvTypeInteger));
    ASSERT_EQ(on, call_log_enabled);
  }

  kvFAPI_TopContext* top_ = nullptr;
};

TEST_F(CallLogEntryPoints, SetAndGetOnACameraHandleAreLoggedWhileTheSwitchIsOn) {
  int32_t exposure = 1000;
  // Made before the switch is on, so it must not even create the file.
  EXPECT_EQ(KV_OK, kvSetParam(top_, "exposure", &exposure, 4, kvTypeInteger));
  EXPECT_FALSE(LogExists());

  SwitchLog(true);
  const time_t before = std::time(nullptr);
  EXPECT_EQ(KV_OK, kvSetParam(top_, "exposure", &exposure, 4, kvTypeInteger));
  // Read as a float although it was set as an integer; the log still shows "1000", since the float
  // text has no trailing zeros.
  float read = 0.0f;
  uint32_t size = sizeof(read);
  uint32_t type = kvTypeFloat;
  EXPECT_EQ(KV_OK, kvGetParam(top_, "exposure", &read, &size, &type));
  int32_t unknown = 0;
  // Size and type are passed by pointer and may be changed by a call, so both are set again before
  // the next one.
  size = sizeof(unknown);
  type = kvTypeInteger;
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, kvGetParam(top_, "no_such_param", &unknown, &size, &type));
  // Global parameters are not camera calls.
  int32_t level = TraceLevel;
  // Writes the level back unchanged, so the call succeeds without turning tracing on.
  EXPECT_EQ(KV_OK, kvSetParam(nullptr, "debug_level", &level, 4, kvTypeInteger));
  const time_t after = std::time(nullptr);
  SwitchLog(false);
  EXPECT_EQ(KV_OK, kvSetParam(top_, "exposure", &exposure, 4, kvTypeInteger));

  const std::vector<std::string> rows = Rows();
  // Three rows: the set, the get and the refused get. The sets before and after the switch, the
  // global one and the switching calls are left out.
  ASSERT_EQ(3u, rows.size()) << Log();
  EXPECT_EQ(0u, Log().find(kHeader));
  ExpectRow(rows[0], before, after, "kvSetParam", "exposure", "1000", KV_OK);
  ExpectRow(rows[1], before, after, "kvGetParam", "exposure", "1000", KV_OK);
  ExpectRow(rows[2], before, after, "kvGetParam", "no_such_param", "0", KV_NOT_SUPPORTED_PARAM);
}

TEST_F(CallLogEntryPoints, TheNameIsLoggedWithItsModifierAndTheGetWithTheSizeAfterTheCall) {
  SwitchLog(true);
  int32_t exposure = 2000;
  EXPECT_EQ(KV_OK, kvSetParam(top_, "exposure:settable", &exposure, 4, kvTypeInteger));
  // A size query (null value) of a text: no value to show.
  uint32_t size = 0;
  uint32_t type = kvTypeString;
  // Succeeds but leaves no row, which is why only two rows are expected below.
  EXPECT_EQ(KV_OK, kvGetParam(top_, "device_name", nullptr, &size, &type));
  // A text read: the value as long as the size after the call says.
  std::strcpy(top_->device.model.device_name_text, "cam,1");
  char text[64] = {};
  // Offers 64 bytes, but the row must show only "cam_1": the value is measured by the size the
  // call returns, not by the one passed in.
  size = sizeof(text);
  EXPECT_EQ(KV_OK, kvGetParam(top_, "device_name", text, &size, &type));
  const std::vector<std::string> rows = Rows();
  ASSERT_EQ(2u, rows.size()) << Log();
  EXPECT_EQ("exposure:settable", SplitFields(rows[0])[2]);
  EXPECT_EQ("2000", SplitFields(rows[0])[3]);
  EXPECT_EQ("device_name", SplitFields(rows[1])[2]);
  EXPECT_EQ("cam_1", SplitFields(rows[1])[3]);
}

}  // namespace
