// The generated parameter members of the camera object: what they read on a
// simulated camera, which of them reach the global parameters without a
// camera, a walk over every member on a closed and on an open object
// compared with the camera API's own answers, the exact calls they make
// (seen through a recording entry table), their trace texts, the text
// getters' terminator check and the progress function setter.
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/01_top/kvfapi_Top.h"
#include "API/wrapper/kvAPIplus_Camera.h"
#include "API/wrapper/kvAPIplus_CameraAccessorList.gen.h"
#include "API/wrapper/kvAPIplus_ErrorTexts.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "kvApi/kvapi_entry_standin.h"
#include "tests/API/wrapper/wrapper_test_support.h"

namespace {

using wrappertest::CatchFrom;
using wrappertest::LeaksNow;
using wrappertest::StdoutOf;
using wrappertest::Thrown;

// The simulated cameras the test environment sets up (test_camera.cpp).
constexpr int32_t kSimulatorCount = 3;
// Buffers of the walk, as large as the device texts ask for.
constexpr int32_t kTextBufferSize = 4096;
// Members of global parameters: four rows of value, range and set members,
// five rows of switches, and the progress function's getter and setter.
constexpr int kGlobalMembers = 4 * 5 + 5 * 3 + 2;

std::string InvalidHandleText(const std::string& method) {
  return "Invalid handle (kvAPIplus_Camera::" + method + ")";
}

std::string TextOf(int32_t code, const std::string& method) {
  const char* text = kvAPIplus_FindErrorText(code);
  return std::string(text != nullptr ? text : "(missing_error_description)") +
         " (kvAPIplus_Camera::" + method + ")";
}

uint32_t CountDevices() {
  uint32_t count = 0;
  EXPECT_EQ(KV_OK, kvGetNumberDevices(&count));
  return count;
}

void WalkProgress(int /*percent*/) {}

// Global switches and settings a test touches, put back afterwards.
class SavedGlobals {
 public:
  SavedGlobals() {
    for (const char* name : kNames) {
      int32_t value = 0;
      saved_.push_back({name, kvGetParamInt(nullptr, name, &value) == KV_OK, value});
    }
  }
  ~SavedGlobals() {
    for (const Saved& s : saved_) {
      if (s.readable) kvSetParamInt(nullptr, s.name, s.value);
    }
    kvSetParam(nullptr, "api_progress_callback", nullptr, 0, kvTypeString);
  }

 private:
  static constexpr const char* kNames[] = {
      "debug_level",          "auto_bandwidth_calculation", "new_process_chain_enable",
      "cam_enum_golden_enabled", "reset_usb_if_bootloader", "cam_sensor_init_disabled",
      "proc_num_threads"};
  struct Saved {
    const char* name;
    bool readable;
    int32_t value;
  };
  std::vector<Saved> saved_;
};

// ---- the simulated camera ----

TEST(CameraAccessors, ReadDeviceTextsOfAnOpenSimulatedCamera) {
  kvAPIplus_Camera camera;
  camera.OpenFirst();
  char serial[64] = {};
  camera.GetSerialNumber(serial, sizeof(serial));
  EXPECT_STREQ("00000001", serial);

  KVHANDLE handle = camera.GetHandle();
  struct Case {
    const char* param;
    std::function<void(char*, int32_t)> read;
  };
  const std::vector<Case> cases = {
      {"device_name", [&](char* b, int32_t s) { camera.GetCameraName(b, s); }},
      {"device_inst_path", [&](char* b, int32_t s) { camera.GetDevicePath(b, s); }},
      {"api_version", [&](char* b, int32_t s) { camera.GetVersionAPI(b, s); }},
  };
  for (const Case& c : cases) {
    std::vector<char> expected(kTextBufferSize);
    ASSERT_EQ(KV_OK, kvGetParamString(handle, c.param, expected.data(), kTextBufferSize));
    std::vector<char> read(kTextBufferSize);
    c.read(read.data(), kTextBufferSize);
    EXPECT_STREQ(expected.data(), read.data()) << c.param;
    EXPECT_NE('\0', read[0]) << c.param;
  }
  int32_t model = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(handle, "device_model_id", &model));
  EXPECT_EQ(model, camera.GetModelId());
  EXPECT_TRUE(camera.IsExist());
}

