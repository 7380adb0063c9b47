// The camera API as a process sees it: the simulated cameras listed, opened
// and closed through the entry points, the handle checks and the argument
// checks with their messages, and a C program that uses only the public
// header.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/01_top/kvfapi_Top.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/EAL/EAL_IF_kvFAPI_Top.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "tests/support/temp_dir.h"

namespace {

// A private folder for the simulated flash of this process.
class FlashFolder : public ::testing::Environment {
 public:
  // Googletest runs this before the first test, so the flash file path is set before any camera is
  // opened.
  void SetUp() override {
    folder_ = std::make_unique<kvtest::TempDir>("kvapi_top");
    Simul_File_SetPath(folder_->Path("flash_content.bin"));
  }
  void TearDown() override { folder_.reset(); }

 private:
  // Holding the folder by pointer lets TearDown remove it at a set moment, after the last test has
  // run.
  std::unique_ptr<kvtest::TempDir> folder_;
};
// The initializer registers the environment before main starts the tests. Googletest then owns and
// deletes the object, so this pointer must never be deleted here.
const auto* const g_flash_folder =
    ::testing::AddGlobalTestEnvironment(new FlashFolder());

// Sets the list of simulated cameras through the global parameters, which take a null handle. The
// count is a set of bit fields, so small values such as 3 or 10 list that many generic cameras.
// Only the result of the second call is returned, and callers then run kvGetNumberDevices to
// enumerate the new list.
int32_t SetSimulators(int32_t count) {
  // No bandwidth measurement at open while simulators are listed (it would
  // stream for seconds); the default again once they are gone.
  int32_t no_measurement = count == 0 ? 1 : 0;
  // The variable holds the value written to the switch: 0 turns the measurement off for a nonzero
  // count, and 1 turns it back on for count 0. The root test that expects the switch to be on
  // relies on this restoring step.
  kvSetParam(nullptr, "auto_bandwidth_calculation", &no_measurement, sizeof(no_measurement),
             kvTypeInteger);
  return kvSetParam(nullptr, "cam_simulators_count", &count, sizeof(count),
                    kvTypeInteger);
}

// A handle is the address of the top context itself. The cast checks nothing, so pass only handles
// that came from a successful open and are not yet closed.
kvFAPI_TopContext* Top(KVHANDLE handle) {
  return static_cast<kvFAPI_TopContext*>(handle);
}

// Walks from the top context through the model and its producer context to the CAL context. Each
// pointer on the way must be set, which holds only while the camera is open.
CAL_Context* CalOf(KVHANDLE handle) {
  return Top(handle)->device.model.gentl_.ctx_->cal_ctx;
}

// Folds the result code into the returned text, so a single string comparison covers both
// outcomes: "00000001" for a value that was read, "error 11" for a refused one.
std::string DeviceText(uint32_t index, const char* name) {
  char text[256] = {};
  const int32_t result = kvGetDeviceInfoString(index, name, text, sizeof(text));
  return result == KV_OK ? std::string(text) : "error " + std::to_string(result);
}

// Gives each test three listed cameras and closes whatever the test left open. Handles obtained
// through Open are closed in TearDown; a test that closes one itself has to call Forget, or it
// would be closed twice.
class SimulatedCameras : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved first, so a test may change the global trace level and leave the restoring to
    // TearDown, even when an assertion ends it early.
    saved_level_ = TraceLevel;
    ASSERT_EQ(KV_OK, SetSimulators(3));
    // The open enumerates only when nothing was enumerated yet.
    uint32_t count = 0;
    ASSERT_EQ(KV_OK, kvGetNumberDevices(&count));
    ASSERT_EQ(3u, count);
  }
  void TearDown() override {
    // The cameras are closed before the list is emptied, while the simulators they belong to are
    // still listed.
    for (KVHANDLE handle : open_) kvCloseDevice(handle);
    SetSimulators(0);
    TraceLevel = saved_level_;
  }
  // Uses EXPECT because the ASSERT macros only work in functions returning void. On failure the
  // handle stays null and is not recorded, so callers check it for null before use.
  KVHANDLE Open(uint32_t index) {
    KVHANDLE handle = nullptr;
    EXPECT_EQ(KV_OK, kvOpenDevice(index, &handle));
    if (handle != nullptr) open_.push_back(handle);
    return handle;
  }
  // Takes the handle off the TearDown list without closing it.
  void Forget(KVHANDLE handle) { std::erase(open_, handle); }

  std::vector<KVHANDLE> open_;
  uint8_t saved_level_ = 2;
};

