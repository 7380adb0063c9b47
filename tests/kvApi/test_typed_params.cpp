// Typed parameter functions over a fake pair of entry points, and the value
// routines of the third-generation get switch.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvApi/kvTypedParams.h"
#include "kvApi/kvApiEntry.h"
#include "kvApi/kvapihelpers.h"
#include "legacy/ztApi.h"
#include "legacy/ztSettings.h"
#include "tests/legacy/fake_usb_camera.h"

namespace typed_params_test {

namespace {

// What the fake entry points saw and what they answer.
struct Recorded {
  KVHANDLE handle = nullptr;
  std::string name;
  // Only FakeSet fills this, so the string setter can be checked for handing over the caller's own
  // pointer. It may point at storage that is gone once the setter returns, so tests of numbers
  // read the copy in bytes instead.
  const void* value = nullptr;
  std::vector<uint8_t> bytes;
  uint32_t size = 0;
  uint32_t type = 0;
  uint32_t index = 0;
  // FakeSet returns this as it is, while FakeGet returns it only when the value routine it calls
  // has succeeded.
  int32_t answer = 0;
  std::string text;  // the parameter value the fake getter hands out
};
// The entry points are plain functions with no context argument, so the tests and the fakes share
// this global. The fixture resets it before each test.
Recorded g_seen;

int32_t FakeSet(KVHANDLE handle, const char* name, const void* value, uint32_t size,
                uint32_t type) {
  g_seen.handle = handle;
  g_seen.name = name;
  g_seen.value = value;
  // The bytes are copied during the call because the source may be a temporary of the setter.
  // Exactly size bytes are read, so a setter that stated too large a size would read past its
  // value.
  g_seen.bytes.assign(static_cast<const uint8_t*>(value),
                      static_cast<const uint8_t*>(value) + size);
  g_seen.size = size;
  g_seen.type = type;
  return g_seen.answer;
}

// Answers like the third-generation get switch: an integer 0x01020304 or the
// fixture text in the type asked for.
int32_t FakeGet(KVHANDLE handle, const char* name, void* value, uint32_t* size,
                uint32_t* type) {
  g_seen.handle = handle;
  g_seen.name = name;
  // The requested size and type are saved here, since the value routine may change both and the
  // lines after it overwrite them.
  g_seen.size = *size;
  g_seen.type = *type;
  // An empty fixture text selects the integer answer. The real value routines check the size and
  // type, so a typed getter that asked with a mismatched pair would get their error code.
  int32_t code = g_seen.text.empty() ? kv3API_ReturnInt(value, size, type, 0x01020304)
                                     : kv3API_ReturnString(value, size, type,
                                                           g_seen.text.c_str());
  *size = 0xDEAD;  // whatever comes back is dropped by the typed getters
  *type = 0xBEEF;
  // An error from the value routine wins over the configured answer. With a configured error the
  // value has already been written by the time the code is returned.
  return code != 0 ? code : g_seen.answer;
}

// Sharing FakeGet means the same fields are recorded for device information. The null handle
// leaves the index as the only thing that names the device.
int32_t FakeGetInfo(uint32_t index, const char* name, void* value, uint32_t* size,
                    uint32_t* type) {
  g_seen.index = index;
  return FakeGet(nullptr, name, value, size, type);
}

int32_t FakeSetInfo(uint32_t index, const char* name, const void* value, uint32_t size,
                    uint32_t type) {
  g_seen.index = index;
  return FakeSet(nullptr, name, value, size, type);
}

// Routes the typed functions to the fakes for the length of one test. SetUp keeps the table that
// was installed before and TearDown puts it back, which matters because table_ is a member and
// dies with the fixture.
class TypedParams : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Recorded();
    previous_ = KvApiSetEntryTable(&table_);
  }
  void TearDown() override { KvApiSetEntryTable(previous_); }
  // Filled by position: get, set, get information, set information.
  const KvApiEntryTable table_ = {FakeGet, FakeSet, FakeGetInfo, FakeSetInfo};
  const KvApiEntryTable* previous_ = nullptr;
};

// Never dereferenced by the fakes, only compared. Being non-null, it differs from the reset state
// of g_seen.handle.
KVHANDLE const kHandle = reinterpret_cast<KVHANDLE>(0x1234);