TEST(CameraAccessors, ClosedObjectReachesTheGlobalParametersOnly) {
  ASSERT_EQ(static_cast<uint32_t>(kSimulatorCount), CountDevices());
  kvAPIplus_Camera camera;
  camera.SetCameraSimulatorsCount(2);
  EXPECT_EQ(2u, CountDevices());
  camera.SetCameraSimulatorsCount(kSimulatorCount);
  EXPECT_EQ(static_cast<uint32_t>(kSimulatorCount), CountDevices());

  SavedGlobals saved;
  const Thrown enabled = CatchFrom([&] { camera.EnableCameraSensorInitDisabled(); });
  EXPECT_FALSE(enabled.thrown) << enabled.description;
  EXPECT_TRUE(camera.IsCameraSensorInitDisabled());
  camera.DisableCameraSensorInitDisabled();
  EXPECT_FALSE(camera.IsCameraSensorInitDisabled());
  camera.DisableAutoBandwidthCalculation();
  EXPECT_FALSE(camera.IsAutoBandwidthCalculation());

  // Camera parameters need a camera: refused before any call.
  for (const auto& [name, call] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"GetFFSFileSize", [&] { camera.GetFFSFileSize(); }},
           {"GetProbeSelector", [&] { camera.GetProbeSelector(); }},
           {"SetFFSFileName", [&] { camera.SetFFSFileName("FwOperationLog.zip"); }},
           {"IsGenTLStreamEn", [&] { camera.IsGenTLStreamEn(); }},
       }) {
    const Thrown thrown = CatchFrom(call);
    ASSERT_TRUE(thrown.thrown) << name;
    EXPECT_EQ(KV_INVALID_HANDLE, thrown.code) << name;
    EXPECT_EQ(InvalidHandleText(name), thrown.description);
  }
}

// ---- every member ----

enum class Form { kGet, kSet, kIs, kEnable, kDisable, kBufferGet, kBufferSet, kCallbackSet };
enum class Type { kInt, kFloat, kInt64, kString, kData };
enum class Variant { kTraced, kDoubledPrologue, kUntraced, kUntracedGlobal };

// The arguments a member is called with.
struct WalkArgs {
  int32_t int_value = 0;
  float float_value = 0.0f;
  std::string text;
  kvAPIplus_ProgressCallback callback = nullptr;
  std::vector<char> buffer = std::vector<char>(kTextBufferSize);
};

template <typename R>
void Invoke(kvAPIplus_Camera& c, R (kvAPIplus_Camera::*member)(), WalkArgs& /*args*/) {
  (c.*member)();
}
void Invoke(kvAPIplus_Camera& c, void (kvAPIplus_Camera::*member)(int32_t), WalkArgs& args) {
  (c.*member)(args.int_value);
}
void Invoke(kvAPIplus_Camera& c, void (kvAPIplus_Camera::*member)(float), WalkArgs& args) {
  (c.*member)(args.float_value);
}
void Invoke(kvAPIplus_Camera& c, void (kvAPIplus_Camera::*member)(char*, int32_t),
            WalkArgs& args) {
  (c.*member)(args.buffer.data(), static_cast<int32_t>(args.buffer.size()));
}
void Invoke(kvAPIplus_Camera& c, void (kvAPIplus_Camera::*member)(const char*), WalkArgs& args) {
  (c.*member)(args.text.c_str());
}
void Invoke(kvAPIplus_Camera& c, void (kvAPIplus_Camera::*member)(kvAPIplus_ProgressCallback),
            WalkArgs& args) {
  (c.*member)(args.callback);
}

struct Member {
  const char* method;
  const char* param;
  Form form;
  Type type;
  Variant variant;
  const char* value_getter;
  void (*call)(kvAPIplus_Camera&, WalkArgs&);
};

#define KV_WALK_MEMBER(FORM, TYPE, VARIANT, METHOD, PARAM, VALUE_GETTER)                   \
  Member{#METHOD,          PARAM,        Form::k##FORM, Type::k##TYPE, Variant::k##VARIANT, \
         VALUE_GETTER,                                                                      \
         [](kvAPIplus_Camera& c, WalkArgs& a) { Invoke(c, &kvAPIplus_Camera::METHOD, a); }},
const Member kMembers[] = {KVAPIPLUS_CAMERA_ACCESSOR_LIST(KV_WALK_MEMBER)};
#undef KV_WALK_MEMBER
static_assert(std::size(kMembers) == KVAPIPLUS_CAMERA_ACCESSOR_COUNT);

