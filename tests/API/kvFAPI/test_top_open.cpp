// The open and close road under the entry points: the FGenTL enumerator's
// producer handle and its failures, the simulator enumerator's refusals and
// the root's copy of a device's identity into a new device object.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/EAL/EAL_IF_FGenTL.h"
#include "Layers/EAL/EAL_IF_Simulator.h"
#include "Layers/EAL/EAL_IF_kvFAPI_Top.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/fake_enumerators.h"

namespace {

// A simulated camera device as the simulator lists it.
EAL_Device SimulatedDevice() {
  EAL_Device device;
  device.SetFeature(EAL_FEATURE_SERIAL_NUMBER, "00000001");
  device.SetFeature(EAL_FEATURE_INTERFACE, "CALSim");
  device.SetFeature(EAL_FEATURE_NAME, "Camera_Simulator");
  return device;
}

class QuietLog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
  }
  void TearDown() override { TraceLevel = saved_; }
  uint8_t saved_ = 2;
};

// ---- FGenTL ----

using FGenTLOpen = QuietLog;

TEST_F(FGenTLOpen, ProducerHandleWrapsARunningContext) {
  EAL_IF_FGenTL fgentl;
  EAL_Device device = SimulatedDevice();
  void* handle = nullptr;
  ASSERT_EQ(0, fgentl.OpenDeviceHandler(&device, &handle));
  auto* producer = static_cast<fgentl_context_t*>(handle);
  EXPECT_EQ(FGENTL_CONTEXT_MAGIC, producer->magic);
  EXPECT_EQ(EAL_FGENTL_SUB_CALSIM, producer->sub_interface);
  CAL_Context* cal = producer->cal_ctx;
  ASSERT_NE(nullptr, cal);
  EXPECT_NE(nullptr, cal->maintenance_thread);
  EXPECT_NE(nullptr, cal->mutex_cal_transaction);
  EXPECT_NE(nullptr, cal->mutex_cal_buffering);
  // The client calls accept the handle.
  EXPECT_EQ(GC_ERR_SUCCESS, FGTL_CheckFGenTLCtxMagic(producer, "test"));
  EXPECT_EQ(0, fgentl.CloseDeviceHandler(handle));
}

TEST_F(FGenTLOpen, ArgumentAndInterfaceRefusals) {
  EAL_IF_FGenTL fgentl;
  EAL_Device device = SimulatedDevice();
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, fgentl.OpenDeviceHandler(&device, nullptr));
  EXPECT_EQ(GC_ERR_INVALID_HANDLE,
            fgentl.OpenDeviceHandler(&device, reinterpret_cast<void**>(UINTPTR_MAX)));
  void* handle = nullptr;
  EAL_Device third_generation;
  third_generation.SetFeature(EAL_FEATURE_INTERFACE, "V3API");
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, fgentl.OpenDeviceHandler(&third_generation, &handle));
  // The USB interfaces' own refusal: a device without a USB node.
  for (const char* name : {"USB3", "U3V"}) {
    SCOPED_TRACE(name);
    EAL_Device usb;
    usb.SetFeature(EAL_FEATURE_INTERFACE, name);
    EXPECT_EQ(KV_INVALID_HANDLE, fgentl.OpenDeviceHandler(&usb, &handle));
    EXPECT_EQ(nullptr, handle);
  }
  // The PCIe interface's own refusal: a device without a node to open.
  EAL_Device pcie;
  pcie.SetFeature(EAL_FEATURE_INTERFACE, "PCIe");
  EXPECT_EQ(KV_INVALID_HANDLE, fgentl.OpenDeviceHandler(&pcie, &handle));
  EXPECT_EQ(nullptr, handle);
}

TEST_F(FGenTLOpen, CloseRefusesForeignHandlesAndLeavesThemAlone) {
  EAL_IF_FGenTL fgentl;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, fgentl.CloseDeviceHandler(nullptr));
  EXPECT_EQ(GC_ERR_INVALID_HANDLE,
            fgentl.CloseDeviceHandler(reinterpret_cast<void*>(UINTPTR_MAX)));

  EAL_Device device = SimulatedDevice();
  void* handle = nullptr;
  ASSERT_EQ(0, fgentl.OpenDeviceHandler(&device, &handle));
  auto* producer = static_cast<fgentl_context_t*>(handle);
  producer->magic = 0;
  EXPECT_EQ(KV_INVALID_HANDLE, fgentl.CloseDeviceHandler(handle));
  producer->magic = FGENTL_CONTEXT_MAGIC;
  producer->sub_interface = 4;
  EXPECT_EQ(KV_INVALID_HANDLE, fgentl.CloseDeviceHandler(handle));
  // Nothing was stopped by the refused closes.
  EXPECT_NE(nullptr, producer->cal_ctx->maintenance_thread);
  producer->sub_interface = EAL_FGENTL_SUB_CALSIM;
  EXPECT_EQ(0, fgentl.CloseDeviceHandler(handle));
}