// ---- listing ----

TEST(SimulatorList, GenericAndPcieCountsComeFromTheirOwnBits) {
  struct Case {
    int32_t setting;
    uint32_t listed;
  };
  // Bits 0-3 list generic simulated cameras, bits 4-7 simulated PCIe
  // cameras, bits 8-11 simulated USB3 cameras.
  const Case cases[] = {{0x123, 6}, {0x10, 1}, {0x0, 0}, {0xF, 15}, {0x21A, 13}, {0x200, 2}};
  for (const Case& c : cases) {
    ASSERT_EQ(KV_OK, SetSimulators(c.setting));
    // Starts at a value no case expects, so a call that returns KV_OK without writing the count
    // fails, also in the case that expects 0.
    uint32_t count = 99;
    EXPECT_EQ(KV_OK, kvGetNumberDevices(&count));
    EXPECT_EQ(c.listed, count) << std::hex << c.setting;
  }
  SetSimulators(0);
}

// Ten cameras reach past the decimal digits: serial and user id are both index + 1 in hexadecimal.
// Index 9 gives 10, written as 0000000A in the serial and as a lowercase a in the user id.
TEST(SimulatorList, FeaturesOfEachCamera) {
  ASSERT_EQ(KV_OK, SetSimulators(10));
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, kvGetNumberDevices(&count));
  ASSERT_EQ(10u, count);
  EXPECT_EQ("00000001", DeviceText(0, "device_sn"));
  EXPECT_EQ("User_1", DeviceText(0, "device_user_id"));
  EXPECT_EQ("0000000A", DeviceText(9, "device_sn"));
  EXPECT_EQ("User_a", DeviceText(9, "device_user_id"));
  EXPECT_EQ("Camera_Simulator_Path", DeviceText(9, "device_inst_path"));
  EXPECT_EQ("Camera_Simulator_Path", DeviceText(9, "device_loc_path"));
  EXPECT_EQ("Camera_Simulator", DeviceText(9, "device_name"));
  EXPECT_EQ("SimulatorType", DeviceText(9, "device_type"));
  // With ten cameras the last valid index is 9, so 10 is the first one refused.
  EXPECT_EQ("error 11", DeviceText(10, "device_sn"));
  // Here the index is valid and the name is refused, with the same code as a bad index.
  EXPECT_EQ("error 11", DeviceText(0, "device_interface"));
  SetSimulators(0);
}

TEST(SimulatorList, DeviceInfoBufferAndTypeRules) {
  ASSERT_EQ(KV_OK, SetSimulators(1));
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, kvGetNumberDevices(&count));
  char text[16] = {};
  // The serial has eight characters and needs a ninth byte for the terminator, so 8 is one too few
  // and 9 is just enough.
  EXPECT_EQ(KV_INVALID_BUFFER, kvGetDeviceInfoString(0, "device_sn", text, 8));
  EXPECT_EQ(KV_OK, kvGetDeviceInfoString(0, "device_sn", text, 9));
  EXPECT_STREQ("00000001", text);
  uint32_t size = sizeof(text);
  // The buffer is now large enough, so the refusal comes from asking for a string feature as an
  // integer. The integer call below is refused in the same way.
  uint32_t type = kvTypeInteger;
  EXPECT_EQ(KV_INVALID_ARG, kvGetDeviceInfo(0, "device_sn", text, &size, &type));
  int32_t number = 0;
  EXPECT_EQ(KV_INVALID_ARG, kvGetDeviceInfoInt(0, "device_sn", &number));
  // Only serial numbers of known models may be stored; the entry stays.
  EXPECT_EQ(KV_INVALID_ARG, kvSetDeviceInfoString(0, "device_sn", "NOSUCHCAM", 9));
  // Reading the serial back shows that the refused store left the entry as it was.
  EXPECT_EQ("00000001", DeviceText(0, "device_sn"));
  SetSimulators(0);
}

