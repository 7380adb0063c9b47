// Third-generation parameters: the name splitter, global parameters set and
// read without a camera, the get side over names, modifiers and value types,
// the supported-parameter table and the device-information set.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvApi/kv3State.h"
#include "kvApi/kv3SupportedParams.h"
#include "kvApi/kvGetParam.h"
#include "kvApi/kvSetParam.h"
#include "kvApi/kvTypedParams.h"
#include "legacy/ztApi.h"
#include "legacy/ztContextObjects.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztProducts.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "tests/legacy/fake_usb_camera.h"

namespace {

// The split happens at the first colon, and the modifier keeps that colon and all that follows, so
// "a:b:c" gives "a" and ":b:c". A name without a colon gets ":value", which lets later code treat
// a plain name and an explicit ":value" alike. An empty name is passed on as empty and is not
// refused here.
TEST(Kv3Names, SplitKeepsTheModifierColon) {
  struct Case {
    const char* full;
    const char* name;
    const char* modifier;
  } cases[] = {{"exposure", "exposure", ":value"},
               {"exposure:min", "exposure", ":min"},
               {"a:b:c", "a", ":b:c"},
               {":max", "", ":max"},
               {"", "", ":value"}};
  for (const Case& c : cases) {
    char modifier[kV3ParamNameSize];
    char name[kV3ParamNameSize];
    // The modifier buffer comes before the name buffer. Both have the same type and size, so
    // swapped arguments would still compile.
    kvSplitParamModifier(c.full, modifier, name);
    EXPECT_STREQ(c.name, name) << c.full;
    EXPECT_STREQ(c.modifier, modifier) << c.full;
  }
  // A name longer than the buffer is cut, not refused. The expected length is one below the buffer
  // size because the last byte holds the terminator.
  std::string long_name(5000, 'x');
  char modifier[kV3ParamNameSize];
  char name[kV3ParamNameSize];
  kvSplitParamModifier(long_name.c_str(), modifier, name);
  EXPECT_EQ(kV3ParamNameSize - 1, strlen(name));
}

// Restores the process-wide settings a test changes.
class Globals : public ::testing::Test {
 protected:
  // The order of the flags_ slots here must match the order in TearDown, or one setting would be
  // restored with another's value.
  void SetUp() override {
    trace_ = TraceLevel;
    threads_ = ztProcessingThreadCount;
    flags_[0] = kv3API_AutoBandwidthCalculation;
    flags_[1] = kv3API_NewProcessChainEnable;
    flags_[2] = kv3API_ResetUsbIfBootloader;
    flags_[3] = kv3API_CamSensorInitDisabled;
    flags_[4] = kv3API_CamEnumGoldenEnabled;
  }
  void TearDown() override {
    TraceLevel = trace_;
    ztProcessingThreadCount = threads_;
    kv3API_AutoBandwidthCalculation = flags_[0];
    kv3API_NewProcessChainEnable = flags_[1];
    kv3API_ResetUsbIfBootloader = flags_[2];
    kv3API_CamSensorInitDisabled = flags_[3];
    kv3API_CamEnumGoldenEnabled = flags_[4];
    // Set to zero rather than to a saved value: a test here raises the count by hand, and a count
    // left above zero would make later changes of new_process_chain_enable fail with
    // KV_CHANGE_REFUSED_WHILE_OPEN.
    kv3API_OpenCount = 0;
  }
  // The null handle restricts the call to names that are handled without a camera.
  static int32_t Set(const char* name, int32_t value) {
    return kv3API_SetParam(nullptr, name, &value, sizeof(value), kvTypeInteger);
  }
  // Size and type are passed by pointer and can be rewritten by the call, so they are set up anew
  // for each read.
  static int32_t Get(const char* name, int32_t* value) {
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeInteger;
    return kv3API_GetParam(nullptr, name, value, &size, &type);
  }
  uint8_t trace_ = 0;
  uint32_t threads_ = 0;
  int32_t flags_[5] = {};
};

// The result of a set and the reported limits are separate columns because they need not agree:
// debug_level reports 1 to 4 yet takes 100 and refuses 101. For proc_num_threads the refusal code
// depends on the side: 9 gives KV_WRONG_PARAM_VALUE, while 0 and -4 give KV_INVALID_ARG.
TEST_F(Globals, SetAndReadBackWithoutAHandle) {
  struct Case {
    const char* name;
    int32_t value;
    int32_t set_result;
    int32_t minimum;
    int32_t maximum;
  } cases[] = {
      {"debug_level", 3, KV_OK, 1, 4},
      {"debug_level", 100, KV_OK, 1, 4},
      {"debug_level", 101, KV_WRONG_PARAM_VALUE, 1, 4},
      {"auto_bandwidth_calculation", 0, KV_OK, 0, 1},
      {"auto_bandwidth_calculation", 2, KV_WRONG_PARAM_VALUE, 0, 1},
      {"new_process_chain_enable", 0, KV_OK, 0, 1},
      {"reset_usb_if_bootloader", 1, KV_OK, 0, 1},
      {"cam_sensor_init_disabled", 1, KV_OK, 0, 1},
      {"cam_enum_golden_enabled", 1, KV_OK, 0, 1},
      {"cam_enum_golden_enabled", 5, KV_WRONG_PARAM_VALUE, 0, 1},
      {"proc_num_threads", 8, KV_OK, 1, 8},
      {"proc_num_threads", 1, KV_OK, 1, 8},
      {"proc_num_threads", 9, KV_WRONG_PARAM_VALUE, 1, 8},
      {"proc_num_threads", 0, KV_INVALID_ARG, 1, 8},
      {"proc_num_threads", -4, KV_INVALID_ARG, 1, 8},
  };
  for (const Case& c : cases) {
    int32_t before = 0;
    ASSERT_EQ(KV_OK, Get(c.name, &before)) << c.name;
    EXPECT_EQ(c.set_result, Set(c.name, c.value)) << c.name << " " << c.value;
    int32_t after = 0;
    ASSERT_EQ(KV_OK, Get(c.name, &after));
    // A refused set must leave the earlier value in place. For the row with 101 the value read
    // before is the 100 of the row above, and 100 must come back.
    EXPECT_EQ(c.set_result == KV_OK ? c.value : before, after) << c.name;
    const std::string name(c.name);
    int32_t limit = 0;
    ASSERT_EQ(KV_OK, Get((name + ":min").c_str(), &limit));
    EXPECT_EQ(c.minimum, limit);
    ASSERT_EQ(KV_OK, Get((name + ":max").c_str(), &limit));
    EXPECT_EQ(c.maximum, limit);
    ASSERT_EQ(KV_OK, Get((name + ":inc").c_str(), &limit));
    EXPECT_EQ(1, limit);
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM_INFO, Get((name + ":bogus").c_str(), &limit));
  }
  TraceLevel = trace_;
}

