// The generated parameter members of the camera object: what they read on a
// simulated camera (device texts, exposure, size, and every range getter
// against the camera API's own read), which of them reach the global
// parameters without a camera, a walk over every member on a closed and on
// an open object compared with the camera API's own answers, the exact calls
// they make (seen through a recording entry table), the camera parameters
// that are refused without a handle before any call, their trace texts, the
// text getters' terminator check and the progress function setter.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/01_top/kvfapi_Top.h"
#include "API/wrapper/kvAPIplus_Camera.h"
#include "API/wrapper/kvAPIplus_CameraAccessorList.gen.h"
#include "API/wrapper/kvAPIplus_ErrorTexts.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "kvApi/kvApiEntry.h"
#include "tests/API/wrapper/camera_fixture_support.h"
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

// The description of a call refused for want of a handle, for example "Invalid handle
// (kvAPIplus_Camera::GetProbeSelector)".
std::string InvalidHandleText(const std::string& method) {
  return "Invalid handle (kvAPIplus_Camera::" + method + ")";
}

// Builds the description the wrapper should throw for a code: the text from the error table, then
// the method in brackets. A code without an entry in the table yields null, for which the
// placeholder text stands in.
std::string TextOf(int32_t code, const std::string& method) {
  const char* text = kvAPIplus_FindErrorText(code);
  return std::string(text != nullptr ? text : "(missing_error_description)") +
         " (kvAPIplus_Camera::" + method + ")";
}

// A failed count is recorded and the value is still returned, so that the call can stand inside a
// comparison.
uint32_t CountDevices() {
  uint32_t count = 0;
  EXPECT_EQ(KV_OK, kvGetNumberDevices(&count));
  return count;
}

// Only its address is used. It is a plain function because the camera API stores the pointer,
// which therefore has to stay valid after the setter has returned.
void WalkProgress(int /*percent*/) {}

// Global switches and settings a test touches, put back afterwards.
class SavedGlobals {
 public:
  // Remembers for each name whether the read succeeded. One that could not be read has no known
  // value and is left alone by the destructor.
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
    // The progress function is not saved as the integers are; it is simply cleared, so that no
    // test leaves its function registered.
    kvSetParam(nullptr, "api_progress_callback", nullptr, 0, kvTypeString);
  }

 private:
  // Integer parameters only, as they are read and written with the integer calls. The simulator
  // count is not among them, because ArgsFor writes the environment's own count back.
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

// Opens of the suite skip the bandwidth measurement (the bandwidth getter
// itself still measures).
class CameraAccessors : public ::testing::Test {
 protected:
  // As in the other suite, the guard must exist before the first test opens a camera and go only
  // after the last one, so it is held by a static pointer.
  static void SetUpTestSuite() {
    quick_opens_ = new wrappertest::OpensWithoutBandwidthMeasurement();
  }
  static void TearDownTestSuite() {
    delete quick_opens_;
    quick_opens_ = nullptr;
  }

 private:
  static inline wrappertest::OpensWithoutBandwidthMeasurement* quick_opens_ = nullptr;
};

// ---- the simulated camera ----

TEST_F(CameraAccessors, ReadDeviceTextsOfAnOpenSimulatedCamera) {
  kvAPIplus_Camera camera;
  camera.OpenFirst();
  char serial[64] = {};
  // The full buffer size can be given here, because the serial with its terminator fits. A text
  // that filled the buffer would make the getter throw.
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
    // Both reads get buffers of the same size, so they ask the camera API the same question.
    std::vector<char> expected(kTextBufferSize);
    ASSERT_EQ(KV_OK, kvGetParamString(handle, c.param, expected.data(), kTextBufferSize));
    std::vector<char> read(kTextBufferSize);
    c.read(read.data(), kTextBufferSize);
    EXPECT_STREQ(expected.data(), read.data()) << c.param;
    // Two empty texts would also compare equal; this makes sure that something was read.
    EXPECT_NE('\0', read[0]) << c.param;
  }
  int32_t model = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(handle, "device_model_id", &model));
  EXPECT_EQ(model, camera.GetModelId());
  EXPECT_TRUE(camera.IsExist());
}

TEST_F(CameraAccessors, ClosedObjectReachesTheGlobalParametersOnly) {
  ASSERT_EQ(static_cast<uint32_t>(kSimulatorCount), CountDevices());
  kvAPIplus_Camera camera;
  // The object holds no handle, so the set goes to the global parameters and changes the device
  // list at once. The count is put back before anything else is tested, because the other tests
  // open cameras by indices up to 2.
  camera.SetCameraSimulatorsCount(2);
  EXPECT_EQ(2u, CountDevices());
  camera.SetCameraSimulatorsCount(kSimulatorCount);
  EXPECT_EQ(static_cast<uint32_t>(kSimulatorCount), CountDevices());

  // Declared before the switches are touched, so that its destructor puts them back when the test
  // ends, also after a fatal failure.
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
    // The name in the list serves twice: as a label for failures and as the method that the
    // description must mention.
    const Thrown thrown = CatchFrom(call);
    ASSERT_TRUE(thrown.thrown) << name;
    EXPECT_EQ(KV_INVALID_HANDLE, thrown.code) << name;
    EXPECT_EQ(InvalidHandleText(name), thrown.description);
  }
}

// ---- every member ----

enum class Form { kGet, kSet, kIs, kEnable, kDisable, kBufferGet, kBufferSet, kCallbackSet };
// The enumerators of these three types are put together from the words in the generated member
// list, Type::k##TYPE for one, so renaming or removing one here breaks the table below.
enum class Type { kInt, kFloat, kInt64, kString, kData };
// The variant decides the trace and the handle rule. kTraced prints the member's name,
// kDoubledPrologue adds the value getter's name, kUntraced prints only the result line, and
// kUntracedGlobal does the same but also works without a handle.
enum class Variant { kTraced, kDoubledPrologue, kUntraced, kUntracedGlobal };

// The arguments a member is called with.
struct WalkArgs {
  // A member uses just the field that fits its signature. The defaults are enough where a call is
  // refused before its arguments matter.
  int32_t int_value = 0;
  float float_value = 0.0f;
  std::string text;
  kvAPIplus_ProgressCallback callback = nullptr;
  std::vector<char> buffer = std::vector<char>(kTextBufferSize);
};