// An index past the list is refused by both device-info calls, each naming
// itself and the count listed.
TEST(SimulatorList, DeviceInfoIndexPastTheListNamesTheCall) {
  ASSERT_EQ(KV_OK, SetSimulators(1));
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, kvGetNumberDevices(&count));
  ASSERT_EQ(1u, count);
  // Lambdas without captures convert to plain function pointers, which lets calls with different
  // argument lists share one table.
  struct Case {
    const char* label;
    int32_t (*call)();
    const char* message;
  };
  const Case cases[] = {
      {"get",
       [] {
         char text[16] = {};
         uint32_t size = sizeof(text);
         uint32_t type = kvTypeString;
         return kvGetDeviceInfo(1, "device_sn", text, &size, &type);
       },
       "kvAPI: kvGetDeviceInfo - invalid device id 1 (enumerated:1)\n"},
      {"set", [] { return kvSetDeviceInfo(1, "device_sn", "00000001", 9, kvTypeString); },
       "kvAPI: kvSetDeviceInfo - invalid device id 1 (enumerated:1)\n"},
  };
  const uint8_t saved = TraceLevel;
  // The messages are expected even at this level, unlike the null argument checks below, which run
  // at KV_DL_ERROR.
  TraceLevel = KV_DL_FATAL;
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const int32_t result = c.call();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(KV_INVALID_ARG, result) << c.label;
    EXPECT_NE(std::string::npos, log.find(c.message)) << c.label << ": " << log;
  }
  TraceLevel = saved;
  // The refused set aimed at index 1 must not have written to the one camera that exists.
  EXPECT_EQ("00000001", DeviceText(0, "device_sn"));
  SetSimulators(0);
}

// ---- open and close ----

TEST_F(SimulatedCameras, OpenedCameraHasItsIdentityAndRunningContext) {
  // Index 1 is the second camera, hence serial 00000002 and User_2 below.
  KVHANDLE handle = Open(1);
  ASSERT_NE(nullptr, handle);
  kvFAPI_TopContext* top = Top(handle);
  EXPECT_EQ(kApiMagicKvFapiTop, top->api_magic);
  EXPECT_NE(nullptr, top->mutex_kvfapi_used);
  const KvApiToGentlParamModel& model = top->device.model;
  EXPECT_STREQ("00000002", model.device_sn_text);
  EXPECT_STREQ("User_2", model.device_user_id_text);
  EXPECT_STREQ("Camera_Simulator", model.device_name_text);
  EXPECT_STREQ("V4.33.28.00", model.api_version_text);
  EXPECT_STREQ("V4.33.28.00", model.version_text);
  EXPECT_EQ(142, model.device_model_id.value);
  EXPECT_EQ(1, model.online);
  // The context points into itself: the model refers back to its top context, and the device
  // refers to the producer object embedded in its own model. A bytewise copy or move would leave
  // both pointers aimed at the old place.
  EXPECT_EQ(top, model.top_context);
  EXPECT_EQ(&top->device.model.gentl_, top->device.gentl_);

  fgentl_context_t* producer = model.gentl_.ctx_;
  ASSERT_NE(nullptr, producer);
  EXPECT_EQ(FGENTL_CONTEXT_MAGIC, producer->magic);
  EXPECT_EQ(0, producer->sub_interface);
  CAL_Context* cal = producer->cal_ctx;
  ASSERT_NE(nullptr, cal);
  EXPECT_EQ(CAL_API_MAGIC, cal->api_magic);
  EXPECT_NE(nullptr, cal->mutex_cal_transaction);
  EXPECT_NE(nullptr, cal->mutex_cal_buffering);
  EXPECT_NE(nullptr, cal->maintenance_thread);
  EXPECT_NE(nullptr, cal->DAL_ctx.cam_simulator);
  // The same model id as in the API model above, so both ends of the layer chain agree on the
  // camera.
  EXPECT_EQ(142u, cal->DAL_ctx.attributes.model_id);
  EXPECT_EQ(6u, cal->DAL_ctx.attributes.sensor_type);
  EXPECT_EQ(4u, cal->DAL_ctx.attributes.interface_type);
  // The file layer reaches the simulated flash through both contexts.
  EXPECT_NE(nullptr, cal->FAL_ctx.partition_table);
  EXPECT_EQ(cal->FAL_ctx._low.Flash_Read, cal->FAL_ctx_partitions._low.Flash_Read);
  EXPECT_NE(nullptr, cal->FAL_ctx_partitions.handlers.GetFileSelector);
}