bool NeedsHandle(const Member& m) { return m.variant != Variant::kUntracedGlobal; }
bool IsTraced(const Member& m) {
  return m.variant == Variant::kTraced || m.variant == Variant::kDoubledPrologue;
}

// The values a setter writes back: what the camera API reads for the
// parameter now (0 or an empty text when it reads nothing), so that the
// walk leaves the camera as it found it. The simulator count is the one the
// test environment set.
WalkArgs ArgsFor(const Member& m, KVHANDLE handle) {
  WalkArgs args;
  args.callback = &WalkProgress;
  if (std::strcmp(m.param, "cam_simulators_count") == 0) {
    args.int_value = kSimulatorCount;
    return args;
  }
  if (m.form == Form::kSet && m.type == Type::kInt) {
    if (kvGetParamInt(handle, m.param, &args.int_value) != KV_OK) args.int_value = 0;
  } else if (m.form == Form::kSet && m.type == Type::kFloat) {
    if (kvGetParamFloat(handle, m.param, &args.float_value) != KV_OK) args.float_value = 0.0f;
  } else if (m.form == Form::kBufferSet) {
    std::vector<char> text(kTextBufferSize);
    if (kvGetParamString(handle, m.param, text.data(), kTextBufferSize - 1) == KV_OK) {
      args.text = text.data();
    }
  }
  return args;
}

// The camera API's answer to the call the member makes, asked directly.
int32_t CameraApiAnswer(const Member& m, KVHANDLE handle, const WalkArgs& args) {
  switch (m.form) {
    case Form::kGet:
      if (m.type == Type::kInt) {
        int32_t value = 0;
        return kvGetParamInt(handle, m.param, &value);
      }
      if (m.type == Type::kFloat) {
        float value = 0.0f;
        return kvGetParamFloat(handle, m.param, &value);
      } else {
        int64_t value = 0;
        uint32_t size = sizeof(value);
        uint32_t type = kvTypeInteger64;
        return kvGetParam(handle, m.param, &value, &size, &type);
      }
    case Form::kSet:
      return m.type == Type::kInt ? kvSetParamInt(handle, m.param, args.int_value)
                                  : kvSetParamFloat(handle, m.param, args.float_value);
    case Form::kEnable:
      return kvSetParamInt(handle, m.param, 1);
    case Form::kDisable:
      return kvSetParamInt(handle, m.param, 0);
    case Form::kBufferGet: {
      std::vector<char> buffer(args.buffer.size());
      return kvGetParamString(handle, m.param, buffer.data(),
                              static_cast<uint32_t>(buffer.size()));
    }
    case Form::kBufferSet:
      return kvSetParamString(handle, m.param, args.text.c_str(),
                              static_cast<uint32_t>(args.text.size()));
    case Form::kCallbackSet:
      return kvSetParam(handle, m.param, reinterpret_cast<const void*>(args.callback),
                        sizeof(args.callback), kvTypeString);
    case Form::kIs:
      break;
  }
  return KV_OK;
}

// The trace line a member prints on its way to the call (tracing on).
std::string TraceLineOf(const Member& m, const WalkArgs& args, bool has_handle) {
  if (!IsTraced(m)) return "";
  std::string line = "vAPIp:" + std::string(m.method);
  if (m.form == Form::kSet && m.type == Type::kInt) {
    line += "(" + std::to_string(args.int_value) + ")";
  }
  line += " ... ";
  if (has_handle && m.value_getter != nullptr) {
    line += "vAPIp:" + std::string(m.value_getter) + " ... ";
  }
  return line;
}

// Calls every member once on the camera (its handle as it holds it), with
// tracing on, and checks what it threw and printed against the camera API's
// own answer. Answers the number of members that reached the camera API.
int WalkEveryMember(kvAPIplus_Camera& camera) {
  const KVHANDLE handle = camera.GetHandle();
  const bool open = handle != nullptr;
  camera.SetTraceEnabled(true);
  int reached = 0;
  for (const Member& m : kMembers) {
    SCOPED_TRACE(m.method);
    WalkArgs args = ArgsFor(m, handle);
    Thrown thrown;
    if (!open && NeedsHandle(m)) {
      const std::string printed = StdoutOf([&] { m.call(camera, args); }, &thrown);
      EXPECT_EQ(TraceLineOf(m, args, false) + "res: 1\n", printed);
      EXPECT_TRUE(thrown.thrown);
      EXPECT_EQ(KV_INVALID_HANDLE, thrown.code);
      EXPECT_EQ(InvalidHandleText(m.method), thrown.description);
      continue;
    }
    ++reached;
    if (m.form == Form::kIs) {
      const std::string printed = StdoutOf([&] { m.call(camera, args); }, &thrown);
      EXPECT_FALSE(thrown.thrown) << thrown.code << " " << thrown.description;
      EXPECT_EQ(TraceLineOf(m, args, true), printed);
      continue;
    }
    const int32_t answer = CameraApiAnswer(m, handle, args);
    const std::string printed = StdoutOf([&] { m.call(camera, args); }, &thrown);
    EXPECT_EQ(TraceLineOf(m, args, true) + "res: " + std::to_string(answer) + "\n", printed);
    EXPECT_EQ(answer != KV_OK, thrown.thrown);
    if (thrown.thrown) {
      EXPECT_EQ(answer, thrown.code);
      EXPECT_EQ(TextOf(answer, m.method), thrown.description);
    }
  }
  camera.SetTraceEnabled(false);
  return reached;
}