// Overload resolution on the type of the member pointer picks the way to call. This one takes the
// members without parameters, whatever they return, and drops the result: getters, queries and
// switches. A member with a new kind of signature needs an overload here, or the table does not
// compile.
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
// Hands over the whole buffer with its true size, which is also the size the direct call in
// CameraApiAnswer uses.
void Invoke(kvAPIplus_Camera& c, void (kvAPIplus_Camera::*member)(char*, int32_t),
            WalkArgs& args) {
  (c.*member)(args.buffer.data(), static_cast<int32_t>(args.buffer.size()));
}
// The text is passed as a C string, so it ends at its first zero byte.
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
  // Null except for the doubled variant, where it is the name printed as the second prologue.
  const char* value_getter;
  // A plain function pointer is enough, because the lambda that fills it captures nothing.
  void (*call)(kvAPIplus_Camera&, WalkArgs&);
};

// Turns one row of the generated list into a Member. The words Get, Int and Traced become
// Form::kGet, Type::kInt and Variant::kTraced, the method name is used both as text and as member
// pointer, and the trailing comma separates the rows.
#define KV_WALK_MEMBER(FORM, TYPE, VARIANT, METHOD, PARAM, VALUE_GETTER)                   \
  Member{#METHOD,          PARAM,        Form::k##FORM, Type::k##TYPE, Variant::k##VARIANT, \
         VALUE_GETTER,                                                                      \
         [](kvAPIplus_Camera& c, WalkArgs& a) { Invoke(c, &kvAPIplus_Camera::METHOD, a); }},
const Member kMembers[] = {KVAPIPLUS_CAMERA_ACCESSOR_LIST(KV_WALK_MEMBER)};
#undef KV_WALK_MEMBER
// The tests calculate with the published count, so the table must have exactly as many rows.
static_assert(std::size(kMembers) == KVAPIPLUS_CAMERA_ACCESSOR_COUNT);

// Tells the members that a closed object refuses by itself from those that go on to the camera API
// with a null handle.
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
  // Handled ahead of the general rule: writing anything but the environment's count would change
  // the device list under the tests that follow.
  if (std::strcmp(m.param, "cam_simulators_count") == 0) {
    args.int_value = kSimulatorCount;
    return args;
  }
  if (m.form == Form::kSet && m.type == Type::kInt) {
    // A failed read may have touched the variable, so the value is set to 0 explicitly and the
    // same defined value goes to the direct call and to the member.
    if (kvGetParamInt(handle, m.param, &args.int_value) != KV_OK) args.int_value = 0;
  } else if (m.form == Form::kSet && m.type == Type::kFloat) {
    if (kvGetParamFloat(handle, m.param, &args.float_value) != KV_OK) args.float_value = 0.0f;
  } else if (m.form == Form::kBufferSet) {
    std::vector<char> text(kTextBufferSize);
    // The last byte is held back, so the cleared buffer ends the text in any case. On failure the
    // text stays empty.
    if (kvGetParamString(handle, m.param, text.data(), kTextBufferSize - 1) == KV_OK) {
      args.text = text.data();
    }
  }
  return args;
}

// The camera API's answer to the call the member makes, asked directly.
int32_t CameraApiAnswer(const Member& m, KVHANDLE handle, const WalkArgs& args) {
  // Mirrors what a member does for its form, with the same parameter name, size and type, so that
  // its code can be compared with the wrapper's. The value that was read is dropped, as only the
  // code counts here.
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
        // Reached by the 64-bit getters, the type left after int and float. They use the general
        // read, with size and type passed by address.
        int64_t value = 0;
        uint32_t size = sizeof(value);
        uint32_t type = kvTypeInteger64;
        return kvGetParam(handle, m.param, &value, &size, &type);
      }
    case Form::kSet:
      // Writes the very values the member writes afterwards, so the direct call does not change
      // what the member will be answered.
      return m.type == Type::kInt ? kvSetParamInt(handle, m.param, args.int_value)
                                  : kvSetParamFloat(handle, m.param, args.float_value);
    case Form::kEnable:
      return kvSetParamInt(handle, m.param, 1);
    case Form::kDisable:
      return kvSetParamInt(handle, m.param, 0);
    case Form::kBufferGet: {
      // A buffer of its own leaves the arguments untouched for the member's call, while the equal
      // size keeps both requests alike.
      std::vector<char> buffer(args.buffer.size());
      return kvGetParamString(handle, m.param, buffer.data(),
                              static_cast<uint32_t>(buffer.size()));
    }
    // The size is the length of the text without its terminator, as the setters pass it.
    case Form::kBufferSet:
      return kvSetParamString(handle, m.param, args.text.c_str(),
                              static_cast<uint32_t>(args.text.size()));
    case Form::kCallbackSet:
      // The function address itself travels as the value pointer, with the size of a pointer and
      // the string type.
      return kvSetParam(handle, m.param, reinterpret_cast<const void*>(args.callback),
                        sizeof(args.callback), kvTypeString);
    // The walk handles this form before it asks for an answer, since a query hides the code of its
    // read.
    case Form::kIs:
      break;
  }
  return KV_OK;
}

// The trace line a member prints on its way to the call (tracing on).
std::string TraceLineOf(const Member& m, const WalkArgs& args, bool has_handle) {
  // Untraced members print no name at all, so what remains of their output is the result line that
  // the caller appends.
  if (!IsTraced(m)) return "";
  std::string line = "vAPIp:" + std::string(m.method);
  // Only integer setters show their argument. A set of 512 gives "vAPIp:SetWidth(512) ... ", while
  // a float setter shows its name alone.
  if (m.form == Form::kSet && m.type == Type::kInt) {
    line += "(" + std::to_string(args.int_value) + ")";
  }
  line += " ... ";
  // The second name appears only once the handle check has passed: with a handle
  // "vAPIp:GetHeight_Maximum ... vAPIp:GetHeight ... ", without one just the first half.
  if (has_handle && m.value_getter != nullptr) {
    line += "vAPIp:" + std::string(m.value_getter) + " ... ";
  }
  return line;
}

