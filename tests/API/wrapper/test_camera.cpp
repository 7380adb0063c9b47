// Camera object through the shared camera library with three generic
// simulated cameras: opening by each kind of identifier, re-opening, closing,
// parameters by name, acquisition and images, the failures with their codes
// and texts, the trace lines, and the building blocks of the generated
// parameter members.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/wrapper/kvAPIplus_Camera.h"
#include "API/wrapper/kvAPIplus_ErrorTexts.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "tests/API/wrapper/camera_fixture_support.h"
#include "tests/API/wrapper/wrapper_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using wrappertest::BorrowedCamera;
using wrappertest::CatchFrom;
using wrappertest::LeaksNow;
using wrappertest::StdoutOf;
using wrappertest::Thrown;

// The simulated cameras appear as indices 0 to 2 with the serial numbers "00000001" to "00000003".
// The tests below name these indices and serials literally and use index 9 as a camera that does
// not exist, so a change of this count has to be followed through them.
constexpr int32_t kSimulators = 3;
// The simulated cameras start with an exposure of 1000000, which is one frame a second, so 5000 ms
// leaves room for several frames before a fetch gives up.
constexpr int32_t kImageTimeoutMs = 5000;

// The null handle addresses the global parameters, so no camera has to be open. The code is handed
// back because SetUp must stop on a failure, while TearDown has nothing left to protect and
// ignores it.
int32_t SetSimulators(int32_t count) {
  return kvSetParam(nullptr, "cam_simulators_count", &count, sizeof(count), kvTypeInteger);
}

// Runs the process in a private folder (the simulated cameras keep their
// flash there) with three simulated cameras.
class SimulatorFolder : public ::testing::Environment {
 public:
  // The order matters: the old working directory is noted before it is left, and the process is
  // already inside the private folder when the simulators are created, because they keep their
  // flash files in the current directory. A fatal failure here makes gtest skip the tests of the
  // program.
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    folder_ = std::make_unique<kvtest::TempDir>("wrapper_camera");
    std::filesystem::current_path(folder_->path());
    ASSERT_EQ(KV_OK, SetSimulators(kSimulators));
  }
  // Undoes SetUp backwards. The simulators go first, while their folder still exists, and the
  // process leaves the folder before the object that stands for it is destroyed.
  void TearDown() override {
    SetSimulators(0);
    std::filesystem::current_path(saved_);
    folder_.reset();
  }

 private:
  std::filesystem::path saved_;
  // Held through a pointer so that the folder is made in SetUp, not during static initialisation,
  // and is released at a chosen moment in TearDown, after the working directory has been put back.
  std::unique_ptr<kvtest::TempDir> folder_;
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. gtest takes ownership of the environment object, which is why no delete matches the
// new.
const auto* const g_simulator_folder =
    ::testing::AddGlobalTestEnvironment(new SimulatorFolder());

// Needs an object that holds a handle, since the wrapper throws on a closed one. One byte less
// than the buffer is offered, so the last zero of the cleared array ends the text whatever the
// read writes.
std::string SerialOf(kvAPIplus_Camera& camera) {
  char text[64] = {};
  camera.GetKVAPIParamStr("device_sn", text, sizeof(text) - 1);
  return text;
}

// Reads from the device list by index, so the camera is not opened for it. A failed read is
// recorded as a test failure, but the function still returns what the buffer holds, because
// gtest's ASSERT macros cannot be used in a function that returns a value.
std::string DeviceListText(uint32_t index, const char* name) {
  char text[256] = {};
  EXPECT_EQ(KV_OK, kvGetDeviceInfoString(index, name, text, sizeof(text) - 1));
  return text;
}

// Opens skip the bandwidth measurement. The tests whose subject is not the
// open itself share the first simulated camera, opened once for the suite;
// each test hands it on as it found it (size, exposure, no acquisition).
class Camera : public ::testing::Test {
 protected:
  // The guard object lives on the heap because its effect must span the whole suite: it has to
  // exist before the first open, and gtest makes a new fixture object for each test.
  static void SetUpTestSuite() {
    quick_opens_ = new wrappertest::OpensWithoutBandwidthMeasurement();
  }
  // The shared handle is null when no test asked for it, hence the check. By now the last test's
  // TearDown has already restored the geometry, so no restore is attempted on the closed handle.
  static void TearDownTestSuite() {
    if (shared_ != nullptr) kvCloseDevice(shared_);
    shared_ = nullptr;
    delete saved_;
    saved_ = nullptr;
    delete quick_opens_;
    quick_opens_ = nullptr;
  }
  // Runs after each test of the suite, including those that open cameras of their own. Until some
  // test has called Shared() there is nothing saved and nothing to put back.
  void TearDown() override {
    if (saved_ != nullptr) saved_->Restore();
  }
  // The first simulated camera ("00000001"), opened on first use.
  static KVHANDLE Shared() {
    // The settings are captured right after the open, before a test can change them, so each later
    // Restore goes back to the state of a freshly opened camera. Later calls return the same
    // handle without opening again.
    if (shared_ == nullptr) {
      EXPECT_EQ(KV_OK, kvOpenDeviceBy(KV_OPEN_BY_SN, "00000001", &shared_));
      saved_ = new wrappertest::SavedGeometry(shared_);
    }
    return shared_;
  }