TEST(CameraAccessors, MemberListCoversEveryFormAndVariant) {
  int forms[8] = {};
  int variants[4] = {};
  for (const Member& m : kMembers) {
    ++forms[static_cast<int>(m.form)];
    ++variants[static_cast<int>(m.variant)];
    EXPECT_EQ(m.variant == Variant::kDoubledPrologue, m.value_getter != nullptr) << m.method;
  }
  for (int count : forms) EXPECT_GT(count, 0);
  for (int count : variants) EXPECT_GT(count, 0);
  EXPECT_EQ(577, KVAPIPLUS_CAMERA_ACCESSOR_COUNT);
  int global = 0;
  for (const Member& m : kMembers) global += m.variant == Variant::kUntracedGlobal ? 1 : 0;
  EXPECT_EQ(kGlobalMembers, global);
}

TEST(CameraAccessors, EveryMemberOnAClosedObject) {
  ASSERT_FALSE(LeaksNow()) << "leaks before the test";
  {
    SavedGlobals saved;
    kvAPIplus_Camera camera;
    EXPECT_EQ(kGlobalMembers, WalkEveryMember(camera));
    EXPECT_EQ(nullptr, camera.GetHandle());
  }
  EXPECT_EQ(static_cast<uint32_t>(kSimulatorCount), CountDevices());
  EXPECT_FALSE(LeaksNow());
}

TEST(CameraAccessors, EveryMemberOnAnOpenCamera) {
  ASSERT_FALSE(LeaksNow()) << "leaks before the test";
  {
    SavedGlobals saved;
    kvAPIplus_Camera camera;
    camera.OpenByID(kSimulatorCount - 1);
    EXPECT_EQ(KVAPIPLUS_CAMERA_ACCESSOR_COUNT, WalkEveryMember(camera));
    camera.Close();
  }
  EXPECT_FALSE(LeaksNow());
}

// ---- the calls as the camera API sees them ----

struct RecordedCall {
  bool set = false;
  KVHANDLE handle = nullptr;
  std::string name;
  const void* value = nullptr;
  uint32_t size = 0;
  uint32_t type = 0;
  std::vector<uint8_t> bytes;  // what a set passed
};

struct Recorder {
  std::vector<RecordedCall> calls;
  int32_t answer = KV_OK;
  int32_t int_value = 0;
  float float_value = 0.0f;
  int64_t int64_value = 0;
  std::string text;  // a text read gets it with its terminator, cut to the size
};
Recorder g_recorder;

int32_t RecordGet(KVHANDLE handle, const char* name, void* value, uint32_t* size,
                  uint32_t* type) {
  g_recorder.calls.push_back({false, handle, name, value, *size, *type, {}});
  if (*type == kvTypeInteger && *size == sizeof(int32_t)) {
    std::memcpy(value, &g_recorder.int_value, sizeof(int32_t));
  } else if (*type == kvTypeFloat && *size == sizeof(float)) {
    std::memcpy(value, &g_recorder.float_value, sizeof(float));
  } else if (*type == kvTypeInteger64 && *size == sizeof(int64_t)) {
    std::memcpy(value, &g_recorder.int64_value, sizeof(int64_t));
  } else if (*type == kvTypeString && value != nullptr) {
    const size_t length = std::min<size_t>(g_recorder.text.size() + 1, *size);
    std::memcpy(value, g_recorder.text.c_str(), length);
  }
  return g_recorder.answer;
}