// Opening is not exclusive for a simulated camera: each open builds its own top context, CAL
// context and simulator. Closing one must therefore leave the magic and maintenance thread of the
// other in place.
TEST_F(SimulatedCameras, SameCameraTwiceGivesIndependentContexts) {
  KVHANDLE first = Open(0);
  KVHANDLE second = Open(0);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  EXPECT_NE(CalOf(first), CalOf(second));
  EXPECT_NE(CalOf(first)->DAL_ctx.cam_simulator, CalOf(second)->DAL_ctx.cam_simulator);
  EXPECT_EQ(KV_OK, kvCloseDevice(first));
  // The test closed this handle itself, so TearDown must not see it again.
  Forget(first);
  // The other camera is untouched by the close.
  EXPECT_EQ(CAL_API_MAGIC, CalOf(second)->api_magic);
  EXPECT_NE(nullptr, CalOf(second)->maintenance_thread);
}

// Opens and closes one camera a few times; the result is the first failure.
void* OpenCloseLoop(void* argument) {
  // The argument is both input and output: it has to hold KV_OK on entry, or the loop does not run
  // at all.
  auto* result = static_cast<int32_t*>(argument);
  for (int i = 0; i < 3 && *result == KV_OK; ++i) {
    KVHANDLE handle = nullptr;
    *result = kvOpenDeviceBy(KV_OPEN_BY_SN, "00000002", &handle);
    // Closes only after a successful open, and a failing close also ends the loop through the same
    // result.
    if (*result == KV_OK) *result = kvCloseDevice(handle);
  }
  return nullptr;
}

// Both threads open the same camera by serial number, so opens and closes of one device overlap.
// Assertions stay in the main thread; the workers only report codes.
TEST_F(SimulatedCameras, OpensAndClosesFromTwoThreads) {
  // Each thread writes its own element, and the elements are read only after the waits, so they
  // need no lock.
  int32_t results[2] = {KV_OK, KV_OK};
  HANDLE threads[2] = {};
  for (int i = 0; i < 2; ++i) {
    threads[i] = CreateThread(nullptr, 0, OpenCloseLoop, &results[i], 0, nullptr);
    ASSERT_NE(nullptr, threads[i]);
  }
  for (HANDLE thread : threads) {
    // Zero means that the thread ended; a timeout after 120000 ms gives another value, so a
    // deadlock shows up as a failure.
    EXPECT_EQ(0u, WaitForSingleObject(thread, 120000));
    CloseHandle(thread);
  }
  EXPECT_EQ(KV_OK, results[0]);
  EXPECT_EQ(KV_OK, results[1]);
}