 private:
  static inline wrappertest::OpensWithoutBandwidthMeasurement* quick_opens_ = nullptr;
  // Static, because the fixture object is new for each test while the handle must survive from one
  // test to the next. The suite owns it: tests may borrow it but must not close it.
  static inline KVHANDLE shared_ = nullptr;
  static inline wrappertest::SavedGeometry* saved_ = nullptr;
};

// ---- opening and closing ----

TEST_F(Camera, OpensByEachIdentifier) {
  struct Case {
    const char* what;
    std::function<void(kvAPIplus_Camera&)> open;
    const char* param;     // a device text of the opened camera
    std::string expected;  // its value
  };
  // The simulated cameras share one path.
  const std::string instance_path = DeviceListText(0, "device_inst_path");
  const std::string location_path = DeviceListText(0, "device_loc_path");
  // Indices count from zero while serials and user names count from one: OpenByID(2) gives
  // "00000003", but "User_2" gives "00000002". The two opens by path or location are checked by
  // that text instead of the serial, because a path shared by several cameras does not tell which
  // one was opened.
  const std::vector<Case> cases = {
      {"OpenBySN", [](kvAPIplus_Camera& c) { c.OpenBySN("00000001"); }, "device_sn", "00000001"},
      {"OpenByUserID", [](kvAPIplus_Camera& c) { c.OpenByUserID("User_2"); }, "device_sn",
       "00000002"},
      {"OpenByID", [](kvAPIplus_Camera& c) { c.OpenByID(2); }, "device_sn", "00000003"},
      {"OpenFirst", [](kvAPIplus_Camera& c) { c.OpenFirst(); }, "device_sn", "00000001"},
      {"OpenByPath", [&](kvAPIplus_Camera& c) { c.OpenByPath(instance_path.c_str()); },
       "device_inst_path", instance_path},
      {"OpenByLocation",
       [&](kvAPIplus_Camera& c) { c.OpenByLocation(location_path.c_str()); }, "device_loc_path",
       location_path},
  };
  for (const Case& c : cases) {
    kvAPIplus_Camera camera;
    ASSERT_EQ(nullptr, camera.GetHandle());
    // The exception is turned into data so that a failure can name the case and show the code and
    // text. The assertion is fatal, since reading a parameter from an object that failed to open
    // would only throw again.
    const Thrown thrown = CatchFrom([&] { c.open(camera); });
    ASSERT_FALSE(thrown.thrown) << c.what << ": " << thrown.code << " " << thrown.description;
    EXPECT_NE(nullptr, camera.GetHandle()) << c.what;
    char text[256] = {};
    camera.GetKVAPIParamStr(c.param, text, sizeof(text) - 1);
    EXPECT_EQ(c.expected, text) << c.what;
    // Several cases open the same first camera, so the handle is given back before the next round,
    // and Close must leave the object with a null handle.
    camera.Close();
    EXPECT_EQ(nullptr, camera.GetHandle()) << c.what;
  }
}

TEST_F(Camera, ReadsAndWritesParametersByName) {
  // The object works on the suite's handle. That handle is closed once, in TearDownTestSuite, so
  // the borrowing object has to leave it open when it goes out of scope.
  BorrowedCamera<> camera(Shared());
  float exposure = 0.0f;
  camera.GetKVAPIParamFloat("exposure", &exposure);
  // Holds only if earlier tests handed the camera back with its original exposure. The float
  // comparisons here can be exact, because these whole numbers have an exact float representation.
  EXPECT_EQ(1000000.0f, exposure);
  camera.SetKVAPIParamFloat("exposure", 20000.0f);
  camera.GetKVAPIParamFloat("exposure", &exposure);
  EXPECT_EQ(20000.0f, exposure);
  EXPECT_EQ("00000001", SerialOf(camera));

  int32_t width = 0;
  camera.GetKVAPIParamInt("width", &width);
  EXPECT_EQ(1024, width);
  // The changed width and exposure are not reset here; the fixture's TearDown restores them for
  // the next test.
  camera.SetKVAPIParamInt("width", 512);
  camera.GetKVAPIParamInt("width", &width);
  EXPECT_EQ(512, width);

  // The generic pair passes value, size and type through.
  const float longer = 30000.0f;
  camera.SetKVAPIParam("exposure", &longer, sizeof(longer), kvTypeFloat);
  int32_t height = 0;
  // Size and type are passed by address: they go in as the room available and the type wanted, and
  // the size is checked again afterwards to still be the four bytes of an int32_t. The height of
  // 512 is the camera's own value, not the width set above.
  uint32_t size = sizeof(height);
  uint32_t type = kvTypeInteger;
  camera.GetKVAPIParam("height", &height, &size, &type);
  EXPECT_EQ(512, height);
  EXPECT_EQ(sizeof(height), size);
  camera.GetKVAPIParamFloat("exposure", &exposure);
  EXPECT_EQ(30000.0f, exposure);
}