int32_t RecordSet(KVHANDLE handle, const char* name, const void* value, uint32_t size,
                  uint32_t type) {
  RecordedCall call{true, handle, name, value, size, type, {}};
  if (value != nullptr && type != kvTypeString) {
    call.bytes.assign(static_cast<const uint8_t*>(value),
                      static_cast<const uint8_t*>(value) + size);
  }
  g_recorder.calls.push_back(call);
  return g_recorder.answer;
}

KVHANDLE const kFakeHandle = reinterpret_cast<KVHANDLE>(0x5A5A50);

class RecordedCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recorder = Recorder();
    previous_ = KvApiSetEntryTable(&table_);
  }
  void TearDown() override {
    KvApiSetEntryTable(previous_);
    opened_.SetHandle(nullptr);  // never closed through the camera API
  }
  // A camera object holding a handle that only the recording table sees.
  kvAPIplus_Camera& Opened() {
    opened_.SetHandle(kFakeHandle);
    return opened_;
  }

  const KvApiEntryTable table_ = {RecordGet, RecordSet, nullptr, nullptr};
  const KvApiEntryTable* previous_ = nullptr;
  kvAPIplus_Camera opened_;
};

int32_t IntOf(const RecordedCall& call) {
  int32_t value = 0;
  if (call.bytes.size() == sizeof(value)) std::memcpy(&value, call.bytes.data(), sizeof(value));
  return value;
}