// Calls every member once on the camera (its handle as it holds it), with
// tracing on, and checks what it threw and printed against the camera API's
// own answer. Answers the number of members that reached the camera API.
int WalkEveryMember(kvAPIplus_Camera& camera,
                    const std::function<bool(const Member&)>& walked = nullptr) {
  // On a closed object this is null, and the direct calls below then address the global
  // parameters, just as the global members do.
  const KVHANDLE handle = camera.GetHandle();
  const bool open = handle != nullptr;
  camera.SetTraceEnabled(true);
  int reached = 0;
  for (const Member& m : kMembers) {
    // An empty filter walks the whole table. Members filtered out are not counted as reached.
    if (walked && !walked(m)) continue;
    // Adds the method name to any failure inside the loop, which would otherwise be hard to trace
    // to one of more than a thousand rows.
    SCOPED_TRACE(m.method);
    WalkArgs args = ArgsFor(m, handle);
    Thrown thrown;
    // The handle check refuses these before the camera API is asked, so the expected code and text
    // are fixed and no direct answer is needed. They do not count as reached.
    if (!open && NeedsHandle(m)) {
      const std::string printed = StdoutOf([&] { m.call(camera, args); }, &thrown);
      EXPECT_EQ(TraceLineOf(m, args, false) + "res: 1\n", printed);
      EXPECT_TRUE(thrown.thrown);
      EXPECT_EQ(KV_INVALID_HANDLE, thrown.code);
      EXPECT_EQ(InvalidHandleText(m.method), thrown.description);
      continue;
    }
    ++reached;
    // A query neither throws nor prints a result line once it gets past the handle check, even if
    // the read fails. Its output is the prologue alone, or nothing when untraced.
    if (m.form == Form::kIs) {
      const std::string printed = StdoutOf([&] { m.call(camera, args); }, &thrown);
      EXPECT_FALSE(thrown.thrown) << thrown.code << " " << thrown.description;
      EXPECT_EQ(TraceLineOf(m, args, true), printed);
      continue;
    }
    // The direct call comes first and its code becomes the expectation. For a setter this means
    // that the value just read from the camera is written twice.
    const int32_t answer = CameraApiAnswer(m, handle, args);
    const std::string printed = StdoutOf([&] { m.call(camera, args); }, &thrown);
    EXPECT_EQ(TraceLineOf(m, args, true) + "res: " + std::to_string(answer) + "\n", printed);
    // An exception must come exactly when the camera API refused, so a swallowed failure and a
    // needless throw are both caught.
    EXPECT_EQ(answer != KV_OK, thrown.thrown);
    if (thrown.thrown) {
      EXPECT_EQ(answer, thrown.code);
      EXPECT_EQ(TextOf(answer, m.method), thrown.description);
    }
  }
  camera.SetTraceEnabled(false);
  return reached;
}

TEST_F(CameraAccessors, MemberListCoversEveryFormAndVariant) {
  // The lengths match the eight forms and four variants. The enumerators serve as indices, so a
  // new enumerator needs a larger array.
  int forms[8] = {};
  int variants[4] = {};
  for (const Member& m : kMembers) {
    ++forms[static_cast<int>(m.form)];
    ++variants[static_cast<int>(m.variant)];
    // The check works in both directions: a doubled row must name its value getter, and no other
    // row may.
    EXPECT_EQ(m.variant == Variant::kDoubledPrologue, m.value_getter != nullptr) << m.method;
  }
  for (int count : forms) EXPECT_GT(count, 0);
  for (int count : variants) EXPECT_GT(count, 0);
  // The literal pins the size of the generated list, so members cannot appear or vanish unnoticed
  // when the list is generated again.
  EXPECT_EQ(1137, KVAPIPLUS_CAMERA_ACCESSOR_COUNT);
  int global = 0;
  for (const Member& m : kMembers) global += m.variant == Variant::kUntracedGlobal ? 1 : 0;
  // Four rows of five, five rows of three and two more make 20 + 15 + 2 = 37 members that work
  // without a handle, which leaves 1137 - 37 = 1100 that need one.
  EXPECT_EQ(kGlobalMembers, global);
}

TEST_F(CameraAccessors, EveryMemberOnAClosedObject) {
  ASSERT_FALSE(LeaksNow()) << "leaks before the test";
  {
    // The inner scope ends the camera and restores the globals before the device count and the
    // leaks are checked. The saving object is declared first and so is destroyed last, after the
    // camera.
    SavedGlobals saved;
    kvAPIplus_Camera camera;
    // On a closed object only the 37 global members reach the camera API; the others are checked
    // for their refusal.
    EXPECT_EQ(kGlobalMembers, WalkEveryMember(camera));
    EXPECT_EQ(nullptr, camera.GetHandle());
  }
  EXPECT_EQ(static_cast<uint32_t>(kSimulatorCount), CountDevices());
  EXPECT_FALSE(LeaksNow());
}

// The members whose camera API answer takes seconds of real time on the
// simulated camera: the bandwidth getter measures the frame stream, and a
// refused flash-file access key is answered only after the penalty delay.
// Each has a test of its own.
bool TakesSeconds(const Member& m) {
  // Matches by method name. Should one of the two be renamed, it would slip into the long walk;
  // the count of 2 in the next test notices that.
  return std::strcmp(m.method, "GetBandwidthAvailable") == 0 ||
         std::strcmp(m.method, "SetFFSAccessKey") == 0;
}

TEST_F(CameraAccessors, EveryMemberOnAnOpenCamera) {
  ASSERT_FALSE(LeaksNow()) << "leaks before the test";
  {
    SavedGlobals saved;
    kvAPIplus_Camera camera;
    // The last simulated camera: with three of them this is index 2, serial "00000003".
    camera.OpenByID(kSimulatorCount - 1);
    const int slow = static_cast<int>(std::count_if(std::begin(kMembers), std::end(kMembers),
                                                    [](const Member& m) { return TakesSeconds(m); }));
    EXPECT_EQ(2, slow) << "the bandwidth getter and the access key setter";
    // 1137 members less the two slow ones, so 1135 have to reach the camera.
    EXPECT_EQ(KVAPIPLUS_CAMERA_ACCESSOR_COUNT - slow,
              WalkEveryMember(camera, [](const Member& m) { return !TakesSeconds(m); }));
    // Closed explicitly while the saved globals still exist, so the leak check after the scope
    // sees neither a camera nor its buffers.
    camera.Close();
  }
  EXPECT_FALSE(LeaksNow());
}

TEST_F(CameraAccessors, BandwidthGetterOnAnOpenCamera) {
  SavedGlobals saved;
  kvAPIplus_Camera camera;
  camera.OpenByID(kSimulatorCount - 1);
  // The simulated camera delivers a frame per exposure time: at 10 ms the
  // measurement gets its frames and ends after its one second, instead of
  // waiting out its time limit at the default one frame a second.
  ASSERT_EQ(KV_OK, kvSetParamFloat(camera.GetHandle(), "exposure", 10000.0f));
  // The filter leaves one member, hence the 1. The walk asks the camera API directly and then
  // through the member, so the measurement runs twice.
  EXPECT_EQ(1, WalkEveryMember(camera, [](const Member& m) {
              return std::strcmp(m.method, "GetBandwidthAvailable") == 0;
            }));
  camera.Close();
}