TEST_F(Camera, OpeningAgainClosesTheHeldCamera) {
  // The leak checks further down say something about this test only if nothing was leaked before
  // it, so the starting point is asserted.
  ASSERT_FALSE(LeaksNow()) << "leaks before the test";
  kvAPIplus_Camera camera;
  camera.OpenBySN("00000001");
  camera.SetTraceEnabled(true);
  // The first open ran without tracing, so the captured text holds the second open alone. It
  // begins with the Close of the held camera and its result, which shows that the old camera is
  // given up before the new one is opened; a successful open then prints its name and two result
  // lines.
  const std::string printed = StdoutOf([&] { camera.OpenBySN("00000002"); });
  EXPECT_EQ("vAPIp:Close\nres: 0\nvAPIp:OpenBySN\nres: 0\nres: 0\n", printed);
  camera.SetTraceEnabled(false);
  EXPECT_EQ("00000002", SerialOf(camera));
  // The first camera was closed, not dropped: nothing of it is left over.
  EXPECT_FALSE(LeaksNow());
  // Opening the same index twice in a row covers the case where the camera to close and the camera
  // to open are the same device.
  camera.OpenByID(2);
  camera.OpenByID(2);
  EXPECT_EQ("00000003", SerialOf(camera));
  EXPECT_FALSE(LeaksNow());
}

TEST_F(Camera, DestructorClosesTheCamera) {
  ASSERT_FALSE(LeaksNow()) << "leaks before the test";
  // The object is created inside the captured function, so its destructor runs while the output is
  // still being collected. Tracing is switched on only after the open; the Close lines are
  // therefore the destructor's alone.
  const std::string printed = StdoutOf([] {
    kvAPIplus_Camera camera;
    camera.OpenByUserID("User_3");
    camera.SetTraceEnabled(true);
  });
  EXPECT_EQ("vAPIp:Close\nres: 0\n", printed);
  EXPECT_FALSE(LeaksNow());
}

TEST_F(Camera, HandleCanBeReadAndReplaced) {
  KVHANDLE handle = nullptr;
  // Opened directly through the camera API, so that this test, not a wrapper object, is
  // responsible for closing the handle in the end.
  ASSERT_EQ(KV_OK, kvOpenDeviceBy(KV_OPEN_BY_SN, "00000002", &handle));
  {
    kvAPIplus_Camera camera;
    // From here the object would close the handle in its destructor. It must be set back to null
    // before the scope ends, otherwise the direct close at the end would hit a handle that is
    // already closed.
    camera.SetHandle(handle);
    EXPECT_EQ(handle, camera.GetHandle());
    EXPECT_EQ("00000002", SerialOf(camera));
    // Handing the handle back: the object no longer closes it.
    camera.SetHandle(nullptr);
  }
  // The read succeeds only if the destructor left the camera open, which is the proof that
  // SetHandle(nullptr) gave up the ownership.
  int32_t width = 0;
  EXPECT_EQ(KV_OK, kvGetParamInt(handle, "width", &width));
  EXPECT_EQ(KV_OK, kvCloseDevice(handle));
}

TEST_F(Camera, CloseOnAClosedObjectOnlyTraces) {
  kvAPIplus_Camera camera;
  camera.SetTraceEnabled(true);
  Thrown thrown;
  // The method name is printed without a "res:" line after it, unlike the Close of an open camera,
  // which prints "res: 0". There is no result to report and nothing is thrown.
  EXPECT_EQ("vAPIp:Close\n", StdoutOf([&] { camera.Close(); }, &thrown));
  EXPECT_FALSE(thrown.thrown);
}

// ---- acquisition and images ----

TEST_F(Camera, AcquiresImagesIntoItsOwnImageOrTheCallers) {
  BorrowedCamera<> camera(Shared());
  EXPECT_EQ(kvAPIplus_Camera::kDefaultImageTimeoutMs, camera.GetNextImageTimeout());
  camera.SetNextImageTimeout(kImageTimeoutMs);
  EXPECT_EQ(kImageTimeoutMs, camera.GetNextImageTimeout());
  EXPECT_FALSE(camera.IsAcquisitionStarted());
  camera.StartAcquisition();
  EXPECT_TRUE(camera.IsAcquisitionStarted());

  // Without an argument the frame goes into the image that belongs to the camera object, so the
  // returned pointer is the address GetOwnImage gives and must not be deleted by the caller.
  kvAPIplus_Image* own = camera.GetNextImage();
  EXPECT_EQ(camera.GetOwnImage(), own);
  const KV_IMG* record = own->GetKvImg();
  EXPECT_EQ(312u, record->size);
  EXPECT_EQ(uint32_t{KV_MONO8}, record->frm);
  EXPECT_EQ(1024u, record->width);
  EXPECT_EQ(512u, record->height);
  ASSERT_NE(nullptr, record->image_data);
  // One byte per pixel in this format: 1024 * 512 = 524288 bytes.
  EXPECT_EQ(1024 * 512, own->GetBufferSize());

  // With an argument the frame goes into the caller's image and the same pointer comes back. The
  // image record is then the caller's, but the pixels are not: IsBufferOwned stays false.
  kvAPIplus_Image mine;
  EXPECT_EQ(&mine, camera.GetNextImage(&mine));
  EXPECT_EQ(1024u, mine.GetKvImg()->width);
  ASSERT_NE(nullptr, mine.GetKvImg()->image_data);
  EXPECT_FALSE(mine.IsBufferOwned());

  // A copy of a delivered image has its own buffer with the same pixels.
  kvAPIplus_Image copy;
  mine.CopyTo(&copy);
  EXPECT_TRUE(copy.IsBufferOwned());
  EXPECT_NE(mine.GetKvImg()->image_data, copy.GetKvImg()->image_data);
  // No further frame is fetched between the delivery and this comparison, so the delivered image
  // still refers to the pixels that were copied.
  EXPECT_EQ(0, std::memcmp(mine.GetKvImg()->image_data, copy.GetKvImg()->image_data,
                           static_cast<size_t>(copy.GetKvImg()->image_data_size)));

  // The camera is shared, so the acquisition must be stopped before the test ends; another test
  // expects to find it stopped.
  camera.StopAcquisition();
  EXPECT_FALSE(camera.IsAcquisitionStarted());
}