TEST_F(RecordedCalls, EachFormAndVariantPassesTheExactNameSizeAndType) {
  kvAPIplus_Camera& camera = Opened();
  char buffer[128] = {};
  const char* const file_name = "FwOperationLog.zip";
  const char* const empty = "";
  const char* const data = "ab\0cd";
  const char* const register_name = "GainCode";
  struct Case {
    const char* what;
    std::function<void()> call;
    bool set;
    const char* name;
    uint32_t size;
    uint32_t type;
    const void* value;  // the pointer handed on; null: not checked
    int32_t int_value;  // checked for integer sets
  };
  const std::vector<Case> cases = {
      {"plain int getter", [&] { camera.GetGPISelector(); }, false, "gpi_selector", 4,
       kvTypeInteger, nullptr, 0},
      {"plain range getter", [&] { camera.GetProbeSelector_Maximum(); }, false,
       "probe_selector:max", 4, kvTypeInteger, nullptr, 0},
      {"doubled range getter", [&] { camera.GetDeviceUnitRegister_Maximum(); }, false,
       "device_unit_register_value:max", 4, kvTypeInteger, nullptr, 0},
      {"doubled value getter", [&] { camera.GetDeviceUnitRegister(); }, false,
       "device_unit_register_value", 4, kvTypeInteger, nullptr, 0},
      {"float range getter", [&] { camera.GetProbeValue_Minimum(); }, false, "probe_value:min", 4,
       kvTypeFloat, nullptr, 0},
      {"untraced int getter", [&] { camera.GetFFSFileSize(); }, false, "ffs_file_size", 4,
       kvTypeInteger, nullptr, 0},
      {"untraced int64 getter", [&] { camera.GetFreeFFSSize(); }, false, "free_ffs_size", 8,
       kvTypeInteger64, nullptr, 0},
      {"untraced int64 range getter", [&] { camera.GetUsedFFSSize_Increment(); }, false,
       "used_ffs_size:inc", 8, kvTypeInteger64, nullptr, 0},
      {"global range getter", [&] { camera.GetDebugLevel_Maximum(); }, false, "debug_level:max", 4,
       kvTypeInteger, nullptr, 0},
      {"int setter", [&] { camera.SetTriggerDelay(5); }, true, "trigger_delay", 4, kvTypeInteger,
       nullptr, 5},
      {"setter without getter", [&] { camera.SetDeviceReset(1); }, true, "device_reset", 4,
       kvTypeInteger, nullptr, 1},
      {"user set load", [&] { camera.SetUserSetLoad(2); }, true, "user_set_load", 4,
       kvTypeInteger, nullptr, 2},
      {"float setter", [&] { camera.SetFrameRate(12.5f); }, true, "framerate", 4, kvTypeFloat,
       nullptr, 0},
      {"untraced int setter", [&] { camera.SetFFSFileOffset(512); }, true, "ffs_file_offset", 4,
       kvTypeInteger, nullptr, 512},
      {"global int setter", [&] { camera.SetProcessorNumberThreads(3); }, true,
       "proc_num_threads", 4, kvTypeInteger, nullptr, 3},
      {"switch query", [&] { camera.IsExist(); }, false, "isexist", 4, kvTypeInteger, nullptr, 0},
      {"untraced switch query", [&] { camera.IsGenTLStreamEn(); }, false, "gentl_stream_en", 4,
       kvTypeInteger, nullptr, 0},
      {"switch on", [&] { camera.EnableHDR(); }, true, "hdr", 4, kvTypeInteger, nullptr, 1},
      {"switch off", [&] { camera.DisableLookUpTable(); }, true, "LUTEnable", 4, kvTypeInteger,
       nullptr, 0},
      {"global switch on", [&] { camera.EnableCameraSensorInitDisabled(); }, true,
       "cam_sensor_init_disabled", 4, kvTypeInteger, nullptr, 1},
      {"camera's golden switch", [&] { camera.EnableCamEnumGoldenEnabled(); }, true,
       "cam_enum_golden_enabled", 4, kvTypeInteger, nullptr, 1},
      {"text getter", [&] { camera.GetDeviceId(buffer, 100); }, false, "device_id", 100,
       kvTypeString, buffer, 0},
      {"version text getter", [&] { camera.GetVersionMCU2(buffer, 64); }, false, "version_mcu2",
       64, kvTypeString, buffer, 0},
      {"untraced text getter", [&] { camera.GetGenTLStreamContext(buffer, 16); }, false,
       "gentl_stream_context", 16, kvTypeString, buffer, 0},
      {"data getter of size 0", [&] { camera.GetReadFileFFS(buffer, 0); }, false, "read_file_ffs",
       0, kvTypeString, buffer, 0},
      {"untraced text setter", [&] { camera.SetFFSFileName(file_name); }, true, "ffs_file_name",
       18, kvTypeString, file_name, 0},
      {"empty text", [&] { camera.SetFFSFileName(empty); }, true, "ffs_file_name", 0,
       kvTypeString, empty, 0},
      {"data setter cut at a zero byte", [&] { camera.SetWriteFileFFS(data); }, true,
       "write_file_ffs", 2, kvTypeString, data, 0},
      {"traced text setter", [&] { camera.SetDeviceUnitRegisterSelectorName(register_name); },
       true, "device_unit_register_selector_name", 8, kvTypeString, register_name, 0},
  };
  for (const Case& c : cases) {
    g_recorder.calls.clear();
    const Thrown thrown = CatchFrom(c.call);
    EXPECT_FALSE(thrown.thrown) << c.what << ": " << thrown.description;
    ASSERT_EQ(1u, g_recorder.calls.size()) << c.what;
    const RecordedCall& call = g_recorder.calls[0];
    EXPECT_EQ(c.set, call.set) << c.what;
    EXPECT_EQ(kFakeHandle, call.handle) << c.what;
    EXPECT_EQ(c.name, call.name) << c.what;
    EXPECT_EQ(c.size, call.size) << c.what;
    EXPECT_EQ(c.type, call.type) << c.what;
    if (c.value != nullptr) {
      EXPECT_EQ(c.value, call.value) << c.what;
    }
    if (c.set && c.type == kvTypeInteger) {
      EXPECT_EQ(c.int_value, IntOf(call)) << c.what;
    }
  }
  // The camera's own golden switch uses its handle; the global form never.
  g_recorder.calls.clear();
  kvAPIplus_Global().EnableCamEnumGoldenEnabled();
  ASSERT_EQ(1u, g_recorder.calls.size());
  EXPECT_EQ(nullptr, g_recorder.calls[0].handle);
  EXPECT_EQ("cam_enum_golden_enabled", g_recorder.calls[0].name);

  float rate = 0.0f;
  g_recorder.calls.clear();
  camera.SetFrameRate(12.5f);
  std::memcpy(&rate, g_recorder.calls.at(0).bytes.data(), sizeof(rate));
  EXPECT_EQ(12.5f, rate);
}