// Checks the process-wide count alone; no context is created here.
TEST_F(Globals, ProcessingThreadsFeedNewContexts) {
  ASSERT_EQ(KV_OK, Set("proc_num_threads", 3));
  EXPECT_EQ(3u, ztProcessingThreadCount);
}

// The same parameter is set from text, float and 64-bit integer. The value is converted to the
// parameter's own integer type, and a value that cannot be converted is told apart from a wrong
// size.
TEST_F(Globals, ValuesInOtherTypes) {
  const char text[] = "2";
  // The size is 1 although the array holds two bytes: a text's size counts its characters without
  // the terminator.
  EXPECT_EQ(KV_OK, kv3API_SetParam(nullptr, "proc_num_threads", text, 1, kvTypeString));
  EXPECT_EQ(2u, ztProcessingThreadCount);
  // The fraction is dropped, not rounded: 5.7 gives 5 threads, where rounding would give 6.
  const float f = 5.7f;
  EXPECT_EQ(KV_OK, kv3API_SetParam(nullptr, "proc_num_threads", &f, 4, kvTypeFloat));
  EXPECT_EQ(5u, ztProcessingThreadCount);
  const int64_t wide = 6;
  EXPECT_EQ(KV_OK, kv3API_SetParam(nullptr, "proc_num_threads", &wide, 8, kvTypeInteger64));
  EXPECT_EQ(6u, ztProcessingThreadCount);
  EXPECT_EQ(KV_WRONG_PARAM_VALUE,
            kv3API_SetParam(nullptr, "proc_num_threads", "x", 1, kvTypeString));
  // The variable really holds eight bytes, so the refusal comes from the stated size of 2, which
  // is too small for an integer.
  EXPECT_EQ(KV_WRONG_PARAM_SIZE,
            kv3API_SetParam(nullptr, "proc_num_threads", &wide, 2, kvTypeInteger));
  // Types the dispatcher refuses, and missing values.
  const int32_t one = 1;
  // The value types in use in these tests are 0 for integer, 1 for float, 2 for text and 6 for
  // 64-bit integer. Type 3 exists on the get side but is refused for a set.
  for (uint32_t type : {3u, 4u, 5u, 7u}) {
    EXPECT_EQ(KV_INVALID_ARG, kv3API_SetParam(nullptr, "debug_level", &one, 4, type));
  }
  // Three kinds of missing input have three codes: a zero size gives KV_INVALID_ARG, a null name
  // KV_UNKNOWN_PARAM and a null value KV_WRONG_PARAM_VALUE.
  EXPECT_EQ(KV_INVALID_ARG, kv3API_SetParam(nullptr, "debug_level", &one, 0, 0));
  EXPECT_EQ(KV_UNKNOWN_PARAM, kv3API_SetParam(nullptr, nullptr, &one, 4, 0));
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, kv3API_SetParam(nullptr, "debug_level", nullptr, 4, 0));
}