TEST_F(TypedParams, SettersPassValueSizeAndType) {
  EXPECT_EQ(0, kvSetParamInt(kHandle, "exposure", -5));
  EXPECT_EQ(kHandle, g_seen.handle);
  EXPECT_EQ("exposure", g_seen.name);
  EXPECT_EQ(4u, g_seen.size);
  EXPECT_EQ(kvTypeInteger, g_seen.type);
  int32_t i32 = 0;
  // The recorded bytes are copied into a typed variable rather than read through a cast pointer,
  // which would break the aliasing rules.
  std::memcpy(&i32, g_seen.bytes.data(), 4);
  EXPECT_EQ(-5, i32);

  // This value needs more than 32 bits, so a setter that cut it to 32 would deliver 0x23456789 and
  // fail.
  EXPECT_EQ(0, kvSetParamInt64(kHandle, "big", 0x123456789LL));
  EXPECT_EQ(8u, g_seen.size);
  EXPECT_EQ(kvTypeInteger64, g_seen.type);
  int64_t i64 = 0;
  std::memcpy(&i64, g_seen.bytes.data(), 8);
  EXPECT_EQ(0x123456789LL, i64);

  EXPECT_EQ(0, kvSetParamFloat(kHandle, "gain", 2.5f));
  EXPECT_EQ(4u, g_seen.size);
  EXPECT_EQ(kvTypeFloat, g_seen.type);
  float f = 0;
  std::memcpy(&f, g_seen.bytes.data(), 4);
  EXPECT_EQ(2.5f, f);

  const char text[] = "path/file";
  // The length is smaller than the nine characters of the text, which shows that the stated length
  // is passed on and not one measured from the string.
  EXPECT_EQ(0, kvSetParamString(kHandle, "file", text, 4));
  EXPECT_EQ(text, g_seen.value);  // the caller's text itself
  EXPECT_EQ(4u, g_seen.size);
  EXPECT_EQ(kvTypeString, g_seen.type);

  g_seen.answer = 107;
  EXPECT_EQ(107, kvSetParamInt(kHandle, "x", 1));  // code passed on unchanged
}

TEST_F(TypedParams, GettersAskForTheirTypeAndDropWhatComesBack) {
  int32_t i32 = 0;
  EXPECT_EQ(0, kvGetParamInt(kHandle, "width", &i32));
  EXPECT_EQ(0x01020304, i32);
  EXPECT_EQ(4u, g_seen.size);
  EXPECT_EQ(kvTypeInteger, g_seen.type);

  // Starting at -1 sets all the upper bits, so a getter that filled only four of the eight bytes
  // would leave some of them set and fail the comparison.
  int64_t i64 = -1;
  EXPECT_EQ(0, kvGetParamInt64(kHandle, "width", &i64));
  EXPECT_EQ(0x01020304, i64);
  EXPECT_EQ(8u, g_seen.size);
  EXPECT_EQ(kvTypeInteger64, g_seen.type);

  float f = 0;
  EXPECT_EQ(0, kvGetParamFloat(kHandle, "width", &f));
  // 0x01020304 is 16909060, above 2^24 but even, so a float still holds it exactly.
  EXPECT_EQ(static_cast<float>(0x01020304), f);
  EXPECT_EQ(kvTypeFloat, g_seen.type);

  g_seen.answer = 113;
  EXPECT_EQ(113, kvGetParamInt(kHandle, "width", &i32));
}

TEST_F(TypedParams, StringOfExactlyTheBufferLengthHasNoTerminator) {
  g_seen.text = "KAVRI";
  char buffer[8];
  // The filler shows which bytes a call left alone. After the five-byte read the last three must
  // still be '#'.
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(0, kvGetParamString(kHandle, "device_name", buffer, 5));
  EXPECT_EQ(5u, g_seen.size);
  EXPECT_EQ(kvTypeString, g_seen.type);
  EXPECT_EQ(0, std::memcmp("KAVRI###", buffer, 8));

  std::memset(buffer, '#', sizeof(buffer));
  // With room to spare the text is terminated, so it can be compared as a C string. Four bytes,
  // one fewer than the text, are refused below.
  EXPECT_EQ(0, kvGetParamString(kHandle, "device_name", buffer, 8));
  EXPECT_STREQ("KAVRI", buffer);
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, kvGetParamString(kHandle, "device_name", buffer, 4));
}

