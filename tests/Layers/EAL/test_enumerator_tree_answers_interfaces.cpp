// The enumerator tree answers what its interfaces answer: an interface whose
// enumeration failed lists none of the cameras it still holds from an
// earlier round, and a close whose interface refuses the close answers that
// refusal (everything is released all the same).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/EAL/EAL_CalContext.h"
#include "Layers/EAL/EAL_DeviceEnumerator.h"
#include "Layers/EAL/EAL_IF_FGenTL.h"
#include "Layers/EAL/EAL_IF_kv3API.h"
#include "Layers/EAL/EAL_IF_kvFAPI_Top.h"
#include "platform/kv_log.h"

namespace test_enumerator_tree_answers_interfaces_test {
namespace {

// An FGenTL interface ("CALSim") whose cameras are bare CAL contexts; its
// enumeration and its close answer what the test sets. A refused
// enumeration keeps the list of the round before, as the real interfaces
// that fail before clearing do.
class ContextInterface : public EAL_DeviceEnumerator {
 public:
  ContextInterface() { SetName("CALSim"); }

  int32_t Enumerate() override {
    if (enumerate_result != KV_OK) return enumerate_result;
    ClearEnumeratedDevices();
    for (int i = 0; i < devices; ++i) {
      EAL_Device device;
      const std::string serial = "CTX-" + std::to_string(i);
      EXPECT_EQ(KV_OK, device.SetFeature(EAL_FEATURE_SERIAL_NUMBER, serial.c_str()));
      EXPECT_EQ(KV_OK, device.SetFeature(EAL_FEATURE_INTERFACE, "CALSim"));
      EXPECT_EQ(KV_OK, AddNextEnumeratedDevice(&device));
    }
    return KV_OK;
  }
  int32_t OpenDeviceHandler(EAL_Device*, void** handle) override {
    CAL_Context* ctx = EAL_CreateCalContext();
    if (ctx == nullptr) return KV_MEMORY_ALLOCATION;
    *handle = ctx;
    return KV_OK;
  }
  int32_t CloseDeviceHandler(void* handle) override {
    EAL_FreeCalContext(static_cast<CAL_Context*>(handle));
    closes += 1;
    return close_result;
  }

  int devices = 1;
  int32_t enumerate_result = KV_OK;
  int32_t close_result = KV_OK;
  int closes = 0;
};

// The third-generation API with one camera, its count answering what the
// test sets.
struct FakeKv3 {
  static FakeKv3*& Current() {
    static FakeKv3* current = nullptr;
    return current;
  }
  int32_t count_result = KV_OK;
  uint64_t handle = 0;

  static int32_t Count(uint32_t* count) {
    *count = 1;
    return Current()->count_result;
  }
  static int32_t Info(uint32_t, const char* name, char* buffer, uint32_t size) {
    if (std::string(name) != "device_sn") return KV_UNKNOWN_PARAM;
    std::snprintf(buffer, size, "%s", "KV3-0");
    return KV_OK;
  }
  static int32_t Open(uint32_t, ZTDEVICEHANDLE** handle) {
    *handle = reinterpret_cast<ZTDEVICEHANDLE*>(&Current()->handle);
    return KV_OK;
  }
  static int32_t Close(ZTDEVICEHANDLE*) { return KV_OK; }
};

class EnumeratorTree : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    FakeKv3::Current() = &kv3_;
    EAL_IF_kv3API_SetCalls(&calls_);
  }
  void TearDown() override {
    EAL_IF_kv3API_SetCalls(nullptr);
    FakeKv3::Current() = nullptr;
    TraceLevel = saved_level_;
  }

  // The product's root over an FGenTL node holding `iface`, and the
  // third-generation interface; owns both.
  std::unique_ptr<EAL_IF_kvFAPI_Top> Root(ContextInterface* iface) {
    EAL_DeviceEnumerator* subs[] = {iface};
    return std::make_unique<EAL_IF_kvFAPI_Top>(new EAL_IF_FGenTL(subs, 1),
                                               EAL_IF_kv3API::Create());
  }

  FakeKv3 kv3_;
  const EAL_Kv3ApiCalls calls_ = {FakeKv3::Count, FakeKv3::Info, FakeKv3::Open, FakeKv3::Close};
  uint8_t saved_level_ = 0;
};

std::string Serial(EAL_DeviceEnumerator& e, uint32_t index) {
  char text[64] = {};
  EAL_Device* device = e.GetEnumeratedDevice(index);
  if (device == nullptr) return "";
  EXPECT_EQ(KV_OK, device->GetFeature(EAL_FEATURE_SERIAL_NUMBER, text, sizeof(text)));
  return text;
}