TEST_F(Globals, NewProcessChainIsLockedWhileCamerasAreOpen) {
  // A raised count is enough to stand for an open camera. The text "x" could not be converted, so
  // getting the lock's code instead of KV_WRONG_PARAM_VALUE shows that the lock is checked first.
  kv3API_OpenCount = 1;
  // Refused before the value is read.
  EXPECT_EQ(KV_CHANGE_REFUSED_WHILE_OPEN,
            kv3API_SetParam(nullptr, "new_process_chain_enable", "x", 1, kvTypeString));
  kv3API_OpenCount = 0;
  EXPECT_EQ(KV_OK, Set("new_process_chain_enable", 0));
}

// On the set side even ":value" takes a name out of the global ones. The get side differs: there
// "debug_level:min" is answered with a null handle.
TEST_F(Globals, ModifierMakesANameNotGlobal) {
  const int32_t one = 1;
  // Not global: the camera side wants a camera.
  EXPECT_EQ(KV_INVALID_HANDLE,
            kv3API_SetParam(nullptr, "debug_level:value", &one, 4, kvTypeInteger));
}

TEST_F(Globals, ReadsWithoutACamera) {
  char text[32] = {};
  uint32_t size = sizeof(text);
  uint32_t type = kvTypeString;
  ASSERT_EQ(KV_OK, kv3API_GetParam(nullptr, "api_version", text, &size, &type));
  EXPECT_STREQ("4.33.28.00", text);
  int32_t number = 0;
  // As an integer the version is packed: 4 * 16777216 + 33 * 65536 + 28 = 69271580, from the first
  // three parts of the text.
  ASSERT_EQ(KV_OK, Get("api_version", &number));
  EXPECT_EQ(69271580, number);
  // The modifier is not checked for this name, whereas "debug_level:bogus" is answered with
  // KV_NOT_SUPPORTED_PARAM_INFO.
  ASSERT_EQ(KV_OK, Get("api_version:whatever", &number));
  EXPECT_EQ(69271580, number);
  EXPECT_EQ(KV_INVALID_HANDLE, Get("gain", &number));
  EXPECT_EQ(KV_UNKNOWN_PARAM, Get(nullptr, &number));
}

// ---------------------------------------------------------------------------
// The get side on an open camera.

struct Value {
  // Room for one value of any type read here. On entry size is the capacity; the call replaces it
  // with the value's size or the size needed, so a used Value no longer states its capacity. The
  // bytes start at zero, which ends a text shorter than the buffer.
  uint8_t bytes[64] = {};
  uint32_t size = sizeof(bytes);
  uint32_t type = 0;
  // Copied out with memcpy because reading the byte array through an int32_t pointer would break
  // the aliasing and alignment rules.
  int32_t AsInt() const {
    int32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
  }
  float AsFloat() const {
    float v;
    std::memcpy(&v, bytes, 4);
    return v;
  }
  std::string AsText() const {
    return std::string(reinterpret_cast<const char*>(bytes), size);
  }
};

// Plays the camera's extension registers. The name table below expects these numbers back: 8 as
// exposure:inc, 70 as hdr_t1:max and 30 as hdr_t2:min. Other ids fail, so a read that turns to an
// unexpected id shows up as KV_NOT_SUPPORTED.
int32_t Extension(ZTDEVICEHANDLE*, uint32_t id, uint32_t* value) {
  switch (id) {
    case 1120: *value = 8; return KV_OK;
    case 1070: *value = 1; return KV_OK;
    case 1076: *value = 2; return KV_OK;
    case 1071: *value = 30; return KV_OK;
    case 1072: *value = 70; return KV_OK;
    default: return KV_NOT_SUPPORTED;
  }
}