// A refused key costs the penalty delay per call, so the member is called
// once and compared with the code the camera API gives a refused key.
TEST_F(CameraAccessors, AccessKeySetterOnAnOpenCamera) {
  kvAPIplus_Camera camera;
  camera.OpenByID(kSimulatorCount - 1);
  // Starts at -1 and is replaced by the key the camera holds now. Writing that key back is the
  // refused case this test needs.
  int32_t key = -1;
  ASSERT_EQ(KV_OK, kvGetParamInt(camera.GetHandle(), "ffs_access_key", &key));
  camera.SetTraceEnabled(true);
  Thrown thrown;
  // The integer setter prints its argument, so the expected line is built from the key that was
  // read and not from a fixed number.
  const std::string printed = StdoutOf([&] { camera.SetFFSAccessKey(key); }, &thrown);
  ASSERT_TRUE(thrown.thrown) << "key " << key << " opens no access level";
  // The camera API answers a refused key as not supported.
  EXPECT_EQ(KV_NOT_SUPPORTED, thrown.code);
  EXPECT_EQ("vAPIp:SetFFSAccessKey(" + std::to_string(key) + ") ... res: " +
                std::to_string(KV_NOT_SUPPORTED) + "\n",
            printed);
  EXPECT_EQ(TextOf(KV_NOT_SUPPORTED, "SetFFSAccessKey"), thrown.description);
  camera.SetTraceEnabled(false);
  camera.Close();
}

// ---- values of an open simulated camera ----

// What a value or range getter answered, whatever its type.
struct ReadValue {
  Type type;
  int64_t integer = 0;
  float real = 0.0f;
  // Compares the type and both numbers. Only the field that fits the type is filled and the other
  // stays at zero, so two reads are equal when type and value agree.
  bool operator==(const ReadValue&) const = default;
};

// Calls a member when it is a value or range getter.
template <auto member>
std::optional<ReadValue> ReadThrough(kvAPIplus_Camera& camera) {
  using M = decltype(member);
  // The branches are chosen at compile time, because a call without arguments would not compile
  // for setters and buffer getters. Queries return bool and switches return nothing, so like the
  // setters they end in the last branch and give no value.
  if constexpr (std::is_same_v<M, int32_t (kvAPIplus_Camera::*)()>) {
    return ReadValue{Type::kInt, (camera.*member)(), 0.0f};
  } else if constexpr (std::is_same_v<M, int64_t (kvAPIplus_Camera::*)()>) {
    return ReadValue{Type::kInt64, (camera.*member)(), 0.0f};
  } else if constexpr (std::is_same_v<M, float (kvAPIplus_Camera::*)()>) {
    return ReadValue{Type::kFloat, 0, (camera.*member)()};
  } else {
    return std::nullopt;
  }
}

struct Reader {
  const char* method;
  const char* param;
  // One function is instantiated per member, all with this same type, so getters of different
  // return types fit into one table.
  std::optional<ReadValue> (*read)(kvAPIplus_Camera&);
};
// Uses only the method and the parameter of a row. The value type need not be passed on, as
// ReadThrough takes it from the member's signature.
#define KV_READ_MEMBER(FORM, TYPE, VARIANT, METHOD, PARAM, VALUE_GETTER) \
  Reader{#METHOD, PARAM, &ReadThrough<&kvAPIplus_Camera::METHOD>},
const Reader kReaders[] = {KVAPIPLUS_CAMERA_ACCESSOR_LIST(KV_READ_MEMBER)};
#undef KV_READ_MEMBER

// The camera API's own answer to a read of the parameter with the type.
std::optional<ReadValue> ReadDirectly(KVHANDLE handle, const char* param, Type type) {
  ReadValue value{type};
  int32_t code = KV_OK;
  if (type == Type::kInt) {
    // A 32-bit read must not write straight into the 64-bit field, where it would fill only half
    // of it. It goes through a variable of its own and is widened.
    int32_t number = 0;
    code = kvGetParamInt(handle, param, &number);
    value.integer = number;
  } else if (type == Type::kFloat) {
    code = kvGetParamFloat(handle, param, &value.real);
  } else {
    uint32_t size = sizeof(value.integer);
    uint32_t kind = kvTypeInteger64;
    code = kvGetParam(handle, param, &value.integer, &size, &kind);
  }
  // A refused read gives no value at all, so it cannot be mistaken for a parameter whose value is
  // 0.
  if (code != KV_OK) return std::nullopt;
  return value;
}

TEST_F(CameraAccessors, ExposureAndSizeOfAnOpenSimulatedCamera) {
  kvAPIplus_Camera camera;
  camera.OpenByID(1);
  // The expected start values are those of an untouched simulated camera, so tests that change the
  // settings of this one have to put them back.
  EXPECT_EQ(1000000.0f, camera.GetExposureTime());
  camera.SetExposureTime(20000.0f);
  EXPECT_EQ(20000.0f, camera.GetExposureTime());
  float exposure = 0.0f;
  // Read past the wrapper, to show that the setter changed the camera and not merely something the
  // object remembers.
  ASSERT_EQ(KV_OK, kvGetParamFloat(camera.GetHandle(), "exposure", &exposure));
  EXPECT_EQ(20000.0f, exposure);
  // Puts the original exposure back, since the simulated camera goes on existing after this object
  // closes it.
  camera.SetExposureTime(1000000.0f);

  EXPECT_EQ(1024, camera.GetWidth());
  EXPECT_EQ(512, camera.GetHeight());
  camera.Close();
}

TEST_F(CameraAccessors, RangeGettersAnswerWhatTheCameraApiReads) {
  kvAPIplus_Camera camera;
  camera.OpenByID(1);
  const KVHANDLE handle = camera.GetHandle();
  // Collects the parameters that were really read. Without it the loop could pass even if all
  // range getters were refused.
  std::vector<std::string> read;
  for (const Reader& r : kReaders) {
    // Range parameters carry a suffix after a colon, as in "width:max" or "gain:inc"; names
    // without a colon are plain values and are skipped.
    if (std::strchr(r.param, ':') == nullptr) continue;
    SCOPED_TRACE(r.method);
    std::optional<ReadValue> through;
    const Thrown thrown = CatchFrom([&] { through = r.read(camera); });
    // A range member that neither threw nor gave a value would have a signature ReadThrough does
    // not know.
    ASSERT_TRUE(thrown.thrown || through.has_value()) << "a range getter reads a value";
    if (thrown.thrown) continue;  // the walk compares the codes
    // The direct read uses the type the getter returned, so a getter with the wrong type would
    // show up as a different answer.
    const std::optional<ReadValue> direct = ReadDirectly(handle, r.param, through->type);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, *through);
    read.push_back(r.param);
  }
  // The size and exposure ranges are among them.
  for (const char* param : {"width:max", "width:min", "width:inc", "height:max", "height:min",
                            "offsetX:min", "offsetX:max", "offsetY:max", "exposure:max",
                            "exposure:min", "exposure:inc", "gain:max"}) {
    EXPECT_NE(read.end(), std::find(read.begin(), read.end(), param)) << param;
  }
  int32_t width_max = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(handle, "width:max", &width_max));
  EXPECT_EQ(width_max, camera.GetWidth_Maximum());
  EXPECT_EQ(1024, width_max);
  camera.Close();
}