TEST_F(SimulatedCameras, OpenByEachIdentifier) {
  struct Case {
    uint32_t selector;
    const char* identifier;
    const char* serial;
  };
  // Equal paths: the last listed camera matches.
  const Case cases[] = {{KV_OPEN_BY_SN, "00000002", "00000002"},
                        {KV_OPEN_BY_USER_ID, "User_3", "00000003"},
                        {KV_OPEN_BY_INST_PATH, "Camera_Simulator_Path", "00000003"},
                        {KV_OPEN_BY_LOC_PATH, "Camera_Simulator_Path", "00000003"}};
  for (const Case& c : cases) {
    // Opened directly and not through the fixture, since the loop closes each handle itself.
    KVHANDLE handle = nullptr;
    ASSERT_EQ(KV_OK, kvOpenDeviceBy(c.selector, c.identifier, &handle)) << c.identifier;
    EXPECT_STREQ(c.serial, Top(handle)->device.model.device_sn_text);
    EXPECT_EQ(KV_OK, kvCloseDevice(handle));
  }
}

TEST_F(SimulatedCameras, OpenRefusals) {
  KVHANDLE handle = nullptr;
  // An unknown selector is an argument error, while a known selector without a match reports that
  // no device was found.
  EXPECT_EQ(KV_INVALID_ARG, kvOpenDeviceBy(4, "00000001", &handle));
  EXPECT_EQ(KV_NO_DEVICES_FOUND, kvOpenDeviceBy(KV_OPEN_BY_INST_PATH, "nowhere", &handle));
  EXPECT_EQ(KV_NO_DEVICES_FOUND, kvOpenDeviceBy(KV_OPEN_BY_SN, "00000004", &handle));
  // Three cameras are listed, so index 3 is one past the end, just as serial 00000004 is above.
  EXPECT_EQ(KV_NO_DEVICES_FOUND, kvOpenDevice(3, &handle));
  // One handle variable served all four refusals, so none of them may have written to it.
  EXPECT_EQ(nullptr, handle);
}

TEST_F(SimulatedCameras, ForeignHandlesAreRefused) {
  // The first word sits where a camera handle has its magic. The rest of the array is zero and
  // gives the checks readable memory behind the pointer.
  uint32_t foreign[32] = {0x12345678u};
  uint32_t size = 4;
  uint32_t type = kvTypeInteger;
  int32_t value = 1;
  EXPECT_EQ(KV_INVALID_HANDLE, kvStartAcquisition(foreign));
  EXPECT_EQ(KV_INVALID_HANDLE, kvStopAcquisition(foreign));
  EXPECT_EQ(KV_INVALID_HANDLE, kvGetImage(foreign, 10, nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE, kvGetParam(foreign, "width", &value, &size, &type));
  EXPECT_EQ(KV_INVALID_HANDLE, kvSetParam(foreign, "width", &value, 4, type));
  // Closing reports a wrong handle with a different code from the other entry points.
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, kvCloseDevice(foreign));
  EXPECT_EQ(0x12345678u, foreign[0]);

  // A live handle of another kind is refused like the array above. Closing it properly afterwards
  // must succeed, which shows that the refused close did not release it.
  void* processing = nullptr;
  ASSERT_EQ(KV_OK, OpenProcessing(&processing));
  EXPECT_EQ(KV_INVALID_HANDLE, kvStartAcquisition(processing));
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, kvCloseDevice(processing));
  EXPECT_EQ(KV_OK, CloseProcessing(processing));
}

TEST_F(SimulatedCameras, ForeignHandleMessageNamesTheMagic) {
  uint32_t foreign[32] = {0x12345678u};
  // No local restore is needed, because the fixture puts the saved level back.
  TraceLevel = KV_DL_ERROR;
  ::testing::internal::CaptureStderr();
  kvStartAcquisition(foreign);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Two messages are expected from one call: the handle lookup names the magic it found, then the
  // entry point reports its own failed check.
  EXPECT_NE(std::string::npos,
            log.find("kvAPI: GetFApiDeviceFromHandle - invalid magic x12345678\n"));
  EXPECT_NE(std::string::npos,
            log.find("kvAPI: kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/01_top/"
                     "kvfapi_Top kvStartAcquisition/Line:210\n"));
}