// An open device whose state block is filled by hand. It is opened with ztOpenDeviceById and not
// with kv3API_OpenDevice, so the values the reads should find are the ones written in SetUp. The
// fake USB scope is a member and therefore outlives the ztUninitialize call in TearDown.
class Kv3Get : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_.Add(0x00C0FFEE, fake_usb::Scope::kKnownModel);
    ASSERT_EQ(KV_OK, ztOpenDeviceById("", 0x00C0FFEE, &handle_));
    state_ = kv3API_GetState(handle_);
    ASSERT_NE(nullptr, state_);
    // The camera's extension reads answer through its table's entry.
    handle_->camera->camera_ftbl.GetExtention = [](ZtH handle, ZtCam, uint32_t id,
                                                   uint32_t* value) {
      return Extension(handle, id, value);
    };
    // The minimum exposure lives in the context's settings and not in the state block, so
    // exposure:min must be 20 even though the block has no such value set.
    ztSettingsStateOf(handle_->camera)->min_exposure = 20;
    kv3API_State& s = *state_;
    s.Family = 5;
    s.Exposure = 5000;
    s.Gain = 6.5f;
    s.GainMin = 0;
    s.GainMax = 24;
    // The region is smaller than the 1280 x 1024 mode on purpose: width:max must answer 1280 from
    // the mode, and offsetX:max must answer 1280 - 640 = 640, the room left beside the region.
    s.Width = 640;
    s.Height = 480;
    s.ModeDescriptor[0] = 1280;
    s.ModeDescriptor[1] = 1024;
    s.ImageFormat = KV_MONO8;
    s.Downsampling = 2;
    s.DownsamplingMax = 4;
    s.SerialNumber = 0x00C0FFEE;
    s.HdrSupported = 1;
    s.HdrMaxKneepoints = 2;
    s.Filter.gamma_y = 0.47;
    // Row 1, column 2 of a matrix stored four to a row, read back as ccMTX12. Rows and columns
    // count from 0 to 3, so ccMTX44 names no element.
    s.Filter.color_matrix[1 * 4 + 2] = -1.5;
  }
  void TearDown() override {
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
  }
  // Leaves out->size alone, so a test can lower the capacity before the call.
  int32_t Get(const char* name, Value* out, uint32_t type) {
    out->type = type;
    return kv3API_GetParam(handle_, name, out->bytes, &out->size, &out->type);
  }
  fake_usb::Scope scope_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  kv3API_State* state_ = nullptr;
};