// ---- the calls as the camera API sees them ----

struct RecordedCall {
  bool set = false;
  KVHANDLE handle = nullptr;
  std::string name;
  // Good for comparing addresses only. It may point to a local variable of the member that made
  // the call, which is gone when the test looks at it; the passed value itself is kept in bytes.
  const void* value = nullptr;
  uint32_t size = 0;
  uint32_t type = 0;
  std::vector<uint8_t> bytes;  // what a set passed
};

struct Recorder {
  std::vector<RecordedCall> calls;
  // Returned by both the get and the set function, so a test can make the next calls fail by
  // changing this one field.
  int32_t answer = KV_OK;
  int32_t int_value = 0;
  float float_value = 0.0f;
  int64_t int64_value = 0;
  std::string text;  // a text read gets it with its terminator, cut to the size
  bool stores = true;  // false: reads answer without writing a value
};
// Global because the entry table holds plain function pointers, which have no object to keep their
// state in. The fixture resets it before each test.
Recorder g_recorder;

int32_t RecordGet(KVHANDLE handle, const char* name, void* value, uint32_t* size,
                  uint32_t* type) {
  // Recorded before anything is written, so size and type are kept as the member passed them.
  g_recorder.calls.push_back({false, handle, name, value, *size, *type, {}});
  if (!g_recorder.stores) {
    // nothing written
  } else if (*type == kvTypeInteger && *size == sizeof(int32_t)) {
    std::memcpy(value, &g_recorder.int_value, sizeof(int32_t));
  } else if (*type == kvTypeFloat && *size == sizeof(float)) {
    std::memcpy(value, &g_recorder.float_value, sizeof(float));
  } else if (*type == kvTypeInteger64 && *size == sizeof(int64_t)) {
    std::memcpy(value, &g_recorder.int64_value, sizeof(int64_t));
  } else if (*type == kvTypeString && value != nullptr) {
    // The text is cut to the buffer like a raw copy: "00000001" takes 9 bytes with its terminator,
    // so a size of 8 gets the eight digits and no zero. That is the case the terminator check is
    // tested with.
    const size_t length = std::min<size_t>(g_recorder.text.size() + 1, *size);
    std::memcpy(value, g_recorder.text.c_str(), length);
  }
  // The value has been written regardless of this code, so a test can also see what a member does
  // with data that comes along with a failure.
  return g_recorder.answer;
}

int32_t RecordSet(KVHANDLE handle, const char* name, const void* value, uint32_t size,
                  uint32_t type) {
  RecordedCall call{true, handle, name, value, size, type, {}};
  // The bytes are copied while the caller's variable still exists. Values of string type are left
  // out, because the progress function is passed under that type and its address does not point to
  // data.
  if (value != nullptr && type != kvTypeString) {
    call.bytes.assign(static_cast<const uint8_t*>(value),
                      static_cast<const uint8_t*>(value) + size);
  }
  g_recorder.calls.push_back(call);
  return g_recorder.answer;
}

// Any non-null value will do, as the recording functions only note it and do not look behind it.
// It must not reach the real camera API.
KVHANDLE const kFakeHandle = reinterpret_cast<KVHANDLE>(0x5A5A50);

class RecordedCalls : public ::testing::Test {
 protected:
  // The record is cleared before the table is installed, so nothing from an earlier test is left.
  // The table that was in place is kept for TearDown.
  void SetUp() override {
    g_recorder = Recorder();
    previous_ = KvApiSetEntryTable(&table_);
  }
  // The handle is taken away before the fixture's members are destroyed. Otherwise the destructor
  // of the camera object would try to close a handle that no camera stands behind.
  void TearDown() override {
    KvApiSetEntryTable(previous_);
    opened_.SetHandle(nullptr);  // never closed through the camera API
  }
  // A camera object holding a handle that only the recording table sees.
  kvAPIplus_Camera& Opened() {
    opened_.SetHandle(kFakeHandle);
    return opened_;
  }

  // A member of the fixture, so it outlives its installation, which ends in TearDown. Only the get
  // and the set entries are filled in.
  const KvApiEntryTable table_ = {RecordGet, RecordSet, nullptr, nullptr};
  const KvApiEntryTable* previous_ = nullptr;
  kvAPIplus_Camera opened_;
};

int32_t IntOf(const RecordedCall& call) {
  int32_t value = 0;
  // A value that is not four bytes long gives 0. Copying the bytes avoids reading them through a
  // pointer that may not be aligned for an int32_t.
  if (call.bytes.size() == sizeof(value)) std::memcpy(&value, call.bytes.data(), sizeof(value));
  return value;
}