// Starting and stopping on a foreign handle each fail with their own name
// and line, and leave the handle alone.
TEST_F(SimulatedCameras, ForeignHandleOnStartAndStopNamesTheCall) {
  struct Case {
    int32_t (*call)(KVHANDLE);
    const char* message;
  };
  const Case cases[] = {
      {kvStartAcquisition, "kvfapi_Top kvStartAcquisition/Line:210\n"},
      {kvStopAcquisition, "kvfapi_Top kvStopAcquisition/Line:232\n"},
  };
  const uint8_t saved = TraceLevel;
  TraceLevel = KV_DL_ERROR;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new array for each case, so a change made by one call cannot affect the next.
    uint32_t foreign[32] = {0x12345678u};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(KV_INVALID_HANDLE, c.call(foreign));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find(std::string("kvAPI: kvAPI error: Expected KV_OK in:../API/kvFAPI/"
                                   "interfaces/01_top/") +
                       c.message))
        << log;
    EXPECT_EQ(0x12345678u, foreign[0]);
  }
  TraceLevel = saved;
}

// ---- argument checks ----

struct NullCase {
  // The message is a printf format whose single %s takes kTop, which spares each row the common
  // path.
  const char* label;
  int32_t (*call)();
  const char* message;
};

// The spaces at both ends belong to the message: they separate the path from the check text before
// it and from the call name after it.
const char* const kTop = " in:../API/kvFAPI/interfaces/01_top/kvfapi_Top ";

TEST(EntryArguments, NullArgumentsGive11WithTheirMessage) {
  // Static, because a lambda without captures can use static locals but not automatic ones, and
  // only such a lambda converts to the function pointer in NullCase.
  static uint32_t size = 4;
  static uint32_t type = 0;
  static int32_t value = 0;
  static KVHANDLE handle = nullptr;
  // Each row is meant to trip one check, and the message tells which. Where several arguments are
  // null, as in the image row, the expected text shows which is checked first. A size of 0 in the
  // set info size row is reported as if it were a null pointer.
  const NullCase cases[] = {
      {"count", [] { return kvGetNumberDevices(nullptr); },
       "pNumberDevices Handle is NULL%skvGetNumberDevices/Line:79"},
      {"open handle", [] { return kvOpenDevice(0, nullptr); },
       "devHandle Handle is NULL%skvOpenDevice/Line:98"},
      {"open id", [] { return kvOpenDeviceBy(1, nullptr, &handle); },
       "prm Handle is NULL%skvOpenDeviceBy/Line:121"},
      {"open by handle", [] { return kvOpenDeviceBy(1, "x", nullptr); },
       "hDevice Handle is NULL%skvOpenDeviceBy/Line:122"},
      {"start", [] { return kvStartAcquisition(nullptr); },
       "hDevice Handle is NULL%skvStartAcquisition/Line:202"},
      {"stop", [] { return kvStopAcquisition(nullptr); },
       "hDevice Handle is NULL%skvStopAcquisition/Line:224"},
      {"image", [] { return kvGetImage(nullptr, 0, nullptr); },
       "hDevice Handle is NULL%skvGetImage/Line:246"},
      {"set value", [] { return kvSetParam(nullptr, "debug_level", nullptr, 4, 0); },
       "val Handle is NULL%skvSetParam/Line:308"},
      {"get name", [] { return kvGetParam(nullptr, nullptr, &value, &size, &type); },
       "prm Handle is NULL%skvGetParam/Line:355"},
      {"get size", [] { return kvGetParam(nullptr, "debug_level", &value, nullptr, &type); },
       "size Handle is NULL%skvGetParam/Line:357"},
      {"get type", [] { return kvGetParam(nullptr, "debug_level", &value, &size, nullptr); },
       "type Handle is NULL%skvGetParam/Line:358"},
      {"info name", [] { return kvGetDeviceInfo(0, nullptr, &value, &size, &type); },
       "param_name Handle is NULL%skvGetDeviceInfo/Line:393"},
      {"info value", [] { return kvGetDeviceInfo(0, "device_sn", nullptr, &size, &type); },
       "value Handle is NULL%skvGetDeviceInfo/Line:394"},
      {"info size", [] { return kvGetDeviceInfo(0, "device_sn", &value, nullptr, &type); },
       "value_size Handle is NULL%skvGetDeviceInfo/Line:395"},
      {"info string name", [] { return kvGetDeviceInfoString(0, nullptr, nullptr, 0); },
       "param_name is NULL%skvGetDeviceInfoString/Line:481"},
      {"set info name", [] { return kvSetDeviceInfo(0, nullptr, "1", 1, 2); },
       "param_name Handle is NULL%skvSetDeviceInfo/Line:493"},
      {"set info value", [] { return kvSetDeviceInfo(0, "device_sn", nullptr, 1, 2); },
       "value Handle is NULL%skvSetDeviceInfo/Line:494"},
      {"set info size", [] { return kvSetDeviceInfo(0, "device_sn", "1", 0, 2); },
       "value_size Handle is NULL%skvSetDeviceInfo/Line:495"},
      {"set info string name", [] { return kvSetDeviceInfoString(0, nullptr, "1", 1); },
       "param_name is NULL%skvSetDeviceInfoString/Line:598"},
  };
  const uint8_t saved = TraceLevel;
  TraceLevel = KV_DL_ERROR;
  for (const NullCase& c : cases) {
    ::testing::internal::CaptureStderr();
    const int32_t result = c.call();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(KV_INVALID_ARG, result) << c.label;
    char expected[256];
    std::snprintf(expected, sizeof(expected), c.message, kTop);
    // The newline closes the match, so an expected number such as 79 cannot pass as the start of a
    // longer one.
    EXPECT_NE(std::string::npos, log.find(std::string("kvAPI: kvAPI error: ") + expected + "\n"))
        << c.label << ": " << log;
  }
  TraceLevel = saved;
}