// Operating-system and CAL calls that fail on demand.
struct FailingOps {
  static inline int mutexes_left = 0;
  static inline int32_t start_answer = 0;
  static HANDLE CreateMutexOrFail() {
    if (mutexes_left == 0) return nullptr;
    mutexes_left -= 1;
    return CreateMutex(nullptr, FALSE, nullptr);
  }
  static int32_t StartOrFail(CAL_Context* ctx) {
    return start_answer == 0 ? CAL_Start(ctx) : start_answer;
  }
};

class FGenTLOpenFailure : public QuietLog {
 protected:
  void SetUp() override {
    QuietLog::SetUp();
    previous_ = EAL_IF_FGenTL_SetOps(&ops_);
  }
  void TearDown() override {
    EAL_IF_FGenTL_SetOps(previous_);
    QuietLog::TearDown();
  }
  const EAL_FGenTLOps ops_ = {FailingOps::CreateMutexOrFail, FailingOps::StartOrFail};
  const EAL_FGenTLOps* previous_ = nullptr;
};

// A failed open hands out nothing and leaves nothing behind (the leak check
// of the test build sees the context, the simulator and its thread, the
// partition table and the mutexes).
TEST_F(FGenTLOpenFailure, MissingMutexOrMaintenanceFailsTheOpen) {
  struct Case {
    const char* label;
    int mutexes;
    int32_t start_answer;
  };
  const Case cases[] = {{"no mutex", 0, 0},
                        {"second mutex missing", 1, 0},
                        {"maintenance not started", 2, GC_ERR_NOT_INITIALIZED}};
  for (const Case& c : cases) {
    FailingOps::mutexes_left = c.mutexes;
    FailingOps::start_answer = c.start_answer;
    EAL_IF_FGenTL fgentl;
    EAL_Device device = SimulatedDevice();
    void* handle = nullptr;
    EXPECT_EQ(GC_ERR_NOT_INITIALIZED, fgentl.OpenDeviceHandler(&device, &handle)) << c.label;
    EXPECT_EQ(nullptr, handle) << c.label;
  }
  FailingOps::mutexes_left = 2;
  FailingOps::start_answer = 0;
  EAL_IF_FGenTL fgentl;
  EAL_Device device = SimulatedDevice();
  void* handle = nullptr;
  EXPECT_EQ(0, fgentl.OpenDeviceHandler(&device, &handle));
  EXPECT_EQ(0, fgentl.CloseDeviceHandler(handle));
}

TEST_F(FGenTLOpenFailure, FailedOpenReachesTheCallerThroughTheRoot) {
  FailingOps::mutexes_left = 0;
  FailingOps::start_answer = 0;
  int32_t count = 1;
  ASSERT_EQ(KV_OK, kvSetParam(nullptr, "cam_simulators_count", &count, 4, kvTypeInteger));
  uint32_t listed = 0;
  ASSERT_EQ(KV_OK, kvGetNumberDevices(&listed));
  KVHANDLE handle = nullptr;
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, kvOpenDevice(0, &handle));
  EXPECT_EQ(nullptr, handle);
  count = 0;
  kvSetParam(nullptr, "cam_simulators_count", &count, 4, kvTypeInteger);
}

// ---- simulator ----

using SimulatorHandlers = QuietLog;