TEST_F(RecordedCalls, EachFormAndVariantPassesTheExactNameSizeAndType) {
  kvAPIplus_Camera& camera = Opened();
  char buffer[128] = {};
  const char* const file_name = "FwOperationLog.zip";
  const char* const empty = "";
  // The zero byte in the middle shows how far a data setter reads: the size handed on is 2,
  // although the literal holds more.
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
  // Text getters hand on the buffer size given, text setters the length without the terminator,
  // which is 18 for "FwOperationLog.zip" and 8 for "GainCode". Numbers go out with 4 bytes, or 8
  // for the 64-bit type. Switches become an integer set of 1 or 0 on the same parameter.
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
      // Exposure, geometry, colour and trigger.
      {"float value getter", [&] { camera.GetExposureTime(); }, false, "exposure", 4,
       kvTypeFloat, nullptr, 0},
      {"float increment getter", [&] { camera.GetExposureTime_Increment(); }, false,
       "exposure:inc", 4, kvTypeFloat, nullptr, 0},
      {"doubled minimum getter", [&] { camera.GetOffsetX_Minimum(); }, false, "offsetX:min", 4,
       kvTypeInteger, nullptr, 0},
      {"doubled maximum getter", [&] { camera.GetHeight_Maximum(); }, false, "height:max", 4,
       kvTypeInteger, nullptr, 0},
      {"matrix element", [&] { camera.GetColorCorrectionMatrix12(); }, false, "ccMTX12", 4,
       kvTypeFloat, nullptr, 0},
      {"matrix element setter", [&] { camera.SetColorCorrectionMatrix33(0.5f); }, true,
       "ccMTX33", 4, kvTypeFloat, nullptr, 0},
      {"temperature minimum", [&] { camera.GetTemperatureSensor_Minimum(); }, false,
       "chip_temp:min", 4, kvTypeFloat, nullptr, 0},
      {"colour filter array", [&] { camera.GetSensorColorFilterArray(); }, false, "cfa", 4,
       kvTypeInteger, nullptr, 0},
      {"cooling increment", [&] { camera.GetCooling_Increment(); }, false, "cooling:inc", 4,
       kvTypeInteger, nullptr, 0},
      {"64-bit timestamp", [&] { camera.GetTimestamp(); }, false, "timestamp", 8,
       kvTypeInteger64, nullptr, 0},
      {"64-bit timestamp range", [&] { camera.GetTimestamp_Minimum(); }, false,
       "timestamp:min", 8, kvTypeInteger64, nullptr, 0},
      {"selector setter", [&] { camera.SetExposureTimeSelector(2); }, true,
       "exposure_time_selector", 4, kvTypeInteger, nullptr, 2},
      {"manual white balance", [&] { camera.SetWhiteBalanceManualNow(1); }, true, "manual_wb",
       4, kvTypeInteger, nullptr, 1},
      {"matrix default", [&] { camera.SetColorCorrectionMatrixDefault(1); }, true, "defccMTX",
       4, kvTypeInteger, nullptr, 1},
      {"software trigger", [&] { camera.SetTriggerSoftware(1); }, true, "trigger_software", 4,
       kvTypeInteger, nullptr, 1},
      {"defect correction on", [&] { camera.EnableSensorDefectsCorrection(); }, true, "bpc", 4,
       kvTypeInteger, nullptr, 1},
      {"defect correction off", [&] { camera.DisableSensorDefectsCorrection(); }, true, "bpc",
       4, kvTypeInteger, nullptr, 0},
      {"matrix normalisation on", [&] { camera.EnableColorCorrectionMatrixNorm(); }, true,
       "ccMTXnorm", 4, kvTypeInteger, nullptr, 1},
      {"matrix normalisation off", [&] { camera.DisableColorCorrectionMatrixNorm(); }, true,
       "ccMTXnorm", 4, kvTypeInteger, nullptr, 0},
      {"cooled query", [&] { camera.IsCooled(); }, false, "iscooled", 4, kvTypeInteger, nullptr,
       0},
      {"defect list of 100 bytes", [&] { camera.GetSensDefectsCorrListContent(buffer, 100); },
       false, "sens_defects_corr_list_content", 100, kvTypeString, buffer, 0},
      {"empty dark-field file name", [&] { camera.SetFFCDarkFieldFileName(empty); }, true,
       "ffc_dark_field_file_name", 0, kvTypeString, empty, 0},
      {"flat-field file name", [&] { camera.SetFFCFlatFieldFileName(file_name); }, true,
       "ffc_flat_field_file_name", 18, kvTypeString, file_name, 0},
      {"empty input profile", [&] { camera.SetColorManagementInputProfile(empty); }, true,
       "input_cms_profile", 0, kvTypeString, empty, 0},
      {"output profile", [&] { camera.GetColorManagementOutputProfile(buffer, 64); }, false,
       "output_cms_profile", 64, kvTypeString, buffer, 0},
  };
  for (const Case& c : cases) {
    g_recorder.calls.clear();
    const Thrown thrown = CatchFrom(c.call);
    EXPECT_FALSE(thrown.thrown) << c.what << ": " << thrown.description;
    // Exactly one call per member, also for the doubled getters: the second name in their trace
    // does not stand for a second read.
    ASSERT_EQ(1u, g_recorder.calls.size()) << c.what;
    const RecordedCall& call = g_recorder.calls[0];
    EXPECT_EQ(c.set, call.set) << c.what;
    // Holds for the global members too. They fall back to the null handle only when the object has
    // none; with a handle they pass it on.
    EXPECT_EQ(kFakeHandle, call.handle) << c.what;
    EXPECT_EQ(c.name, call.name) << c.what;
    EXPECT_EQ(c.size, call.size) << c.what;
    EXPECT_EQ(c.type, call.type) << c.what;
    // For texts the very pointer must arrive, which rules out a copy made on the way. An empty
    // text also arrives as its own pointer with size 0, not as null.
    if (c.value != nullptr) {
      EXPECT_EQ(c.value, call.value) << c.what;
    }
    if (c.set && c.type == kvTypeInteger) {
      EXPECT_EQ(c.int_value, IntOf(call)) << c.what;
    }
  }
  // The camera's own golden switch uses its handle; the global form never.
  g_recorder.calls.clear();
  // The recording table is still installed, so the call of the separate global object lands in the
  // same record.
  kvAPIplus_Global().EnableCamEnumGoldenEnabled();
  ASSERT_EQ(1u, g_recorder.calls.size());
  EXPECT_EQ(nullptr, g_recorder.calls[0].handle);
  EXPECT_EQ("cam_enum_golden_enabled", g_recorder.calls[0].name);

  float rate = 0.0f;
  g_recorder.calls.clear();
  // The table above checks values of integer sets only, so the bytes of a float set are looked at
  // here.
  camera.SetFrameRate(12.5f);
  std::memcpy(&rate, g_recorder.calls.at(0).bytes.data(), sizeof(rate));
  EXPECT_EQ(12.5f, rate);
}