// One set of stored values is read under many names and types. Gain 6.5 shows the conversions:
// "6.5" as float or text, 6 as integer, and a refusal as 64-bit integer, a type that exposure does
// accept.
TEST_F(Kv3Get, NamesByModifierAndType) {
  struct Case {
    const char* name;
    uint32_t type;
    int32_t result;
    const char* expected;  // the value as text, checked on success
  } cases[] = {
      {"exposure", 0, KV_OK, "5000"},
      {"exposure:value", 0, KV_OK, "5000"},
      {"exposure:inc", 0, KV_OK, "8"},          // zk family: extension 1120
      {"exposure:min", 0, KV_OK, "20"},         // the context's minimum
      {"exposure:bogus", 0, KV_NOT_SUPPORTED_PARAM_INFO, nullptr},
      {"exposure", 2, KV_OK, "5000"},
      {"exposure", 1, KV_OK, "5000"},
      {"exposure", 6, KV_OK, "5000"},
      {"exposure", 3, KV_WRONG_PARAM_TYPE, nullptr},
      {"gain", 1, KV_OK, "6.5"},
      {"gain", 2, KV_OK, "6.5"},
      {"gain", 0, KV_OK, "6"},
      {"gain:inc", 1, KV_OK, "0.1"},
      {"gain", 6, KV_WRONG_PARAM_TYPE, nullptr},
      {"width", 0, KV_OK, "640"},
      {"width:min", 0, KV_OK, "4"},
      {"width:max", 0, KV_OK, "1280"},
      {"width:inc", 0, KV_OK, "4"},
      {"offsetX:max", 0, KV_OK, "640"},
      {"downsampling:max", 0, KV_OK, "4"},
      {"iscolor:max", 0, KV_OK, "1"},
      {"imgdataformat:max", 0, KV_OK, "10"},
      {"device_type", 2, KV_OK, "USB3.0"},
      {"device_type", 0, KV_WRONG_PARAM_TYPE, nullptr},
      {"device_sn", 2, KV_OK, "00C0FFEE"},
      {"device_sn", 0, KV_OK, "12648430"},
      {"output_bit_depth", 0, KV_OK, "8"},      // zk monochrome
      {"hdr", 0, KV_OK, "1"},
      {"hdr_t1:max", 0, KV_OK, "70"},
      {"hdr_t2:min", 0, KV_OK, "30"},
      {"gammaY", 1, KV_OK, "0.47"},
      {"ccMTX12", 1, KV_OK, "-1.5"},
      {"ccMTX12:max", 1, KV_OK, "8"},
      {"ccMTX44", 1, KV_UNKNOWN_PARAM, nullptr},
      {"target_temp:min", 1, KV_UNKNOWN_PARAM, nullptr},
      {"isexist", 0, KV_OK, "1"},
      {"isexist:min", 0, KV_OK, "0"},
      {"isexist:max", 0, KV_OK, "1"},
      {"trigger_delay", 0, KV_NOT_SUPPORTED_PARAM, nullptr},
      {"version_mcu3", 2, KV_NOT_SUPPORTED_PARAM, nullptr},
      {"defccMTX", 0, KV_NOT_SUPPORTED_PARAM_INFO, nullptr},
      {"temp", 1, KV_NOT_SUPPORTED, nullptr},  // no sensor temperature entry
      {"no_such_name", 0, KV_UNKNOWN_PARAM, nullptr},
  };
  for (const Case& c : cases) {
    Value v;
    const int32_t result = Get(c.name, &v, c.type);
    EXPECT_EQ(c.result, result) << c.name << " type " << c.type;
    if (result != KV_OK || c.expected == nullptr) continue;
    std::string text;
    // Decoded by the type the call left in v.type, not by the one asked for, since the call may
    // change it.
    switch (v.type) {
      case 0: text = std::to_string(v.AsInt()); break;
      case 1: {
        char buffer[32];
        // %g prints six significant digits without trailing zeros, so 5000 comes out as "5000" and
        // the float rounding of 0.47 or 0.1 does not show.
        snprintf(buffer, sizeof(buffer), "%g", v.AsFloat());
        text = buffer;
        break;
      }
      case 6: {
        int64_t wide;
        std::memcpy(&wide, v.bytes, 8);
        text = std::to_string(wide);
        break;
      }
      default: text = std::string(reinterpret_cast<const char*>(v.bytes)); break;
    }
    EXPECT_EQ(c.expected, text) << c.name << " type " << c.type;
  }
}

// A null value pointer asks for the size alone. The size follows from the type: 4 for integer and
// float, 8 for 64-bit integer, 4096 for text. The name need not exist, as no_such_name also gets
// 4096; device_name asks for 4096 even as an integer, and api_version needs 64.
TEST_F(Kv3Get, SizeQueriesDoNotTouchTheCamera) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t size;
  } cases[] = {{"exposure", 0, 4},      {"exposure", 1, 4},
               {"exposure", 2, 4096},   {"exposure", 6, 8},
               {"device_name", 0, 4096}, {"device_name", 3, 4096},
               {"api_version:req_buf_size", 2, 64}, {"no_such_name", 2, 4096}};
  for (const Case& c : cases) {
    uint32_t size = 0;
    uint32_t type = c.type;
    EXPECT_EQ(KV_OK, kv3API_GetParam(handle_, c.name, nullptr, &size, &type)) << c.name;
    EXPECT_EQ(c.size, size) << c.name << " type " << c.type;
  }
  Value v;
  ASSERT_EQ(KV_OK, Get("gain:req_buf_size", &v, 2));
  // With ":req_buf_size" the size also goes into the value buffer, as a 32-bit integer even though
  // text was asked for.
  EXPECT_EQ(4096, v.AsInt());
  uint32_t size = 0;
  // An unknown type is refused even when only the size is wanted.
  uint32_t type = 7;
  EXPECT_EQ(KV_INVALID_ARG, kv3API_GetParam(handle_, "exposure", nullptr, &size, &type));
  EXPECT_EQ(KV_INVALID_ARG, kv3API_GetParam(handle_, "exposure", v.bytes, nullptr, &type));
}