TEST_F(Camera, AnOwnedBufferThatTheCameraReplacesIsFreed) {
  BorrowedCamera<> camera(Shared());
  camera.SetNextImageTimeout(kImageTimeoutMs);
  // Starts at a value that is not the expected policy, so a read that writes nothing cannot pass.
  // The assertion is fatal because the test relies on the camera's buffer taking the place of the
  // image's own.
  int32_t policy = -1;
  camera.GetKVAPIParamInt("buffer_policy", &policy);
  ASSERT_EQ(KV_BP_UNSAFE, policy) << "the camera hands out its own buffers";

  // A small 32 by 32 image without pixel data is enough: CopyTo still gives the target a buffer of
  // its own, and that buffer is what the test is about.
  kvAPIplus_Image source;
  source.GetKvImg()->frm = KV_MONO8;
  source.GetKvImg()->width = 32;
  source.GetKvImg()->height = 32;
  kvAPIplus_Image target;
  source.CopyTo(&target);
  ASSERT_TRUE(target.IsBufferOwned());
  // Kept only to compare addresses. After the fetch the memory behind it has been freed, so it
  // must not be read.
  void* const copied = target.GetKvImg()->image_data;

  camera.StartAcquisition();
  // The target gives up its own buffer for the camera's. The new address and the false ownership
  // flag show the exchange, and the leak check shows that the old buffer was freed rather than
  // forgotten.
  camera.GetNextImage(&target);
  EXPECT_NE(copied, target.GetKvImg()->image_data);
  EXPECT_FALSE(target.IsBufferOwned());
  EXPECT_FALSE(LeaksNow());
  camera.StopAcquisition();
  // Destroying target must leave the camera's buffer to the camera.
}

// ---- failures ----

TEST_F(Camera, FailuresCarryTheCameraApiCodeAndTheMethodsText) {
  BorrowedCamera<> camera(Shared());
  camera.SetNextImageTimeout(100);
  KVHANDLE handle = camera.GetHandle();
  // A name this long does not fit into the description. The expected text is then the fixed
  // "(descr_too_long)" in place of the usual message, while the code stays that of the refused
  // parameter.
  const std::string long_name(5000, 'p');
  struct Case {
    const char* what;
    // Both calls of a case go to the same handle with the same arguments, so the code the wrapper
    // throws can be compared with a live answer as well as with the expected constant.
    std::function<int32_t()> c_call;       // the camera API's answer
    std::function<void()> wrapper_call;    // the same through the wrapper
    int32_t code;
    std::string description;
  };
  int32_t value = 0;
  float number = 0.0f;
  char text[32] = {};
  const std::vector<Case> cases = {
      {"unknown integer", [&] { return kvGetParamInt(handle, "no_such_parameter", &value); },
       [&] { camera.GetKVAPIParamInt("no_such_parameter", &value); }, KV_NOT_SUPPORTED_PARAM,
       "Parameter is not supported (kvAPIplus_Camera::GetKVAPIParamInt - no_such_parameter)"},
      {"unknown text",
       [&] { return kvGetParamString(handle, "no_such_parameter", text, sizeof(text)); },
       [&] { camera.GetKVAPIParamStr("no_such_parameter", text, sizeof(text)); },
       KV_NOT_SUPPORTED_PARAM,
       "Parameter is not supported (kvAPIplus_Camera::GetKVAPIParamStr - no_such_parameter)"},
      {"unknown float set", [&] { return kvSetParamFloat(handle, "no_such_parameter", 1.0f); },
       [&] { camera.SetKVAPIParamFloat("no_such_parameter", 1.0f); }, KV_NOT_SUPPORTED_PARAM,
       "Parameter is not supported (kvAPIplus_Camera::SetKVAPIParamFloat - no_such_parameter)"},
      {"unknown float get", [&] { return kvGetParamFloat(handle, "no_such_parameter", &number); },
       [&] { camera.GetKVAPIParamFloat("no_such_parameter", &number); }, KV_NOT_SUPPORTED_PARAM,
       "Parameter is not supported (kvAPIplus_Camera::GetKVAPIParamFloat - no_such_parameter)"},
      {"over-long name", [&] { return kvGetParamInt(handle, long_name.c_str(), &value); },
       [&] { camera.GetKVAPIParamInt(long_name.c_str(), &value); }, KV_NOT_SUPPORTED_PARAM,
       "(descr_too_long)"},
      {"image before the start",
       [&] {
         // The camera API wants the size of the record filled in before the call. The acquisition
         // has not been started, so the request is refused.
         KV_IMG record{};
         record.size = sizeof(record);
         return kvGetImage(handle, 100, &record);
       },
       [&] { camera.GetNextImage(); }, KV_ACQUISITION_STOPED,
       "Acquisition is stopped. It needs to be started to perform operation. "
       "(kvAPIplus_Camera::GetNextImage)"},
      {"open of a missing camera",
       [] {
         // Only indices 0 to 2 exist. The wrapper side uses a temporary object, because an open
         // through the borrowing object would first close the shared camera.
         KVHANDLE other = nullptr;
         return kvOpenDevice(9, &other);
       },
       [] { kvAPIplus_Camera().OpenByID(9); }, KV_NO_DEVICES_FOUND,
       "No Devices Found (kvAPIplus_Camera::OpenByID)"},
  };
  for (const Case& c : cases) {
    const int32_t answer = c.c_call();
    const Thrown thrown = CatchFrom(c.wrapper_call);
    ASSERT_TRUE(thrown.thrown) << c.what;
    EXPECT_EQ(answer, thrown.code) << c.what;
    EXPECT_EQ(c.code, thrown.code) << c.what;
    EXPECT_EQ(c.description, thrown.description) << c.what;
  }
  EXPECT_NE(nullptr, camera.GetHandle()) << "failures leave the camera open";
}