TEST_F(SimulatorHandlers, RefusalsOfOpenAndClose) {
  EAL_DeviceEnumerator* simulator = EAL_IF_Simulator::Create();
  EAL_Device device = SimulatedDevice();
  EXPECT_EQ(KV_INVALID_ARG, simulator->OpenDeviceHandler(&device, nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE,
            simulator->OpenDeviceHandler(&device, reinterpret_cast<void**>(UINTPTR_MAX)));
  EXPECT_EQ(KV_INVALID_ARG, simulator->CloseDeviceHandler(nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE, simulator->CloseDeviceHandler(reinterpret_cast<void*>(UINTPTR_MAX)));

  void* handle = nullptr;
  ASSERT_EQ(KV_OK, simulator->OpenDeviceHandler(&device, &handle));
  auto* cal = static_cast<CAL_Context*>(handle);
  cal->api_magic = 0;
  EXPECT_EQ(KV_INVALID_HANDLE, simulator->CloseDeviceHandler(cal));
  EXPECT_NE(nullptr, cal->DAL_ctx.cam_simulator);  // nothing freed
  cal->api_magic = CAL_API_MAGIC;
  EXPECT_EQ(KV_OK, simulator->CloseDeviceHandler(cal));
  delete simulator;
}

TEST_F(SimulatorHandlers, OpenedContextPassesTheCheckWithItsDefaults) {
  EAL_DeviceEnumerator* simulator = EAL_IF_Simulator::Create();
  EAL_Device device = SimulatedDevice();
  void* handle = nullptr;
  ASSERT_EQ(KV_OK, simulator->OpenDeviceHandler(&device, &handle));
  auto* cal = static_cast<CAL_Context*>(handle);
  EXPECT_EQ(GC_ERR_SUCCESS, CAL_CheckContext(cal));
  EXPECT_EQ(static_cast<void*>(cal), cal->DAL_ctx.os_driver_handle);
  // The file access takes the simulated flash's own erase unit.
  EXPECT_EQ(SIMUL_FLASH_SECTOR_SIZE, cal->MAL_ctx_fw_flash.memory_info.sector_size_bytes);
  // Simulated camera defaults: 1024 x 512, read through the feature bridge.
  uint32_t width = 0;
  size_t size = sizeof(width);
  EXPECT_EQ(GC_ERR_SUCCESS, FGTL_GetParam_from_CAL(cal, 0x200210, &width, &size));
  EXPECT_EQ(1024u, width);
  EXPECT_EQ(KV_OK, simulator->CloseDeviceHandler(cal));
  delete simulator;
}

// ---- root: the device object of a new handle ----

// An "FGenTL" stand-in whose open hands out a bare producer handle and whose
// close frees it.
class BareFGenTL : public fake_eal::Enumerator {
 public:
  BareFGenTL() : Enumerator("FGenTL", false) {}
  int32_t OpenDeviceHandler(EAL_Device*, void** handle) override {
    auto* producer = static_cast<fgentl_context_t*>(std::calloc(1, sizeof(fgentl_context_t)));
    producer->magic = FGENTL_CONTEXT_MAGIC;
    *handle = producer;
    return KV_OK;
  }
  int32_t CloseDeviceHandler(void* handle) override {
    closes += 1;
    std::free(handle);
    return KV_OK;
  }
  int closes = 0;
};

class RootDevice : public QuietLog {
 protected:
  void SetUp() override {
    QuietLog::SetUp();
    fgentl_ = new BareFGenTL();
    root_ = new EAL_IF_kvFAPI_Top(fgentl_, new fake_eal::Enumerator("V3API", false));
  }
  void TearDown() override {
    delete root_;
    QuietLog::TearDown();
  }
  kvFAPI_TopContext* Open(EAL_Device* device) {
    device->SetFeature(EAL_FEATURE_INTERFACE, "PCIe");
    void* handle = nullptr;
    EXPECT_EQ(KV_OK, root_->OpenDeviceHandler(device, &handle));
    return static_cast<kvFAPI_TopContext*>(handle);
  }
  BareFGenTL* fgentl_ = nullptr;
  EAL_IF_kvFAPI_Top* root_ = nullptr;
};

TEST_F(RootDevice, ModelIdFromFeatureNameOrProductTable) {
  struct Case {
    const char* name;
    const char* model_feature;
    int32_t expected;
  };
  const Case cases[] = {{"Camera_Simulator", "", 142},
                        {"SomeCamera", "", 151},
                        {"Camera_Simulator", "7", 7}};
  // The bare producer answers no feature read: the open ignores the failing
  // initialisation only with the sensor initialisation disabled.
  root_->SetSensorInitializationDisable(true);
  for (const Case& c : cases) {
    EAL_Device device;
    device.SetFeature(EAL_FEATURE_SERIAL_NUMBER, "ZZZ99999999");
    device.SetFeature(EAL_FEATURE_NAME, c.name);
    device.SetFeature(EAL_FEATURE_MODEL_ID, c.model_feature);
    kvFAPI_TopContext* top = Open(&device);
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(c.expected, top->device.model.device_model_id.value) << c.name;
    EXPECT_EQ(KV_OK, root_->CloseDeviceHandler(top));
  }
  EXPECT_EQ(3, fgentl_->closes);
}

TEST_F(RootDevice, IdentityTextsAndRootSettingsAreCopied) {
  EAL_Device device;
  device.SetFeature(EAL_FEATURE_SERIAL_NUMBER, "ABCDEFGHIJKLMNOPQRSTUVWXY");  // 25
  device.SetFeature(EAL_FEATURE_USER_ID, "cam-left");
  device.SetFeature(EAL_FEATURE_TYPE, "U3V");
  device.SetFeature(EAL_FEATURE_FPGA1_VERSION, "F1.2");
  device.SetFeature(EAL_FEATURE_SENSOR_ID, "31");
  root_->_auto_bandwidth_calculation = false;
  root_->_proc_num_threads = 5;
  // The bare producer answers no feature read: the open ignores the failing
  // initialisation only with the sensor initialisation disabled.
  root_->SetSensorInitializationDisable(true);
  kvFAPI_TopContext* top = Open(&device);
  ASSERT_NE(nullptr, top);
  const KvApiToGentlParamModel& model = top->device.model;
  EXPECT_STREQ("ABCDEFGHIJKLMNOPQRS", model.device_sn_text);
  EXPECT_STREQ("cam-left", model.device_user_id_text);
  EXPECT_STREQ("F1.2", model.version_fpga1_text);
  EXPECT_EQ(31, model.sensor_model_id.value);
  EXPECT_EQ(1, model.is_u3v_device);
  EXPECT_EQ(0, model.auto_bandwidth_calculation.value);
  EXPECT_EQ(5, model.proc_num_threads.value);
  EXPECT_EQ(1, model.cam_sensor_init_disabled.value);
  EXPECT_EQ(KV_OK, root_->CloseDeviceHandler(top));
}

TEST_F(RootDevice, SensorInitDisabledSetsTheCameraFlagWhenInRange) {
  root_->SetSensorInitializationDisable(true);
  EAL_Device device;
  kvFAPI_TopContext* top = Open(&device);
  ASSERT_NE(nullptr, top);
  EXPECT_EQ(1, top->device.model.cam_sensor_init_disabled.value);
  EXPECT_EQ(KV_OK, root_->CloseDeviceHandler(top));
}

TEST_F(RootDevice, CloseRefusals) {
  EXPECT_EQ(KV_INVALID_ARG, root_->CloseDeviceHandler(nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE, root_->CloseDeviceHandler(reinterpret_cast<void*>(UINTPTR_MAX)));
  uint32_t foreign[4] = {0x1234u};
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, root_->CloseDeviceHandler(foreign));
  // A third-generation handle goes to "V3API", whatever it answers.
  uint32_t third_generation[4] = {kApiMagicKv3Api};
  EXPECT_EQ(KV_OK, root_->CloseDeviceHandler(third_generation));
  EXPECT_EQ(0, fgentl_->closes);
}

// A device whose acquisition mutex cannot be made is handed out neither to
// a camera's open nor as a processing-only device: its acquisition start,
// stop, image retrieval and close would run without their lock. The open
// gives the producer handle back.
struct FailingDeviceOps {
  static HANDLE NoMutex() { return nullptr; }
};

TEST_F(RootDevice, NoAcquisitionMutexFailsTheOpenAndGivesTheProducerBack) {
  const kvFAPI_DeviceOps failing = {FailingDeviceOps::NoMutex};
  const kvFAPI_DeviceOps* previous = kvFAPI_Device_SetOps(&failing);
  root_->SetSensorInitializationDisable(true);
  EAL_Device device;
  device.SetFeature(EAL_FEATURE_INTERFACE, "PCIe");
  void* handle = nullptr;
  EXPECT_EQ(KV_MEMORY_ALLOCATION, root_->OpenDeviceHandler(&device, &handle));
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ(1, fgentl_->closes);
  void* processing = nullptr;
  EXPECT_EQ(KV_INVALID_ARG, OpenProcessing(&processing));
  EXPECT_EQ(nullptr, processing);
  kvFAPI_Device_SetOps(previous);

  // With the mutex made again both opens work.
  kvFAPI_TopContext* top = Open(&device);
  ASSERT_NE(nullptr, top);
  EXPECT_NE(nullptr, top->device.acquisition_mutex);
  EXPECT_EQ(KV_OK, root_->CloseDeviceHandler(top));
  ASSERT_EQ(KV_OK, OpenProcessing(&processing));
  EXPECT_NE(nullptr, static_cast<kvFAPI_TopContext*>(processing)->device.acquisition_mutex);
  EXPECT_EQ(KV_OK, CloseProcessing(processing));
}

TEST_F(RootDevice, UnknownSubEnumeratorIsRefused) {
  EAL_Device device;
  void* handle = nullptr;
  fake_eal::Enumerator other("Other", false);
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, root_->InitializeDevice(&device, &handle, &other));
  EXPECT_EQ(KV_INVALID_ARG, root_->InitializeDevice(&device, &handle, nullptr));
  EXPECT_EQ(KV_INVALID_ARG, root_->InitializeDevice(&device, nullptr, &other));
}

}  // namespace