TEST_F(RecordedCalls, GettersReturnWhatTheCameraApiStored) {
  kvAPIplus_Camera& camera = Opened();
  // The upper and lower halves differ, so a value cut to 32 bits on its way would not compare
  // equal.
  g_recorder.int64_value = 0x7123456789ABCDEFLL;
  EXPECT_EQ(0x7123456789ABCDEFLL, camera.GetFreeFFSSize());
  EXPECT_EQ(0x7123456789ABCDEFLL, camera.GetUsedFFSSize_Maximum());
  g_recorder.int_value = -42;
  EXPECT_EQ(-42, camera.GetHDRTimeSlope1_Maximum());
  // The stored value is still -42: a switch counts as on for a value other than 0, not just for 1.
  EXPECT_TRUE(camera.IsHDR());
  g_recorder.float_value = 0.25f;
  EXPECT_EQ(0.25f, camera.GetDualADCGainRatio());
  EXPECT_EQ(0.25f, camera.GetColorCorrectionMatrix30_Increment());
  g_recorder.int64_value = -0x0123456789ABCDEFLL;
  EXPECT_EQ(-0x0123456789ABCDEFLL, camera.GetTimestamp());
  EXPECT_EQ(-0x0123456789ABCDEFLL, camera.GetTimestamp_Increment());
  // A read that reports success without storing a value answers 0.
  g_recorder.stores = false;
  EXPECT_EQ(0, camera.GetTimestamp());
  EXPECT_EQ(0, camera.GetWidth_Maximum());
  EXPECT_EQ(0.0f, camera.GetGain());
  g_recorder.stores = true;
  // A refused read answers false and throws nothing, also untraced.
  g_recorder.answer = KV_NOT_SUPPORTED_PARAM;
  g_recorder.int_value = 0;
  EXPECT_FALSE(camera.IsExist());
  EXPECT_FALSE(camera.IsCameraSensorInitDisabled());
  EXPECT_FALSE(camera.IsGenTLStreamEn());
  g_recorder.stores = false;
  EXPECT_FALSE(camera.IsCooled());
  EXPECT_FALSE(camera.IsFlatFieldCorrection());
}

TEST_F(RecordedCalls, GlobalMembersOfAClosedObjectPassTheNullHandle) {
  // Each of these five kinds of member makes one call. The order matters, because the checks below
  // pick calls by index: 0 is the debug level and 3 the thread minimum.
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
    // Left at the defaults, null callback and empty text included: the refusal comes before the
    // arguments are used.
    WalkArgs args;
    const Thrown thrown = CatchFrom([&] { m.call(closed, args); });
    EXPECT_EQ(KV_INVALID_HANDLE, thrown.code) << m.method;
    ++refused;
  }
  // Ties the loop to the published numbers, 1137 - 37 = 1100, so it cannot pass by skipping rows.
  EXPECT_EQ(KVAPIPLUS_CAMERA_ACCESSOR_COUNT - kGlobalMembers, refused);
  // The message reads the first recorded call with at(0), which would throw on an empty record.
  // gtest evaluates the streamed text only when the expectation fails, and then there is at least
  // one call.
  EXPECT_TRUE(g_recorder.calls.empty()) << g_recorder.calls.size() << " calls, the first "
                                        << g_recorder.calls.at(0).name;
}

// The file names and the defect list of the sensor corrections are camera
// parameters: without a handle they are refused before any call, whether or
// not tracing is on.
TEST_F(RecordedCalls, UntracedFileNamesOfAClosedObjectThrow1WithoutCallingTheApi) {
  kvAPIplus_Camera closed;
  char buffer[16] = {};
  struct Case {
    const char* method;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"GetSensDefectsCorrListContent",
       [&] { closed.GetSensDefectsCorrListContent(buffer, sizeof(buffer)); }},
      {"SetSensDefectsCorrListContent", [&] { closed.SetSensDefectsCorrListContent("1 2"); }},
      {"GetFFCFlatFieldFileName", [&] { closed.GetFFCFlatFieldFileName(buffer, sizeof(buffer)); }},
      {"SetFFCFlatFieldFileName", [&] { closed.SetFFCFlatFieldFileName("flat.tif"); }},
      {"GetFFCDarkFieldFileName", [&] { closed.GetFFCDarkFieldFileName(buffer, sizeof(buffer)); }},
      {"SetFFCDarkFieldFileName", [&] { closed.SetFFCDarkFieldFileName(""); }},
  };
  // Tracing changes only the output. The refusal, its code and its text must be the same in both
  // rounds.
  for (bool trace : {false, true}) {
    closed.SetTraceEnabled(trace);
    for (const Case& c : cases) {
      Thrown thrown;
      EXPECT_EQ(trace ? "res: 1\n" : "", StdoutOf(c.call, &thrown)) << c.method;
      ASSERT_TRUE(thrown.thrown) << c.method;
      EXPECT_EQ(KV_INVALID_HANDLE, thrown.code) << c.method;
      EXPECT_EQ(InvalidHandleText(c.method), thrown.description);
    }
  }
  EXPECT_TRUE(g_recorder.calls.empty()) << g_recorder.calls.size() << " calls";

  // With a handle they reach the camera API with it.
  kvAPIplus_Camera& camera = Opened();
  camera.SetFFCDarkFieldFileName("dark.tif");
  ASSERT_EQ(1u, g_recorder.calls.size());
  EXPECT_EQ(kFakeHandle, g_recorder.calls[0].handle);
}

// ---- trace texts ----