TEST_F(Camera, FailedStartKeepsTheAcquisitionState) {
  BorrowedCamera<> camera(Shared());
  KVHANDLE handle = camera.GetHandle();
  // The camera is started past the wrapper, so the object does not know of it. The second direct
  // start yields the refusal that the wrapper's own attempt must then repeat.
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle));
  const int32_t answer = kvStartAcquisition(handle);
  const Thrown thrown = CatchFrom([&] { camera.StartAcquisition(); });
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(answer, thrown.code);
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, thrown.code);
  EXPECT_EQ("Acquisition already started (kvAPIplus_Camera::StartAcquisition)",
            thrown.description);
  // The flag reports successful starts made through this object, not the state of the camera: it
  // stays false although the camera is running. StopAcquisition still goes to the camera, which
  // leaves the shared device stopped.
  EXPECT_FALSE(camera.IsAcquisitionStarted());
  camera.StopAcquisition();
}

TEST_F(Camera, OpenWithoutTextThrows101BeforeAnythingElse) {
  using Open = void (kvAPIplus_Camera::*)(const char*);
  struct Case {
    Open open;
    const char* name;
  };
  const Case cases[] = {
      {&kvAPIplus_Camera::OpenBySN, "OpenBySN"},
      {&kvAPIplus_Camera::OpenByPath, "OpenByPath"},
      {&kvAPIplus_Camera::OpenByUserID, "OpenByUserID"},
      {&kvAPIplus_Camera::OpenByLocation, "OpenByLocation"},
  };
  BorrowedCamera<> camera(Shared());
  KVHANDLE held = camera.GetHandle();
  camera.SetTraceEnabled(true);
  for (const Case& c : cases) {
    Thrown thrown;
    // Empty output with tracing on means that the null text is refused before the trace line and
    // before the held camera is closed; a normal re-open would print its Close first.
    EXPECT_EQ("", StdoutOf([&] { (camera.*c.open)(nullptr); }, &thrown)) << c.name;
    ASSERT_TRUE(thrown.thrown) << c.name;
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, thrown.code);
    // These four opens word the method differently from the other failures, with the class name
    // twice and a pair of brackets, for example
    // "(kvAPIplus_Camera::kvAPIplus_Camera::OpenBySN())".
    EXPECT_EQ(std::string("Wrong parameter value (kvAPIplus_Camera::kvAPIplus_Camera::") +
                  c.name + "())",
              thrown.description);
    EXPECT_EQ(held, camera.GetHandle()) << c.name << " kept the held camera";
  }
}