TEST_F(RecordedCalls, GettersReturnWhatTheCameraApiStored) {
  kvAPIplus_Camera& camera = Opened();
  g_recorder.int64_value = 0x7123456789ABCDEFLL;
  EXPECT_EQ(0x7123456789ABCDEFLL, camera.GetFreeFFSSize());
  EXPECT_EQ(0x7123456789ABCDEFLL, camera.GetUsedFFSSize_Maximum());
  g_recorder.int_value = -42;
  EXPECT_EQ(-42, camera.GetHDRTimeSlope1_Maximum());
  EXPECT_TRUE(camera.IsHDR());
  g_recorder.float_value = 0.25f;
  EXPECT_EQ(0.25f, camera.GetDualADCGainRatio());
  // A refused read answers false and throws nothing, also untraced.
  g_recorder.answer = KV_NOT_SUPPORTED_PARAM;
  g_recorder.int_value = 0;
  EXPECT_FALSE(camera.IsExist());
  EXPECT_FALSE(camera.IsCameraSensorInitDisabled());
  EXPECT_FALSE(camera.IsGenTLStreamEn());
}

TEST_F(RecordedCalls, GlobalMembersOfAClosedObjectPassTheNullHandle) {
  kvAPIplus_Camera closed;
  closed.SetDebugLevel(2);
  closed.EnableCameraSensorInitDisabled();
  closed.IsAutoBandwidthCalculation();
  closed.GetProcessorNumberThreads_Minimum();
  closed.SetApiProgressCallback(&WalkProgress);
  ASSERT_EQ(5u, g_recorder.calls.size());
  for (const RecordedCall& call : g_recorder.calls) {
    EXPECT_EQ(nullptr, call.handle) << call.name;
  }
  EXPECT_EQ("debug_level", g_recorder.calls[0].name);
  EXPECT_EQ(2, IntOf(g_recorder.calls[0]));
  EXPECT_EQ("proc_num_threads:min", g_recorder.calls[3].name);
}

TEST_F(RecordedCalls, ClosedObjectMembersOfCameraParametersCallNothing) {
  kvAPIplus_Camera closed;
  int refused = 0;
  for (const Member& m : kMembers) {
    if (!NeedsHandle(m)) continue;
    WalkArgs args;
    const Thrown thrown = CatchFrom([&] { m.call(closed, args); });
    EXPECT_EQ(KV_INVALID_HANDLE, thrown.code) << m.method;
    ++refused;
  }
  EXPECT_EQ(KVAPIPLUS_CAMERA_ACCESSOR_COUNT - kGlobalMembers, refused);
  EXPECT_TRUE(g_recorder.calls.empty()) << g_recorder.calls.size() << " calls, the first "
                                        << g_recorder.calls.at(0).name;
}

// ---- trace texts ----

TEST_F(RecordedCalls, TraceTexts) {
  kvAPIplus_Camera& camera = Opened();
  kvAPIplus_Camera closed;
  camera.SetTraceEnabled(true);
  closed.SetTraceEnabled(true);
  char buffer[32] = {};
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"int setter", [&] { camera.SetSensorMode(2); }, "vAPIp:SetSensorMode(2) ... res: 0\n"},
      {"int setter of a doubled row", [&] { camera.SetFFSAccessKey(-7); },
       "vAPIp:SetFFSAccessKey(-7) ... res: 0\n"},
      {"float setter", [&] { camera.SetDualADCGainRatio(1.5f); },
       "vAPIp:SetDualADCGainRatio ... res: 0\n"},
      {"doubled range getter", [&] { camera.GetHDRTimeSlope1_Maximum(); },
       "vAPIp:GetHDRTimeSlope1_Maximum ... vAPIp:GetHDRTimeSlope1 ... res: 0\n"},
      {"plain range getter", [&] { camera.GetProbeSelector_Maximum(); },
       "vAPIp:GetProbeSelector_Maximum ... res: 0\n"},
      {"untraced getter", [&] { camera.GetFFSFileSize(); }, "res: 0\n"},
      {"untraced switch query", [&] { camera.IsCameraSensorInitDisabled(); }, ""},
      {"traced switch query", [&] { camera.IsHDR(); }, "vAPIp:IsHDR ... "},
      {"switch on", [&] { camera.EnableHDR(); }, "vAPIp:EnableHDR ... res: 0\n"},
      {"switch off", [&] { camera.DisableHDR(); }, "vAPIp:DisableHDR ... res: 0\n"},
      {"text getter", [&] { camera.GetVersion(buffer, sizeof(buffer)); },
       "vAPIp:GetVersion ... res: 0\n"},
      {"closed: doubled range getter", [&] { closed.GetHDRTimeSlope1_Maximum(); },
       "vAPIp:GetHDRTimeSlope1_Maximum ... res: 1\n"},
      {"closed: untraced getter", [&] { closed.GetFFSFileSize(); }, "res: 1\n"},
      {"closed: untraced global switch query", [&] { closed.IsCameraSensorInitDisabled(); }, ""},
      {"closed: int setter", [&] { closed.SetVersionSelector(3); },
       "vAPIp:SetVersionSelector(3) ... res: 1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.printed, StdoutOf(c.call)) << c.what;
  }
  g_recorder.answer = KV_NOT_SUPPORTED_PARAM;
  Thrown thrown;
  EXPECT_EQ("vAPIp:GetHDRTimeSlope1_Maximum ... vAPIp:GetHDRTimeSlope1 ... res: 106\n",
            StdoutOf([&] { camera.GetHDRTimeSlope1_Maximum(); }, &thrown));
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, thrown.code);
  EXPECT_EQ("Parameter is not supported (kvAPIplus_Camera::GetHDRTimeSlope1_Maximum)",
            thrown.description);
  camera.SetTraceEnabled(false);
}