// The size query writes the needed size into the value buffer only when
// the capacity the caller gave holds the 32-bit word; a smaller buffer
// (on the heap, so a write past it is caught) keeps its bytes.
TEST_F(Kv3Get, SizeQueryStaysWithinTheCallersBuffer) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t capacity;
    uint32_t size;
    bool word_written;
  } cases[] = {{"exposure:req_buf_size", 2, 2, 4096, false},
               {"exposure:req_buf_size", 0, 3, 4, false},
               {"device_name:req_buf_size", 0, 1, 4096, false},
               {"exposure:req_buf_size", 2, 4, 4096, true},
               {"gain:req_buf_size", 6, 8, 8, true}};
  for (const Case& c : cases) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[c.capacity]);
    // The fill pattern makes an untouched byte recognisable afterwards.
    std::memset(buffer.get(), 0xAB, c.capacity);
    // Goes in as the capacity and comes back as the size needed: 2 becomes 4096 in the first row.
    // The call still answers KV_OK when the buffer is too small for the word, so size is the
    // result a caller can rely on.
    uint32_t size = c.capacity;
    uint32_t type = c.type;
    ASSERT_EQ(KV_OK, kv3API_GetParam(handle_, c.name, buffer.get(), &size, &type))
        << c.name << " capacity " << c.capacity;
    EXPECT_EQ(c.size, size) << c.name;
    if (c.word_written) {
      uint32_t word = 0;
      std::memcpy(&word, buffer.get(), sizeof(word));
      EXPECT_EQ(c.size, word) << c.name;
    } else {
      for (uint32_t i = 0; i < c.capacity; ++i) {
        EXPECT_EQ(0xAB, buffer[i]) << c.name << " byte " << i;
      }
    }
  }
}

TEST_F(Kv3Get, TextsFillTheCapacityOrReportTheirLength) {
  Value exact;
  // Exactly the six characters of the text, with no room for a terminator. A caller that passes
  // such a capacity must use the returned size as the length.
  exact.size = 6;  // "USB3.0"
  // A marker just past the stated capacity but still inside the array, so a terminator written
  // there would be noticed.
  exact.bytes[6] = 'z';
  ASSERT_EQ(KV_OK, Get("device_type", &exact, 2));
  EXPECT_EQ(6u, exact.size);
  EXPECT_EQ('z', exact.bytes[6]);  // no terminator written
  Value shorter;
  shorter.size = 5;
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, Get("device_type", &shorter, 2));
  // The needed size is reported with the failure, so a caller can retry with a buffer of 6 bytes.
  EXPECT_EQ(6u, shorter.size);
}

TEST_F(Kv3Get, GoneDeviceAnswersItsCode) {
  // The hook's answer is returned unchanged as the result of the read, hence the plain 1 below.
  // The hook stays in place for TearDown, where ztUninitialize must still succeed.
  handle_->transport.IsDeviceExist = [](ZTDEVICEHANDLE*) -> DWORD { return 1; };
  Value v;
  EXPECT_EQ(1, Get("exposure", &v, 0));
  // Global names are still answered.
  EXPECT_EQ(KV_OK, Get("debug_level", &v, 0));
}

// ---------------------------------------------------------------------------
// Supported parameters.

const Kv3SupportedParamRow kFixtureRows[] = {
    {7, "exposure", 1, 0},       {7, "imgdataformat", 3, 0},
    {7, "imgdataformat", 3, 1},  {7, "imgdataformat", 3, 6},
    {7, "imgdataformat", 3, 6},  {9, "exposure", 1, 0},
    {9, "width", 0, 0},
};
// The count must follow the number of rows above. Rows with 3 in their third field list permitted
// values one by one, while the exposure and width rows permit any value. The repeated row for 6
// checks that a duplicate does no harm.
const Kv3SupportedParamTable kFixture = {kFixtureRows, 7};

// Swaps the fixture table in and puts the earlier one back, since the table is process-wide. The
// setter returns the table it replaced.
class Supported : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = kv3API_SetSupportedParamTable(&kFixture); }
  void TearDown() override { kv3API_SetSupportedParamTable(previous_); }
  const Kv3SupportedParamTable* previous_ = nullptr;
};