TEST_F(Camera, TracedCallsOnAClosedObjectThrow1WithoutCallingTheApi) {
  // Through the camera API a null handle reaches the global parameters,
  // where "proc_num_threads" is readable and settable.
  int32_t threads = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(nullptr, "proc_num_threads", &threads));
  // Chosen to differ from the present setting, so that a set which slipped through would be
  // visible at the end: with 4 threads it is 1, with 1 thread it is 2.
  const int32_t other = threads == 1 ? 2 : 1;

  kvAPIplus_Camera camera;
  camera.SetTraceEnabled(true);
  // The outputs start with recognisable values; finding them unchanged afterwards shows that the
  // refused reads did not write to the caller's variables.
  int32_t value = -7;
  float number = -7.0f;
  char text[16] = "untouched";
  uint32_t size = sizeof(value);
  uint32_t type = kvTypeInteger;
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"GetKVAPIParamInt", [&] { camera.GetKVAPIParamInt("proc_num_threads", &value); }},
      {"SetKVAPIParamInt", [&] { camera.SetKVAPIParamInt("proc_num_threads", other); }},
      {"GetKVAPIParamFloat", [&] { camera.GetKVAPIParamFloat("proc_num_threads", &number); }},
      {"SetKVAPIParamFloat", [&] { camera.SetKVAPIParamFloat("proc_num_threads", 1.0f); }},
      {"GetKVAPIParamStr", [&] { camera.GetKVAPIParamStr("api_version", text, sizeof(text)); }},
      {"SetKVAPIParamStr", [&] { camera.SetKVAPIParamStr("proc_num_threads", "1", 1); }},
      {"GetKVAPIParam",
       [&] { camera.GetKVAPIParam("proc_num_threads", &value, &size, &type); }},
      {"SetKVAPIParam",
       [&] { camera.SetKVAPIParam("proc_num_threads", &other, sizeof(other), kvTypeInteger); }},
      {"StartAcquisition", [&] { camera.StartAcquisition(); }},
      {"StopAcquisition", [&] { camera.StopAcquisition(); }},
      {"GetNextImage", [&] { camera.GetNextImage(); }},
  };
  for (const Case& c : cases) {
    Thrown thrown;
    const std::string printed = StdoutOf(c.call, &thrown);
    // The trace line already carries the result 1 for the missing handle, and the exception that
    // follows names the same method.
    EXPECT_EQ(std::string("vAPIp:") + c.name + " ... res: 1\n", printed);
    ASSERT_TRUE(thrown.thrown) << c.name;
    EXPECT_EQ(KV_INVALID_HANDLE, thrown.code);
    EXPECT_EQ(std::string("Invalid handle (kvAPIplus_Camera::") + c.name + ")",
              thrown.description);
  }
  EXPECT_EQ(-7, value);
  EXPECT_EQ(-7.0f, number);
  EXPECT_STREQ("untouched", text);
  EXPECT_EQ(sizeof(value), size);
  int32_t now = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(nullptr, "proc_num_threads", &now));
  EXPECT_EQ(threads, now) << "no set reached the camera API";
  EXPECT_EQ(nullptr, camera.GetOwnImage()->GetKvImg()->image_data);
}

// ---- trace lines ----

TEST_F(Camera, TracePrintsOpenCloseAndFailedCallsExactly) {
  kvAPIplus_Camera camera;
  camera.SetTraceEnabled(true);
  // A successful open prints two result lines. A failed one, as in OpenByID(9) below, ends after
  // the first, which then holds the failure code.
  EXPECT_EQ("vAPIp:OpenBySN\nres: 0\nres: 0\n", StdoutOf([&] { camera.OpenBySN("00000001"); }));
  int32_t value = 0;
  Thrown thrown;
  EXPECT_EQ("vAPIp:GetKVAPIParamInt ... res: 106\n",
            StdoutOf([&] { camera.GetKVAPIParamInt("no_such_parameter", &value); }, &thrown));
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, thrown.code);
  // The setter by name prints only the method name. The value appears in the trace of the
  // generated integer setters, such as "SetWidth(512)".
  EXPECT_EQ("vAPIp:SetKVAPIParamInt ... res: 0\n",
            StdoutOf([&] { camera.SetKVAPIParamInt("width", 640); }));
  EXPECT_EQ("vAPIp:Close\nres: 0\n", StdoutOf([&] { camera.Close(); }));
  EXPECT_EQ("vAPIp:OpenByID\nres: 0\nres: 0\n", StdoutOf([&] { camera.OpenByID(1); }));
  EXPECT_EQ("vAPIp:StartAcquisition ... res: 0\n", StdoutOf([&] { camera.StartAcquisition(); }));
  EXPECT_EQ("vAPIp:StopAcquisition ... res: 0\n", StdoutOf([&] { camera.StopAcquisition(); }));
  // The held camera is closed before the new one is looked for, so after this failed open the
  // object holds no camera at all.
  EXPECT_EQ("vAPIp:Close\nres: 0\nvAPIp:OpenByID\nres: 56\n",
            StdoutOf([&] { camera.OpenByID(9); }, &thrown));
  EXPECT_EQ(KV_NO_DEVICES_FOUND, thrown.code);
  camera.SetTraceEnabled(false);

  // Without the flag nothing is printed, failures included.
  kvAPIplus_Camera quiet;
  // The second call fails and throws. No Thrown is passed along, since only the absence of output
  // matters here.
  EXPECT_EQ("", StdoutOf([&] {
              quiet.OpenBySN("00000001");
              quiet.GetKVAPIParamInt("no_such_parameter", &value);
            }));
}

// ---- the API as a whole ----