// ---- parameters ----

int32_t Progress(int32_t) { return 0; }

TEST(EntryParameters, ProgressCallbackIsStoredWhateverTheHandle) {
  // The function address itself is passed as the value, not the address of a variable holding it,
  // hence the cast to an object pointer.
  auto callback = reinterpret_cast<const void*>(&Progress);
  EXPECT_EQ(KV_OK, kvSetParam(nullptr, "api_progress_callback", callback, 8, 0));
  EXPECT_EQ(&Progress, api_progress_callback);
  // Neither a null handle nor a wrong one matters for this parameter. The second call also shows
  // that text after a colon in the name is ignored, and that a null value clears the callback, so
  // none stays set for later tests.
  uint32_t foreign[4] = {0x1u};
  EXPECT_EQ(KV_OK, kvSetParam(foreign, "api_progress_callback:x", nullptr, 0, 0));
  EXPECT_EQ(nullptr, api_progress_callback);
}

TEST(EntryParameters, GlobalParametersGoThroughTheEntryPoints) {
  const uint8_t saved = TraceLevel;
  int32_t level = 3;
  // The name is matched without its part after the colon, so this reaches the same setting that is
  // read back below as plain debug_level.
  EXPECT_EQ(KV_OK, kvSetParam(nullptr, "debug_level:value", &level, 4, kvTypeInteger));
  EXPECT_EQ(3, TraceLevel);
  int32_t read = 0;
  uint32_t size = 4;
  uint32_t type = kvTypeInteger;
  EXPECT_EQ(KV_OK, kvGetParam(nullptr, "debug_level", &read, &size, &type));
  EXPECT_EQ(3, read);
  TraceLevel = saved;
}