TEST_F(TypedParams, DeviceInformationGoesToTheDeviceList) {
  int32_t value = 0;
  EXPECT_EQ(0, kv3API_GetDeviceInfoInt(3, "device_type", &value));
  EXPECT_EQ(3u, g_seen.index);
  EXPECT_EQ(0x01020304, value);
  EXPECT_EQ(kvTypeInteger, g_seen.type);

  g_seen.text = "12345678";
  char buffer[30] = {};
  EXPECT_EQ(0, kv3API_GetDeviceInfoString(5, "device_sn", buffer, sizeof(buffer)));
  EXPECT_EQ(5u, g_seen.index);
  // The getter passes the caller's whole buffer size, not the length of the text.
  EXPECT_EQ(30u, g_seen.size);
  EXPECT_STREQ("12345678", buffer);

  EXPECT_EQ(0, kv3API_SetDeviceInfoString(7, "device_sn", "ABC", 3));
  EXPECT_EQ(7u, g_seen.index);
  EXPECT_EQ(3u, g_seen.size);
  EXPECT_EQ(kvTypeString, g_seen.type);
}

// These tests use no fixture, so no fake table is installed and the calls take their default path.
TEST(TypedParamsStandIn, AnswerNotImplementedWithoutTheApi) {
  int32_t value = 0;
  EXPECT_EQ(KV_NOT_IMPLEMENTED, kvGetParamInt(nullptr, "debug_level", &value));
  EXPECT_EQ(KV_NOT_IMPLEMENTED, kvSetParamInt(nullptr, "debug_level", 1));
}

TEST(TypedParamsStandIn, DeviceInformationReachesTheThirdGenerationApi) {
  // Without a routing table the calls are answered by the device list, which
  // holds no index this high.
  int32_t value = 0;
  EXPECT_EQ(KV_INVALID_ARG, kv3API_GetDeviceInfoInt(127, "device_type", &value));
  EXPECT_EQ(KV_INVALID_ARG, kv3API_SetDeviceInfoString(127, "device_sn", "1", 1));
}

// ---- value routines ----

struct Out {
  // Larger than the biggest size the tests state for a buffer, 64, so a write just past the stated
  // size lands in the filler and can be checked.
  uint8_t bytes[80];
  uint32_t size;
  uint32_t type;
  Out(uint32_t s, uint32_t t) : size(s), type(t) { std::memset(bytes, '#', sizeof(bytes)); }
  // Takes size bytes as the routine left them, so a comparison checks the reported length as well
  // as the characters. A counted terminator would make it fail.
  std::string Text() const { return std::string(reinterpret_cast<const char*>(bytes), size); }
};

// A null buffer turns each routine into a query that succeeds and reports the size and type to
// use. The lambdas capture nothing, so they convert to the plain function pointer in the table.
TEST(ValueRoutines, SizeQueriesReportSizeAndType) {
  struct Case {
    const char* routine;
    int32_t (*call)(uint32_t*, uint32_t*);
    uint32_t size;
    uint32_t type;
  } cases[] = {
      {"Int", [](uint32_t* s, uint32_t* t) { return kv3API_ReturnInt(nullptr, s, t, 5); }, 4, 0},
      {"HexSerial",
       [](uint32_t* s, uint32_t* t) { return kv3API_ReturnHexSerial(nullptr, s, t, 12345); }, 8,
       2},  // "00003039": the text the value is answered as
      {"HexSerial high bit",
       [](uint32_t* s, uint32_t* t) {
         // With the top bit set the text still has eight digits, so the reported size does not
         // depend on the sign bit.
         return kv3API_ReturnHexSerial(nullptr, s, t, 0x80000001u);
       },
       8, 2},
      {"Version",
       [](uint32_t* s, uint32_t* t) { return kv3API_ReturnVersion(nullptr, s, t, 1, false); },
       64, 2},
      {"Hex", [](uint32_t* s, uint32_t* t) { return kv3API_ReturnHex(nullptr, s, t, 1); }, 64, 2},
      {"Float", [](uint32_t* s, uint32_t* t) { return kv3API_ReturnFloat(nullptr, s, t, 1); }, 4,
       1},
      {"String",
       [](uint32_t* s, uint32_t* t) { return kv3API_ReturnString(nullptr, s, t, "x"); }, 4096, 2},
  };
  for (const Case& c : cases) {
    // Neither 1 nor 6 is an expected result in the table, so a case passes only if the routine
    // writes both outputs.
    uint32_t size = 1;
    uint32_t type = 6;
    EXPECT_EQ(0, c.call(&size, &type)) << c.routine;
    EXPECT_EQ(c.size, size) << c.routine;
    EXPECT_EQ(c.type, type) << c.routine;
  }
}