TEST_F(Camera, CountsTheConnectedCameras) {
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, kvGetNumberDevices(&count));
  EXPECT_EQ(static_cast<uint32_t>(kSimulators), count);
  EXPECT_EQ(count, kvAPIplus_Global().GetNumberOfConnectedCameras());
  // The object has not been opened; counting the cameras needs no handle.
  kvAPIplus_Camera camera;
  EXPECT_EQ(count, camera.GetNumberOfConnectedCameras());
}

TEST_F(Camera, GlobalGoldenSwitchNeedsNoCameraAndPrintsNothing) {
  // The switch is global to the process, so its value is noted first and written back at the end
  // for the tests that follow.
  int32_t saved = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(nullptr, "cam_enum_golden_enabled", &saved));
  Thrown thrown;
  EXPECT_EQ("", StdoutOf([] { kvAPIplus_Global().EnableCamEnumGoldenEnabled(); }, &thrown));
  EXPECT_FALSE(thrown.thrown) << thrown.description;
  int32_t now = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(nullptr, "cam_enum_golden_enabled", &now));
  EXPECT_EQ(1, now);
  ASSERT_EQ(KV_OK, kvSetParamInt(nullptr, "cam_enum_golden_enabled", saved));
}

// ---- building blocks of the generated members ----

// Members made of the building blocks as the generated groups make them.
class Accessors : public kvAPIplus_Camera {
 public:
  // The first text is the member's name for the trace line and the error description, the second
  // is the parameter that is read. The template argument decides the type of the read, as
  // GetWidth64 shows by reading the same "width" with 64 bits.
  int32_t GetWidth() { return AccessGet<int32_t>(Variant::kTraced, "GetWidth", "width"); }
  // The doubled form takes a fourth argument, the name of the value getter, which an open camera
  // prints as a second trace prologue.
  int32_t GetWidth_Maximum() {
    return AccessGet<int32_t>(Variant::kDoubledPrologue, "GetWidth_Maximum", "width:max",
                              "GetWidth");
  }
  float GetGain_Maximum() {
    return AccessGet<float>(Variant::kTraced, "GetGain_Maximum", "gain:max");
  }
  int64_t GetWidth64() { return AccessGet<int64_t>(Variant::kUntraced, "GetWidth64", "width"); }
  void SetWidth(int32_t value) { AccessSet(Variant::kTraced, "SetWidth", "width", value); }
  void SetExposureTime(float value) {
    AccessSet(Variant::kTraced, "SetExposureTime", "exposure", value);
  }
  bool IsNoSuchSwitch() { return AccessIs(Variant::kTraced, "IsNoSuchSwitch", "no_such_switch"); }
  void EnableNoSuchSwitch() {
    AccessSwitch(Variant::kTraced, "EnableNoSuchSwitch", "no_such_switch", 1);
  }
  void SetFFCDarkFieldFileName(const char* text) {
    AccessSetText(Variant::kUntraced, "SetFFCDarkFieldFileName", "ffc_dark_field_file_name",
                  text);
  }
  // A global-parameter member of a name the global parameters refuse.
  void SetFFCDarkFieldFileNameGlobally(const char* text) {
    AccessSetText(Variant::kUntracedGlobal, "SetFFCDarkFieldFileNameGlobally",
                  "ffc_dark_field_file_name", text);
  }
};

TEST(Accessors, TracedMembersOfAnOpenCamera) {
  // These tests have no fixture, so the guard is a local. It must be created before the open it is
  // meant to shorten.
  const wrappertest::OpensWithoutBandwidthMeasurement quick_opens;
  Accessors camera;
  camera.OpenBySN("00000001");
  KVHANDLE handle = camera.GetHandle();
  camera.SetTraceEnabled(true);
  // The limits are read directly through the camera API and then compared, so the test does not
  // depend on particular numbers.
  int32_t expected = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(handle, "width:max", &expected));
  int32_t maximum = 0;
  EXPECT_EQ("vAPIp:GetWidth_Maximum ... vAPIp:GetWidth ... res: 0\n",
            StdoutOf([&] { maximum = camera.GetWidth_Maximum(); }));
  EXPECT_EQ(expected, maximum);

  float gain_expected = 0.0f;
  ASSERT_EQ(KV_OK, kvGetParamFloat(handle, "gain:max", &gain_expected));
  float gain = 0.0f;
  EXPECT_EQ("vAPIp:GetGain_Maximum ... res: 0\n",
            StdoutOf([&] { gain = camera.GetGain_Maximum(); }));
  EXPECT_EQ(gain_expected, gain);

  EXPECT_EQ("vAPIp:SetWidth(512) ... res: 0\n", StdoutOf([&] { camera.SetWidth(512); }));
  EXPECT_EQ("vAPIp:SetExposureTime ... res: 0\n",
            StdoutOf([&] { camera.SetExposureTime(20000.0f); }));
  int32_t width = 0;
  EXPECT_EQ("vAPIp:GetWidth ... res: 0\n", StdoutOf([&] { width = camera.GetWidth(); }));
  EXPECT_EQ(512, width);
  int64_t wide = 0;
  EXPECT_EQ("res: 0\n", StdoutOf([&] { wide = camera.GetWidth64(); }));
  EXPECT_EQ(512, wide);
  float exposure = 0.0f;
  ASSERT_EQ(KV_OK, kvGetParamFloat(handle, "exposure", &exposure));
  EXPECT_EQ(20000.0f, exposure);

  char serial[32] = {};
  EXPECT_EQ("vAPIp:GetSerialNumber ... res: 0\n",
            StdoutOf([&] { camera.GetSerialNumber(serial, sizeof(serial) - 1); }));
  EXPECT_STREQ("00000001", serial);

  // The Is form ignores the read's code: no result line, no exception.
  bool on = true;
  Thrown thrown;
  EXPECT_EQ("vAPIp:IsNoSuchSwitch ... ",
            StdoutOf([&] { on = camera.IsNoSuchSwitch(); }, &thrown));
  EXPECT_FALSE(on);
  EXPECT_FALSE(thrown.thrown);
  // The direct call supplies the code to expect. The description of a generated member ends with
  // the method name, without the parameter name that the members taking a name append.
  const int32_t answer = kvSetParamInt(handle, "no_such_switch", 1);
  EXPECT_EQ("vAPIp:EnableNoSuchSwitch ... res: " + std::to_string(answer) + "\n",
            StdoutOf([&] { camera.EnableNoSuchSwitch(); }, &thrown));
  EXPECT_EQ(answer, thrown.code);
  EXPECT_EQ("Parameter is not supported (kvAPIplus_Camera::EnableNoSuchSwitch)",
            thrown.description);
}