// ---- text getters and their terminator ----

TEST_F(RecordedCalls, TextThatFillsTheBufferThrows58AndIsTerminated) {
  kvAPIplus_Camera& camera = Opened();
  g_recorder.text = "00000001";
  char buffer[12];
  std::memset(buffer, '#', sizeof(buffer));
  const Thrown thrown = CatchFrom([&] { camera.GetSerialNumber(buffer, 8); });
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL, thrown.code);
  EXPECT_EQ(TextOf(KV_BUFFER_SIZE_TOO_SMALL, "GetSerialNumber"), thrown.description);
  EXPECT_EQ(0, std::memcmp("0000000\0####", buffer, sizeof(buffer)));

  // Room for the terminator: the text as it is.
  std::memset(buffer, '#', sizeof(buffer));
  camera.GetSerialNumber(buffer, 9);
  EXPECT_STREQ("00000001", buffer);

  // Untraced and global text getters check the same way.
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL,
            CatchFrom([&] { camera.GetFFSFileName(buffer, 4); }).code);
  EXPECT_EQ(0, std::memcmp("000\0", buffer, 4));
  kvAPIplus_Camera closed;
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL,
            CatchFrom([&] { closed.GetApiProgressCallback(buffer, 5); }).code);

  // A failed read keeps its own code; the buffer still ends in a zero.
  g_recorder.answer = KV_NOT_SUPPORTED;
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(KV_NOT_SUPPORTED, CatchFrom([&] { camera.GetDeviceId(buffer, 8); }).code);
  EXPECT_EQ('\0', buffer[7]);
}

TEST_F(RecordedCalls, FlashFileDataIsNotCheckedForATerminator) {
  kvAPIplus_Camera& camera = Opened();
  g_recorder.text = "binary-content";
  char buffer[6];
  camera.GetReadFileFFS(buffer, sizeof(buffer));
  EXPECT_EQ(0, std::memcmp("binary", buffer, sizeof(buffer)));
  camera.GetWriteFileFFS(buffer, 3);
  EXPECT_EQ(0, std::memcmp("binary", buffer, sizeof(buffer))) << "three bytes, no terminator";
}

// ---- the progress function ----

TEST_F(RecordedCalls, ProgressFunctionIsPassedAsItsAddressWithThePointerSize) {
  kvAPIplus_Camera& camera = Opened();
  camera.SetApiProgressCallback(&WalkProgress);
  camera.SetApiProgressCallback(nullptr);
  ASSERT_EQ(2u, g_recorder.calls.size());
  EXPECT_EQ("api_progress_callback", g_recorder.calls[0].name);
  EXPECT_EQ(reinterpret_cast<const void*>(&WalkProgress), g_recorder.calls[0].value);
  EXPECT_EQ(sizeof(kvAPIplus_ProgressCallback), g_recorder.calls[0].size);
  EXPECT_EQ(kvTypeString, g_recorder.calls[0].type);
  EXPECT_EQ(nullptr, g_recorder.calls[1].value);
  EXPECT_EQ(sizeof(kvAPIplus_ProgressCallback), g_recorder.calls[1].size);
}

TEST(CameraAccessors, ProgressFunctionReachesTheCameraApiWithoutACamera) {
  kvAPIplus_Camera closed;
  closed.SetApiProgressCallback(&WalkProgress);
  EXPECT_EQ(reinterpret_cast<const void*>(&WalkProgress),
            reinterpret_cast<const void*>(api_progress_callback));
  closed.SetApiProgressCallback(nullptr);
  EXPECT_EQ(nullptr, api_progress_callback);
}

}  // namespace