TEST(ValueRoutines, IntegerInEveryType) {
  Out out(4, kvTypeInteger);
  ASSERT_EQ(0, kv3API_ReturnInt(out.bytes, &out.size, &out.type, -2));
  int32_t i32;
  std::memcpy(&i32, out.bytes, 4);
  EXPECT_EQ(-2, i32);

  // A negative value stays negative as a float and as a 64-bit integer.
  for (const int32_t number : {-1, -2, INT32_MIN, 7, INT32_MAX}) {
    SCOPED_TRACE(number);
    Out as_float(4, kvTypeFloat);
    ASSERT_EQ(0, kv3API_ReturnInt(as_float.bytes, &as_float.size, &as_float.type, number));
    float f;
    std::memcpy(&f, as_float.bytes, 4);
    // INT32_MAX has no exact float and rounds to 2147483648. The expected value goes through the
    // same conversion, so both sides round alike.
    EXPECT_EQ(static_cast<float>(number), f);

    Out wide(8, kvTypeInteger64);
    ASSERT_EQ(0, kv3API_ReturnInt(wide.bytes, &wide.size, &wide.type, number));
    EXPECT_EQ(8u, wide.size);
    int64_t i64;
    std::memcpy(&i64, wide.bytes, 8);
    // The sign must be extended: -1 has to arrive as -1, not as 4294967295.
    EXPECT_EQ(int64_t{number}, i64);
  }

  Out text(10, kvTypeString);
  ASSERT_EQ(0, kv3API_ReturnInt(text.bytes, &text.size, &text.type, -42));
  // The size drops from 10 to 3, the length without the terminator.
  EXPECT_EQ("-42", text.Text());
  EXPECT_EQ(0, text.bytes[3]);  // cleared buffer

  // The type is one the routine serves, but four bytes cannot hold a 64-bit value, so the size is
  // refused. The enum case below has enough room and fails on its type.
  Out narrow(4, kvTypeInteger64);
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, kv3API_ReturnInt(narrow.bytes, &narrow.size, &narrow.type, 1));
  Out other(4, kvTypeEnum);
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, kv3API_ReturnInt(other.bytes, &other.size, &other.type, 1));
}

TEST(ValueRoutines, HexTextFitsOrAnswers104) {
  Out fits(8, kvTypeString);
  // The value is padded with zeros to eight upper-case digits. Eight bytes are enough, because the
  // terminator needs no room here.
  ASSERT_EQ(0, kv3API_ReturnHex(fits.bytes, &fits.size, &fits.type, 0xABCD));
  EXPECT_EQ("0000ABCD", fits.Text());
  EXPECT_EQ('#', fits.bytes[8]);  // only the stated size is touched

  Out short_buffer(7, kvTypeString);
  EXPECT_EQ(KV_WRONG_PARAM_SIZE,
            kv3API_ReturnHex(short_buffer.bytes, &short_buffer.size, &short_buffer.type, 0xABCD));
  // On failure the size stays as the caller gave it, unlike the version and string routines, which
  // report the needed length.
  EXPECT_EQ(7u, short_buffer.size);
  EXPECT_EQ(0, short_buffer.bytes[0]);  // cleared, nothing copied

  Out serial(20, kvTypeString);
  ASSERT_EQ(0, kv3API_ReturnHexSerial(serial.bytes, &serial.size, &serial.type, 0x1A2B));
  EXPECT_EQ("00001A2B", serial.Text());
  // A buffer of the size the query reports takes the text.
  uint32_t queried = 0;
  uint32_t queried_type = kvTypeString;
  ASSERT_EQ(0, kv3API_ReturnHexSerial(nullptr, &queried, &queried_type, 0x1A2B));
  // Sizing the buffer from the query must always work, so the reported 8 is used here with nothing
  // added.
  Out exact(queried, kvTypeString);
  ASSERT_EQ(0, kv3API_ReturnHexSerial(exact.bytes, &exact.size, &exact.type, 0x1A2B));
  EXPECT_EQ("00001A2B", exact.Text());
  Out serial64(8, kvTypeInteger64);
  EXPECT_EQ(KV_WRONG_PARAM_TYPE,
            kv3API_ReturnHexSerial(serial64.bytes, &serial64.size, &serial64.type, 1));
}