TEST(EntryParameters, OnlyWriteFileMayPassANullValueOn) {
  uint32_t foreign[4] = {0x12345678u};
  // The handle is wrong here too, yet the null value is reported, so the value check comes before
  // the handle check.
  EXPECT_EQ(KV_INVALID_ARG, kvSetParam(foreign, "width", nullptr, 4, 0));
  // The null value reaches the handle check.
  EXPECT_EQ(KV_INVALID_HANDLE, kvSetParam(foreign, "write_file_ffs", nullptr, 4, 0));
}

// ---- root ----

TEST(RootEnumerator, TreeShape) {
  // The root is shared by the whole process, so earlier tests can have changed its settings. The
  // checks below hold only because those tests put them back.
  EAL_IF_kvFAPI_Top* root = EAL_GetRootEnumerator();
  ASSERT_NE(nullptr, root);
  char name[16] = {};
  root->GetName(name, sizeof(name));
  EXPECT_STREQ("VFAPI", name);
  EAL_DeviceEnumerator* fgentl = root->SubEnumerator(0);
  ASSERT_NE(nullptr, fgentl);
  fgentl->GetName(name, sizeof(name));
  EXPECT_STREQ("FGenTL", name);
  ASSERT_NE(nullptr, root->SubEnumerator(1));
  root->SubEnumerator(1)->GetName(name, sizeof(name));
  EXPECT_STREQ("V3API", name);
  // The root has exactly two children, and asking for one past them gives null.
  EXPECT_EQ(nullptr, root->SubEnumerator(2));
  EXPECT_TRUE(root->_auto_bandwidth_calculation);
  // The number depends on the processors of the machine running the test, so only the range from 1
  // to 8 can be checked.
  EXPECT_GE(root->_proc_num_threads, 1);
  EXPECT_LE(root->_proc_num_threads, 8);
}

// The count is capped at 8, so 16 gives 8 while 4 stays 4. A negative count, as sysconf returns on
// failure, also gives 8.
TEST(RootEnumerator, ProcessingThreadsFromOnlineProcessors) {
  EXPECT_EQ(8, EAL_ProcThreadsFromOnline(16));
  EXPECT_EQ(8, EAL_ProcThreadsFromOnline(8));
  EXPECT_EQ(4, EAL_ProcThreadsFromOnline(4));
  EXPECT_EQ(8, EAL_ProcThreadsFromOnline(-1));
}

TEST(RootEnumerator, GlobalSettingsReachTheRoot) {
  EAL_IF_kvFAPI_Top* root = EAL_GetRootEnumerator();
  int32_t threads = 3;
  EXPECT_EQ(KV_OK, kvSetParam(nullptr, "proc_num_threads", &threads, 4, kvTypeInteger));
  EXPECT_EQ(3, root->_proc_num_threads);
  // Leaves the shared root at 8, which is inside the range the tree test accepts, whatever order
  // the tests run in.
  threads = 8;
  kvSetParam(nullptr, "proc_num_threads", &threads, 4, kvTypeInteger);
  EXPECT_EQ(8, root->_proc_num_threads);
}

// ---- the C program ----

TEST(PublicHeaderProgram, RunsCleanInAPrivateFolder) {
  const kvtest::TempDir temp("kvapi_c");
  // Built before the fork, so the child has little to do before it replaces itself with the
  // program.
  const std::string folder = temp.path().string();
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // The child leaves through _exit, which skips exit handlers and does not flush stdio buffers
    // copied from the parent. It must never return into the test runner. The codes 126 and 127
    // tell a failed folder change from a failed start.
    if (chdir(folder.c_str()) != 0) _exit(126);
    // Runs after the folder change, so a relative program path would be looked up in the temporary
    // folder. The typed null ends the variable argument list, where a bare nullptr or 0 is not
    // reliably a char pointer.
    execl(KV_C_API_PROGRAM, KV_C_API_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // The exit status has a meaning only after a normal exit, so a program killed by a signal has to
  // fail here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