// Model, name and, for listed values, the value must match. Names are case-sensitive, and a null
// name is answered as not settable, the same as a missing row.
TEST_F(Supported, AnswersFromTheTable) {
  struct Case {
    uint32_t model;
    const char* name;
    int32_t value;
    int32_t result;
  } cases[] = {
      {7, "exposure", 12345, KV_OK},       {7, "exposure", -1, KV_OK},
      {7, "imgdataformat", 0, KV_OK},      {7, "imgdataformat", 6, KV_OK},
      {7, "imgdataformat", 7, KV_PARAM_NOT_SETTABLE},
      {7, "imgdataformat", 2, KV_PARAM_NOT_SETTABLE},
      {7, "width", 0, KV_PARAM_NOT_SETTABLE},  {9, "width", 3, KV_OK},
      {8, "exposure", 0, KV_PARAM_NOT_SETTABLE},
      {7, "Exposure", 0, KV_PARAM_NOT_SETTABLE},
      {7, nullptr, 0, KV_PARAM_NOT_SETTABLE},
  };
  for (const Case& c : cases) {
    // The null name needs its own text, because streaming a null character pointer is undefined.
    EXPECT_EQ(c.result, kv3API_IsParamSupported(c.model, c.name, c.value))
        << c.model << " " << (c.name ? c.name : "(null)") << " " << c.value;
  }
  // Passing null does not leave an empty table: another one takes over, which knows model 142 and
  // no longer has the fixture's exposure row for model 7.
  EXPECT_EQ(&kFixture, kv3API_SetSupportedParamTable(nullptr));
  EXPECT_EQ(KV_OK, kv3API_IsParamSupported(142, "imgdataformat", 1));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, kv3API_IsParamSupported(7, "exposure", 0));
}

// The ids lie on both sides of the range ends: 49 and 56 belong, 48 and 57 do not; 1510 belongs
// and 1511 does not; 1786 belongs and 1787 does not. That 142 is outside is what the
// device-information refusal further down relies on.
TEST(LegacyModelIds, TheRangesOfTheThirdGenerationApi) {
  for (uint32_t id : {49u, 56u, 122u, 215u, 919u, 1201u, 1510u, 1786u}) {
    EXPECT_TRUE(kv3API_IsLegacyModelId(id)) << id;
  }
  for (uint32_t id : {0u, 48u, 57u, 142u, 1511u, 1546u, 1787u, 2057u}) {
    EXPECT_FALSE(kv3API_IsLegacyModelId(id)) << id;
  }
}

// The base SetUp has to run first, since state_ is null until it has opened the device. Model id 7
// then selects the fixture's rows, which include exposure and imgdataformat but not width.
class Settable : public Kv3Get {
 protected:
  void SetUp() override {
    Kv3Get::SetUp();
    previous_table_ = kv3API_SetSupportedParamTable(&kFixture);
    state_->ModelId = 7;
  }
  void TearDown() override {
    kv3API_SetSupportedParamTable(previous_table_);
    Kv3Get::TearDown();
  }
  const Kv3SupportedParamTable* previous_table_ = nullptr;
};

TEST_F(Settable, QueriesTheModelsRows) {
  int32_t value = 99;
  EXPECT_EQ(KV_OK, kv3API_SetParam(handle_, "exposure:settable", &value, 4, 0));
  value = 7;
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE,
            kv3API_SetParam(handle_, "imgdataformat:settable", &value, 4, 0));
  value = 6;
  EXPECT_EQ(KV_OK, kv3API_SetParam(handle_, "imgdataformat:settable", &value, 4, 0));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, kv3API_SetParam(handle_, "width:settable", &value, 4, 0));
  // Type 3 never reaches the table; other types are settable by rule.
  EXPECT_EQ(KV_INVALID_ARG, kv3API_SetParam(handle_, "imgdataformat:settable", &value, 4, 3));
  // The same name that was refused as an integer just above is accepted as a float, because the
  // table is consulted for integers.
  const float f = 1;
  EXPECT_EQ(KV_OK, kv3API_SetParam(handle_, "width:settable", &f, 4, 1));
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM_INFO,
            kv3API_SetParam(handle_, "width:direct_update", &value, 4, 0));
}

// ---------------------------------------------------------------------------
// Device information by index.

const ZTPRODUCTINFO kProducts[] = {
    {0x10023, "", 50, "KX-50", 3, 0, 0, "active", 1},
    {0x10024, "", 142, "KX-SIM", 3, 0, 0, "active", 1},
};
// Two product rows; the second pair of members is an empty table.
const ZtProductTables kProductTables = {kProducts, 2, nullptr, 0};