TEST(ValueRoutines, VersionTexts) {
  Out decimal(64, kvTypeString);
  ASSERT_EQ(0, kv3API_ReturnVersion(decimal.bytes, &decimal.size, &decimal.type, 0x0421001C,
                                    false));
  // The byte 0x04 gives 4, 0x21 gives 33 and 0x1C gives 28. With the last argument true the same
  // bytes are written in lower-case hex, as 4.21.1c.
  EXPECT_EQ("4.33.28.00", decimal.Text());
  Out hex(64, kvTypeString);
  ASSERT_EQ(0, kv3API_ReturnVersion(hex.bytes, &hex.size, &hex.type, 0x0421001C, true));
  EXPECT_EQ("4.21.1c.00", hex.Text());
  Out tight(5, kvTypeString);
  EXPECT_EQ(KV_WRONG_PARAM_SIZE,
            kv3API_ReturnVersion(tight.bytes, &tight.size, &tight.type, 0x0421001C, false));
  EXPECT_EQ(10u, tight.size);  // the needed length
  Out number(4, kvTypeInteger);
  // Asked for as an integer, the version comes back as the raw word with no formatting.
  ASSERT_EQ(0, kv3API_ReturnVersion(number.bytes, &number.size, &number.type, 0x0421001C, false));
  uint32_t word;
  std::memcpy(&word, number.bytes, 4);
  EXPECT_EQ(0x0421001Cu, word);
}

TEST(ValueRoutines, FloatAndStringValues) {
  Out truncated(4, kvTypeInteger);
  // Conversion cuts toward zero and does not round: 2.9 gives 2, and -2.9 in the table below gives
  // -2.
  ASSERT_EQ(0, kv3API_ReturnFloat(truncated.bytes, &truncated.size, &truncated.type, 2.9f));
  int32_t i32;
  std::memcpy(&i32, truncated.bytes, 4);
  EXPECT_EQ(2, i32);
  // Floats outside the integer range (a temperature the camera reports may
  // be anything) answer the nearest end of it, a value that is no number 0.
  const struct {
    float value;
    int32_t expected;
  } ends[] = {{-2.9f, -2},
              {3.0e9f, INT32_MAX},
              {-3.0e9f, INT32_MIN},
              {2147483648.0f, INT32_MAX},
              {std::numeric_limits<float>::infinity(), INT32_MAX},
              {-std::numeric_limits<float>::infinity(), INT32_MIN},
              {std::numeric_limits<float>::quiet_NaN(), 0}};
  // Converting an out-of-range float or a NaN to an integer is undefined in C++, so the routine
  // has to handle these before the cast. 2147483648 is 2^31, the first float above INT32_MAX, and
  // tests the exact edge of the range.
  for (const auto& c : ends) {
    Out out(4, kvTypeInteger);
    ASSERT_EQ(0, kv3API_ReturnFloat(out.bytes, &out.size, &out.type, c.value)) << c.value;
    std::memcpy(&i32, out.bytes, 4);
    EXPECT_EQ(c.expected, i32) << c.value;
  }
  Out text(16, kvTypeString);
  ASSERT_EQ(0, kv3API_ReturnFloat(text.bytes, &text.size, &text.type, 1.5f));
  // The reported size leaves out the terminator, although the buffer must have room for it.
  EXPECT_EQ(3u, text.size);
  EXPECT_STREQ("1.5", reinterpret_cast<const char*>(text.bytes));
  Out tiny(3, kvTypeString);  // "1.5" needs its terminator too
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, kv3API_ReturnFloat(tiny.bytes, &tiny.size, &tiny.type, 1.5f));
  Out wide(8, kvTypeInteger64);
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, kv3API_ReturnFloat(wide.bytes, &wide.size, &wide.type, 1));

  Out str(12, kvTypeString);
  ASSERT_EQ(0, kv3API_ReturnString(str.bytes, &str.size, &str.type, "hello"));
  EXPECT_EQ("hello", str.Text());
  Out small(3, kvTypeString);
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, kv3API_ReturnString(small.bytes, &small.size, &small.type, "hello"));
  // The size is raised from 3 to the needed 5, so a caller can retry with a larger buffer.
  EXPECT_EQ(5u, small.size);
  Out as_int(4, kvTypeInteger);
  // Text is not converted to a number, even when it holds one.
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, kv3API_ReturnString(as_int.bytes, &as_int.size, &as_int.type, "1"));
}