TEST_F(EnumeratorTree, AFailedInterfaceListsNoneOfItsEarlierCameras) {
  struct Case {
    const char* what;
    void (*fail)(ContextInterface*, FakeKv3*);
    const char* still_listed;  // the serial of the other interface's camera
  };
  const Case cases[] = {
      {"FGenTL interface",
       [](ContextInterface* iface, FakeKv3*) { iface->enumerate_result = KV_TIMEOUT; }, "KV3-0"},
      {"third-generation interface",
       [](ContextInterface*, FakeKv3* kv3) { kv3->count_result = KV_TIMEOUT; }, "CTX-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kv3_ = FakeKv3{};
    auto* iface = new ContextInterface();
    std::unique_ptr<EAL_IF_kvFAPI_Top> root = Root(iface);
    ASSERT_EQ(KV_OK, root->Enumerate());
    ASSERT_EQ(2u, root->GetNumberOfEnumeratedDevices());

    c.fail(iface, &kv3_);
    EXPECT_EQ(KV_OK, root->Enumerate()) << "the other interface still lists its camera";
    EXPECT_EQ(1u, root->GetNumberOfEnumeratedDevices());
    EXPECT_EQ(c.still_listed, Serial(*root, 0));
  }
}

// The root's close of an FGenTL camera answers the first refused step (the
// acquisition stop, the close of the interface beneath the FGenTL node) and
// still closes the camera.
TEST_F(EnumeratorTree, RootCloseAnswersTheFirstRefusedStep) {
  struct Case {
    const char* what;
    void (*refuse)(ContextInterface*, kvFAPI_TopContext*);
    int32_t answer;
  };
  const Case cases[] = {
      {"interface refuses the close",
       [](ContextInterface* iface, kvFAPI_TopContext*) { iface->close_result = KV_ERRORCAMCONTEXT; },
       KV_ERRORCAMCONTEXT},
      // A running acquisition whose stop is refused: the producer streams
      // at the low level, which the stop does not serve.
      {"acquisition stop refused",
       [](ContextInterface*, kvFAPI_TopContext* top) {
         top->device.model.acquisition_running = 1;
         top->device.model.gentl_.ctx_->low_level_streaming = 1;
       },
       KV_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* iface = new ContextInterface();
    std::unique_ptr<EAL_IF_kvFAPI_Top> root = Root(iface);
    // The camera opens without the sensor's parameters: the bare context
    // has no camera behind it.
    ASSERT_EQ(KV_OK, root->SetSensorInitializationDisable(true));
    ASSERT_EQ(KV_OK, root->Enumerate());
    void* handle = nullptr;
    ASSERT_EQ(KV_OK, root->OpenDevice(EAL_OPEN_BY_SN, "CTX-0", &handle));
    c.refuse(iface, static_cast<kvFAPI_TopContext*>(handle));
    EXPECT_EQ(c.answer, root->CloseDeviceHandler(handle));
    EXPECT_EQ(1, iface->closes) << "the camera is closed all the same";
  }
}

// An interface whose cameras no longer fit the list answers the full list;
// the list keeps the cameras that fit.
TEST_F(EnumeratorTree, AnInterfaceBeyondTheFullListAnswersIt) {
  auto* first = new ContextInterface();
  auto* second = new ContextInterface();
  first->devices = 100;
  second->devices = 100;
  EAL_DeviceEnumerator* subs[] = {first, second};
  EAL_IF_FGenTL fgentl(subs, 2);
  EXPECT_EQ(KV_OK, fgentl.EnumerateSubenumerator(0));
  EXPECT_EQ(KV_TOOMANYDEVICES, fgentl.EnumerateSubenumerator(1));
  EXPECT_EQ(kEalMaxListedDevices, fgentl.GetNumberOfEnumeratedDevices());
}

// The FGenTL node alone: its close releases the CAL context through the
// interface and answers the interface's refusal.
TEST_F(EnumeratorTree, FGenTLCloseAnswersTheInterfacesRefusal) {
  auto* iface = new ContextInterface();
  EAL_DeviceEnumerator* subs[] = {iface};
  EAL_IF_FGenTL fgentl(subs, 1);
  ASSERT_EQ(KV_OK, fgentl.Enumerate());
  void* handle = nullptr;
  ASSERT_EQ(KV_OK, fgentl.OpenDevice(EAL_OPEN_BY_SN, "CTX-0", &handle));
  iface->close_result = KV_ERRORCAMCONTEXT;
  EXPECT_EQ(KV_ERRORCAMCONTEXT, fgentl.CloseDeviceHandler(handle));
  EXPECT_EQ(1, iface->closes);
}

}  // namespace
}  // namespace test_enumerator_tree_answers_interfaces_test