// Fills the global device list by hand, so indexes 0 and 1 are valid without an enumeration. List,
// assigned serial numbers and product tables are process-wide, so TearDown clears or restores them
// for the tests that follow.
class DeviceInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = ztSetProductTables(&kProductTables);
    std::memset(&g_LegacyDeviceList, 0, sizeof(g_LegacyDeviceList));
    g_LegacyDeviceList.count = 2;
    // This serial finds the product with code 0x10023, so the digit A takes no part in the match;
    // likewise 0x00010B24 finds 0x10024.
    Row(0, 0x00010A23, "/dev/bus/usb/001/002");
    Row(1, 0x00010B24, "/dev/bus/usb/001/003");
  }
  void TearDown() override {
    std::memset(&g_LegacyDeviceList, 0, sizeof(g_LegacyDeviceList));
    std::memset(kv3API_DeviceSerialOverride, 0, sizeof(kv3API_DeviceSerialOverride));
    ztSetProductTables(previous_);
  }
  static void Row(uint32_t i, uint32_t serial, const char* path) {
    LegacyDeviceEntry& row = g_LegacyDeviceList.rows[i];
    row.serial = serial;
    row.type = kLegacyTypeUsb30;
    snprintf(row.instance_path, sizeof(row.instance_path), "%s", path);
    snprintf(row.location_path, sizeof(row.location_path), "%s", path);
  }
  // The buffer starts zeroed, so a call that writes nothing yields an empty string. The code goes
  // out through result, which the next call overwrites.
  static std::string Text(uint32_t index, const char* name, int32_t* result) {
    char buffer[64] = {};
    *result = kv3API_GetDeviceInfoString(index, name, buffer, sizeof(buffer));
    return buffer;
  }
  const ZtProductTables* previous_ = nullptr;
};

TEST_F(DeviceInfo, ReadsTheListRow) {
  int32_t result = 0;
  EXPECT_EQ("00010A23", Text(0, "device_sn", &result));
  EXPECT_EQ(KV_OK, result);
  EXPECT_EQ("KX-50", Text(0, "device_name", &result));
  EXPECT_EQ("/dev/bus/usb/001/003", Text(1, "device_inst_path", &result));
  EXPECT_EQ("USB3.0", Text(1, "device_type", &result));
  int32_t number = 0;
  EXPECT_EQ(KV_OK, kv3API_GetDeviceInfoInt(0, "device_model_id", &number));
  EXPECT_EQ(50, number);
  // Index 2 equals the list's count and is the first one out of range.
  Text(2, "device_sn", &result);
  EXPECT_EQ(KV_INVALID_ARG, result);
  Text(0, "device_sn:value", &result);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, result);
}

TEST_F(DeviceInfo, AssignedSerialChangesOnlyTheSerialNumber) {
  // The text is read as hexadecimal, "00010A23" becoming 0x00010A23, and its size of 8 leaves out
  // the terminator.
  ASSERT_EQ(KV_OK, kv3API_SetDeviceInfoString(0, "device_sn", "00010A23", 8));
  EXPECT_EQ(0x00010A23u, kv3API_DeviceSerialOverride[0]);
  uint32_t id = 0;
  ASSERT_EQ(KV_OK, ztGetDeviceIdByIndex(0, &id));
  EXPECT_EQ(0x00010A23u, id);
  int32_t result = 0;
  EXPECT_EQ("00010A23", Text(0, "device_sn", &result));
  EXPECT_EQ("/dev/bus/usb/001/002", Text(0, "device_inst_path", &result));
  EXPECT_EQ("KX-50", Text(0, "device_name", &result));
  // The next enumeration clears the assignment.
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, kv3API_GetNumberDevices(&count));
  EXPECT_EQ(0u, kv3API_DeviceSerialOverride[0]);
}

// Row 0 belongs to model 50, which is accepted, and row 1 to model 142, which is not, so the same
// call fails or passes depending on the row's product.
TEST_F(DeviceInfo, SetRefusals) {
  EXPECT_EQ(KV_INVALID_ARG, kv3API_SetDeviceInfoString(0, "device_user_id", "x", 1));
  EXPECT_EQ(KV_INVALID_ARG, kv3API_SetDeviceInfoString(2, "device_sn", "00010A23", 8));
  EXPECT_EQ(KV_UNKNOWN_PARAM, kv3API_SetDeviceInfoString(0, nullptr, "1", 1));
  // A product outside the third-generation models.
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, kv3API_SetDeviceInfoString(1, "device_sn", "00010B24", 8));
  // A number no product knows changes nothing.
  EXPECT_EQ(KV_OK, kv3API_SetDeviceInfoString(0, "device_sn", "00099999", 8));
  // KV_OK does not prove that the number was taken: for 00099999 the assignment must still be
  // zero.
  EXPECT_EQ(0u, kv3API_DeviceSerialOverride[0]);
}

}  // namespace