// The sizes checked fit 1312 + 144 * index: index 1 gives 1456 and index 31 gives 5776. The two
// functions are inverses of each other on these entries.
TEST(PacketSizes, ListOf32Sizes) {
  uint32_t size = 0;
  EXPECT_EQ(0, kv3API_PacketSizeByIndex(0, &size));
  EXPECT_EQ(1312u, size);
  EXPECT_EQ(0, kv3API_PacketSizeByIndex(31, &size));
  EXPECT_EQ(5776u, size);
  EXPECT_EQ(KV_INVALID_ARG, kv3API_PacketSizeByIndex(32, &size));
  EXPECT_EQ(KV_INVALID_ARG, kv3API_PacketSizeByIndex(0, nullptr));
  // 99 is not a valid index, so the first lookup passes only if it writes its result.
  uint32_t index = 99;
  EXPECT_EQ(0, kv3API_PacketSizeIndex(&index, 1456));
  EXPECT_EQ(1u, index);
  EXPECT_EQ(0, kv3API_PacketSizeIndex(&index, 5776));
  EXPECT_EQ(31u, index);
  // These cover zero, the neighbours on both sides of the first size, and 5920, which is one step
  // of 144 past the last entry.
  for (uint32_t bad : {0u, 1311u, 1313u, 5920u}) {
    EXPECT_EQ(KV_INVALID_ARG, kv3API_PacketSizeIndex(&index, bad)) << bad;
  }
  EXPECT_EQ(KV_INVALID_ARG, kv3API_PacketSizeIndex(nullptr, 1312));
}

TEST(CorrectionSelector, FitsItsMode) {
  struct Case {
    uint32_t selector;
    uint32_t mode;
    int32_t code;
  } cases[] = {{0, 3, 0},    {1, 0, 0},    {17, 4, 0},   {5, 8, 0},   {5, 5, 106},
               {18, 0, 106}, {63, 5, 106}, {64, 5, 0},   {66, 5, 0},  {65, 0, 106},
               {67, 5, 106}};
  // In the table, selector 5 passes in mode 8 but not in mode 5, while 64 and 66 pass in mode 5
  // and 65 fails in mode 0. The values 18, 63 and 67 test the edges of the two accepted ranges.
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, kv3API_CheckCorrectionSelector(c.selector, c.mode))
        << c.selector << "/" << c.mode;
  }
  // 17 is the last selector of the lower range and 18 the first one outside it.
  EXPECT_TRUE(kv3API_IsValueCorrectionSelector(0));
  EXPECT_TRUE(kv3API_IsValueCorrectionSelector(17));
  EXPECT_FALSE(kv3API_IsValueCorrectionSelector(18));
}

uint32_t g_extension_value = 0;
int32_t g_extension_code = 0;
// Writes the value even when it returns an error, so the test can tell whether the caller checks
// the code before using the value.
int32_t FakeExtention(ZtH, ZtCam, uint32_t id, uint32_t* value) {
  *value = id == 1005 ? g_extension_value : 0;
  return g_extension_code;
}

TEST(ExtensionTest, NonZeroValueOfASuccessfulRead) {
  EXPECT_FALSE(kv3API_IsExtensionSet(nullptr, 1005));  // no camera: the read fails
  fake_usb::Scope scope;
  // The camera has to be added to the fake bus before the open call, which looks it up by this
  // serial.
  scope.Add(0x00C0FFEE, fake_usb::Scope::kKnownModel);
  ZTDEVICEHANDLE* handle = nullptr;
  ASSERT_EQ(KV_OK, ztOpenDeviceById("", 0x00C0FFEE, &handle));
  EXPECT_FALSE(kv3API_IsExtensionSet(handle, 1005));  // the family has no extensions
  // Replaces the function for this open camera only, after the family's own behaviour has been
  // checked above.
  handle->camera->camera_ftbl.GetExtention = FakeExtention;
  g_extension_value = 3;
  g_extension_code = 0;
  EXPECT_TRUE(kv3API_IsExtensionSet(handle, 1005));
  // This read succeeds but yields 0, so the answer is false because of the value and not the code.
  EXPECT_FALSE(kv3API_IsExtensionSet(handle, 1006));
  g_extension_code = 12;  // a failing read counts as 0 whatever it wrote
  EXPECT_FALSE(kv3API_IsExtensionSet(handle, 1005));
  // The handle is released while the fake bus still exists, since scope is destroyed only at the
  // end of the test.
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

}  // namespace

}  // namespace typed_params_test