TEST(Accessors, TracedMembersOfAClosedObjectThrow1UnderTheirOwnName) {
  Accessors camera;
  camera.SetTraceEnabled(true);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"GetWidth_Maximum", [&] { camera.GetWidth_Maximum(); }},
      {"SetWidth", [&] { camera.SetWidth(7); }},
      {"IsNoSuchSwitch", [&] { camera.IsNoSuchSwitch(); }},
  };
  // Matched to the cases by index, so both lists must keep the same order. The doubled getter
  // prints only its own name, because the handle is checked before the second prologue, and the Is
  // form throws here although it ignores a failed read on an open camera.
  const std::string traces[] = {
      "vAPIp:GetWidth_Maximum ... res: 1\n",
      "vAPIp:SetWidth(7) ... res: 1\n",
      "vAPIp:IsNoSuchSwitch ... res: 1\n",
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Thrown thrown;
    EXPECT_EQ(traces[i], StdoutOf(cases[i].call, &thrown));
    ASSERT_TRUE(thrown.thrown) << cases[i].name;
    EXPECT_EQ(KV_INVALID_HANDLE, thrown.code);
    EXPECT_EQ(std::string("Invalid handle (kvAPIplus_Camera::") + cases[i].name + ")",
              thrown.description);
  }
}

TEST(Accessors, UntracedGlobalMembersOfAClosedObjectReachTheGlobalParameters) {
  // Saved because the switch is global and would otherwise reach into later opens and tests.
  int32_t saved = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(nullptr, "cam_sensor_init_disabled", &saved));
  Accessors camera;
  EXPECT_EQ("", StdoutOf([&] { camera.EnableCameraSensorInitDisabled(); }));
  EXPECT_TRUE(camera.IsCameraSensorInitDisabled());
  int32_t now = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(nullptr, "cam_sensor_init_disabled", &now));
  EXPECT_EQ(1, now);
  camera.SetTraceEnabled(true);
  EXPECT_EQ("res: 0\n", StdoutOf([&] { camera.DisableCameraSensorInitDisabled(); }));
  EXPECT_FALSE(camera.IsCameraSensorInitDisabled());

  // A global refusal is thrown under the member's name after its result
  // line, the only output.
  const int32_t answer = kvSetParamString(nullptr, "ffc_dark_field_file_name", "dark.tif", 8);
  ASSERT_NE(KV_OK, answer);
  Thrown thrown;
  EXPECT_EQ("res: " + std::to_string(answer) + "\n",
            StdoutOf([&] { camera.SetFFCDarkFieldFileNameGlobally("dark.tif"); }, &thrown));
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(answer, thrown.code);
  EXPECT_EQ(std::string(kvAPIplus_FindErrorText(answer)) +
                " (kvAPIplus_Camera::SetFFCDarkFieldFileNameGlobally)",
            thrown.description);
  ASSERT_EQ(KV_OK, kvSetParamInt(nullptr, "cam_sensor_init_disabled", saved));
}

TEST(Accessors, OtherUntracedMembersOfAClosedObjectThrow1WithoutTraceLine) {
  Accessors camera;
  camera.SetTraceEnabled(true);
  Thrown thrown;
  // With tracing on, the untraced form drops the name but keeps the result line. The code 1 comes
  // from the object's own handle check.
  EXPECT_EQ("res: 1\n", StdoutOf([&] { camera.SetFFCDarkFieldFileName("dark.tif"); }, &thrown));
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(KV_INVALID_HANDLE, thrown.code);
  EXPECT_EQ("Invalid handle (kvAPIplus_Camera::SetFFCDarkFieldFileName)", thrown.description);
}

}  // namespace