TEST_F(RecordedCalls, TraceTexts) {
  kvAPIplus_Camera& camera = Opened();
  // A second object without a handle, used for the cases marked as closed. Both trace, so the two
  // sets of lines differ only by the handle.
  kvAPIplus_Camera closed;
  camera.SetTraceEnabled(true);
  closed.SetTraceEnabled(true);
  char buffer[32] = {};
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* printed;
  };
  // The texts follow a few rules: integer setters add the value in brackets, doubled range getters
  // print two names, queries end without a result, and untraced members print the result line or,
  // for a query, nothing. A closed object stops after the first name with "res: 1".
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
      // Exposure, geometry, colour and trigger.
      {"selector setter with its value", [&] { camera.SetExposureTimeSelector(2); },
       "vAPIp:SetExposureTimeSelector(2) ... res: 0\n"},
      {"decimation selector with its value", [&] { camera.SetDecimationSelector(2); },
       "vAPIp:SetDecimationSelector(2) ... res: 0\n"},
      {"gain setter, the name alone", [&] { camera.SetGain(6.0f); }, "vAPIp:SetGain ... res: 0\n"},
      {"sharpness setter, the name alone", [&] { camera.SetSharpness(0.5f); },
       "vAPIp:SetSharpness ... res: 0\n"},
      {"height maximum, two names", [&] { camera.GetHeight_Maximum(); },
       "vAPIp:GetHeight_Maximum ... vAPIp:GetHeight ... res: 0\n"},
      {"vertical decimation maximum, two names", [&] { camera.GetDecimationVertical_Maximum(); },
       "vAPIp:GetDecimationVertical_Maximum ... vAPIp:GetDecimationVertical ... res: 0\n"},
      {"gain maximum, one name", [&] { camera.GetGain_Maximum(); },
       "vAPIp:GetGain_Maximum ... res: 0\n"},
      {"decimation selector maximum, one name", [&] { camera.GetDecimationSelector_Maximum(); },
       "vAPIp:GetDecimationSelector_Maximum ... res: 0\n"},
      {"value getter of a doubled row", [&] { camera.GetHeight(); },
       "vAPIp:GetHeight ... res: 0\n"},
      {"enable traces its own name", [&] { camera.EnableWhiteBalanceAuto(); },
       "vAPIp:EnableWhiteBalanceAuto ... res: 0\n"},
      {"disable traces its own name", [&] { camera.DisableColorManagementApply(); },
       "vAPIp:DisableColorManagementApply ... res: 0\n"},
      {"timestamp", [&] { camera.GetTimestamp(); }, "vAPIp:GetTimestamp ... res: 0\n"},
      {"traced profile", [&] { camera.SetColorManagementInputProfile("in.icc"); },
       "vAPIp:SetColorManagementInputProfile ... res: 0\n"},
      {"untraced file name", [&] { camera.SetFFCDarkFieldFileName("dark.tif"); }, "res: 0\n"},
      {"closed: height maximum", [&] { closed.GetHeight_Maximum(); },
       "vAPIp:GetHeight_Maximum ... res: 1\n"},
      {"closed: traced profile", [&] { closed.GetColorManagementOutputProfile(buffer, 8); },
       "vAPIp:GetColorManagementOutputProfile ... res: 1\n"},
      {"closed: untraced file name", [&] { closed.GetFFCFlatFieldFileName(buffer, 8); },
       "res: 1\n"},
      {"closed: cooled query", [&] { closed.IsCooled(); }, "vAPIp:IsCooled ... res: 1\n"},
  };
  for (const Case& c : cases) {
    // The closed cases throw as well. That is not examined here, as the test is about the printed
    // text.
    EXPECT_EQ(c.printed, StdoutOf(c.call)) << c.what;
  }
  // With a failing answer both names are still printed before the code 106, and the exception
  // names the range getter that was called, not the value getter from the second prologue.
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
  // Larger than the size given to the getter. The bytes behind it keep their '#', so a write past
  // the stated size would be seen.
  char buffer[12];
  std::memset(buffer, '#', sizeof(buffer));
  // Eight digits fill the eight bytes and leave no room for a zero. The getter overwrites the last
  // byte, so "00000001" becomes seven zeros and a terminator, and then throws, although the camera
  // API reported success.
  const Thrown thrown = CatchFrom([&] { camera.GetSerialNumber(buffer, 8); });
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL, thrown.code);
  EXPECT_EQ(TextOf(KV_BUFFER_SIZE_TOO_SMALL, "GetSerialNumber"), thrown.description);
  EXPECT_EQ(0, std::memcmp("0000000\0####", buffer, sizeof(buffer)));

  // Room for the terminator: the text as it is.
  std::memset(buffer, '#', sizeof(buffer));
  // One byte more is enough: eight digits and the terminator make 9, and the text is returned
  // whole without an exception.
  camera.GetSerialNumber(buffer, 9);
  EXPECT_STREQ("00000001", buffer);

  // Untraced and global text getters check the same way.
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL,
            CatchFrom([&] { camera.GetFFSFileName(buffer, 4); }).code);
  EXPECT_EQ(0, std::memcmp("000\0", buffer, 4));
  kvAPIplus_Camera closed;
  // This getter is a global one, so it works on a closed object and fails over the buffer size,
  // not over the missing handle.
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
  // Exactly as long as the part expected back. A terminator, or the check for one, would cost the
  // last byte or end in an exception.
  char buffer[6];
  camera.GetReadFileFFS(buffer, sizeof(buffer));
  EXPECT_EQ(0, std::memcmp("binary", buffer, sizeof(buffer)));
  // Writes "bin" over the same three letters. The whole buffer still reads "binary", so no zero
  // was put at the end of the three bytes.
  camera.GetWriteFileFFS(buffer, 3);
  EXPECT_EQ(0, std::memcmp("binary", buffer, sizeof(buffer))) << "three bytes, no terminator";
}

// ---- the progress function ----

TEST_F(RecordedCalls, ProgressFunctionIsPassedAsItsAddressWithThePointerSize) {
  kvAPIplus_Camera& camera = Opened();
  camera.SetApiProgressCallback(&WalkProgress);
  // Taking the function away passes a null value but still the size of a pointer, not 0.
  camera.SetApiProgressCallback(nullptr);
  ASSERT_EQ(2u, g_recorder.calls.size());
  EXPECT_EQ("api_progress_callback", g_recorder.calls[0].name);
  EXPECT_EQ(reinterpret_cast<const void*>(&WalkProgress), g_recorder.calls[0].value);
  EXPECT_EQ(sizeof(kvAPIplus_ProgressCallback), g_recorder.calls[0].size);
  EXPECT_EQ(kvTypeString, g_recorder.calls[0].type);
  EXPECT_EQ(nullptr, g_recorder.calls[1].value);
  EXPECT_EQ(sizeof(kvAPIplus_ProgressCallback), g_recorder.calls[1].size);
}

TEST_F(CameraAccessors, ProgressFunctionReachesTheCameraApiWithoutACamera) {
  // This test runs against the real camera API and not the recording table, so the function
  // pointer must arrive in the library's own global variable.
  kvAPIplus_Camera closed;
  closed.SetApiProgressCallback(&WalkProgress);
  EXPECT_EQ(reinterpret_cast<const void*>(&WalkProgress),
            reinterpret_cast<const void*>(api_progress_callback));
  // Also cleans up: no saved globals are used here, and the function would otherwise stay
  // registered for later tests.
  closed.SetApiProgressCallback(nullptr);
  EXPECT_EQ(nullptr, api_progress_callback);
}

}  // namespace
