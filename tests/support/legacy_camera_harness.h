// A legacy camera set up for tests of the legacy library: installs the
// product data a camera needs to be opened and initialised (a product row,
// model-table rows, legacy sensor-type rows, supported-parameter rows,
// embedded profile copies and an install directory), a test family entry set
// whose ParseProfile records the text it is given and whose worker streams
// through the streaming primitives, and restores everything on destruction.
//
// The camera is the virtual camera (serial 81, shared-memory object
// /dev/shm/w5api_00000051) or a legacy USB 3.0 camera of the kit opened
// through the USB 3.0 transport (bus 0xC1, address 0x15, shared-memory object
// /dev/shm/w5api_USB193_021), or a legacy USB 2.0 camera of the kit (an FX2
// with its firmware running and its FPGA configured) opened through the USB
// 2.0 transport (bus 0xC2, address 0x16, shared-memory object
// /dev/shm/w5api_USB194_022). Only one test executable may use them, and
// every handle must be closed before the harness goes.
//
// The USB 2.0 camera's model code follows from its product row's model id
// (kKitUsb2ModelCode: model id 117); its serial number is in its EEPROM at
// byte 8, and the sensor calculators of its model code are the MT9P031 set.
// A za (or zy) model-table row for it: UseZaFamily / UseZyFamily with a
// timing profile text (tests/support/legacy_za_profile.h), served as the file
// of sensor variant 3 and its embedded copy; every handle of the camera
// gets the sensor-variant word (3 unless SetSensorVariant says otherwise).
//
// A zk model-table row for the kit USB 3.0 camera: UseZkFamily with a
// timing profile text, served as the row's profile file; the kit then
// answers the zk FPGA type word.
//
// A ze model-table row for the kit USB 3.0 camera: UseZeFamily with a
// timing profile text; the camera's legacy sensor type becomes the CCD type.
//
// A zt model-table row for the kit USB 3.0 camera: UseZtFamily with a
// timing profile text, and the direct quadlet and TG port on every handle
// of the camera.
//
// A test may instead give the camera a real family (UseRealFamily: a
// model-table row in legacy/ztModelTable.def's form, whose family and the
// families it builds on keep the library's entry sets), and may put the
// kit's direct timing-generator and quadlet port (legacy_direct_port.h) on
// the test's handles (UseDirectPort): the port reaches the camera's timing
// generator model (the kit camera's own, shared with its USB 3.0 frames, or
// the harness's model for the virtual camera).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "USB20/transport/Usb20Calculators.h"
#include "USB20/transport/Usb20Transport.h"
#include "USB30/transport/Usb30Identity.h"
#include "USB30/transport/Usb30Transport.h"
#include "kvApi/kv3SupportedParams.h"
#include "legacy/comStuff.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztStreaming.h"
#include "legacy/ztApi.h"
#include "legacy/zaEntrySet.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProducts.h"
#include "legacy/ztResources.h"
#include "legacy/ztTransportHooks.h"
#include "legacy/ztVirtualCamera.h"
#include "tests/support/fake_hw/legacy_direct_port.h"
#include "tests/support/fake_hw/legacy_frame_source.h"
#include "tests/support/fake_hw/legacy_fx2_camera.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/support/temp_dir.h"

namespace kvtest {

// What the test family's ParseProfile saw, and what it answers.
struct RecordedParse {
  int calls = 0;
  std::string text;
  uint32_t family_at_parse = 0;
  int32_t answer = 0;
};

inline RecordedParse& LegacyParseRecord() {
  static RecordedParse record;
  return record;
}

inline int32_t LegacyRecordingParseProfile(ZTDEVICEHANDLE*, _CAMERA* camera,
                                           const char* text) {
  RecordedParse& record = LegacyParseRecord();
  ++record.calls;
  record.text = text != nullptr ? text : "<null>";
  record.family_at_parse = camera != nullptr ? camera->model_family : 0xFFFFFFFFu;
  return record.answer;
}

inline int32_t LegacyTestPollStatus(ZTDEVICEHANDLE*, _CAMERA*) { return 0; }

// The test family's acquisition worker. It streams through the streaming
// primitives and appends one field record per transfer to the field queue
// (its field counter carries the field's sequence number, from 1: on a kit
// camera the counter the transfer carries plus 1, or 0 for a transfer that
// does not carry one whole; else the transfer's place in the stream).
enum class WorkerMode {
  kStream,        // reports running, appends `fields` records, runs until stopped
  kEndsByItself,  // as kStream until `release`, then clears the flag and ends
  kFailsToStart,  // writes `start_status` and ends
  kEndsSilently,  // ends without reporting anything
  kIgnoresStop,   // reports running, then runs until `release` is set
};

struct LegacyWorkerScript {
  WorkerMode mode = WorkerMode::kStream;
  uint32_t fields = 0;
  uint32_t start_status = 77;
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  // Set by a worker that ran on after a stop, once it wrote to the context.
  std::atomic<bool> touched_context_late{false};
  // The size value the worker starts image streaming with (packets per
  // transfer on a USB camera), and whether the transfers carry the kit
  // frame source's counter.
  uint32_t stream_size_value = 4096;
  bool counted_transfers = false;
};

inline LegacyWorkerScript& LegacyWorker() {
  static LegacyWorkerScript script;
  return script;
}

inline void LegacyAppendField(_CAMERA* camera, uint32_t sequence) {
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  if (WaitForSingleObject(ztFieldQueueMutex(camera), 1000) != 0) return;
  const uint32_t next = (state->write_index + 1) % state->field_buffer_count;
  if (next != state->read_index) {
    state->field_records[state->write_index]->field_counter = sequence;
    state->write_index = next;
    state->counters[0] += 1;
    SetEvent(ztFieldReadyEvent(camera));
  }
  ReleaseMutex(ztFieldQueueMutex(camera));
}

// Fields the worker queued so far, read under the queue mutex.
inline uint32_t LegacyQueuedFields(_CAMERA* camera) {
  if (WaitForSingleObject(ztFieldQueueMutex(camera), 1000) != 0) return 0;
  const uint32_t count = ztAcquisitionStateOf(camera)->counters[0];
  ReleaseMutex(ztFieldQueueMutex(camera));
  return count;
}

// Waits up to `ms` for the next field of a running acquisition and takes it
// (a test failure and null when none comes).
inline ZtFieldRecord* NextLegacyField(ZTDEVICEHANDLE* handle, uint32_t ms) {
  const int32_t waited = ztWaitForField(handle, ms);
  EXPECT_EQ(KV_OK, waited);
  if (waited != KV_OK) return nullptr;
  ZtFieldRecord* field = nullptr;
  EXPECT_EQ(KV_OK, ztAcquireField(handle, &field));
  return field;
}

// Stops an acquisition the test worker ran and closes the camera: the frame
// record the family's frame updates made (the family's worker frees it at its
// stop, the test worker does not) goes first.
inline void CloseAfterTestWorker(ZTDEVICEHANDLE* handle) {
  _CAMERA* camera = handle->camera;
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle));
  LegacyWorker().release = true;
  std::free(state->current_frame);
  state->current_frame = nullptr;
  *ztctx::frame_is_bayer(camera) = 0;
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

inline void* LegacyTestWorker(void* argument) {
  auto* handle = static_cast<ZTDEVICEHANDLE*>(argument);
  _CAMERA* camera = handle->camera;
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  LegacyWorkerScript& script = LegacyWorker();
  script.started += 1;
  switch (script.mode) {
    case WorkerMode::kFailsToStart:
      ztStoreFlag(state->start_status, script.start_status);
      script.ended += 1;
      return nullptr;
    case WorkerMode::kEndsSilently:
      script.ended += 1;
      return nullptr;
    default:
      break;
  }
  if (ztStartImageStreaming(handle, camera, script.stream_size_value, 0, 0,
                            kZtStreamMinTransfers) != KV_OK) {
    ztStoreFlag(state->start_status, KV_NOT_INITIALIZED);
    script.ended += 1;
    return nullptr;
  }
  ztStoreFlag(state->running, 1);
  uint32_t taken = 0;
  while (taken < script.fields && ztLoadFlag(state->running) != 0) {
    if (ztWaitForImage(handle, camera, 100) != KV_OK) continue;
    void* buffer = nullptr;
    if (ztAcquireFirstImage(handle, camera, &buffer) != KV_OK) continue;
    ++taken;
    uint32_t sequence = taken;
    if (script.counted_transfers) {
      // A transfer that does not hold one whole counted transfer gets 0.
      uint64_t counter = 0;
      sequence = fakehw::LegacyFrameSource::CounterOf(
                     static_cast<const uint8_t*>(buffer),
                     static_cast<uint32_t>(camera->stream_max_buffer_size), &counter)
                     ? static_cast<uint32_t>(counter + 1)
                     : 0;
    }
    LegacyAppendField(camera, sequence);
  }
  if (script.mode == WorkerMode::kEndsByItself) {
    while (!script.release.load()) Sleep(1);
    ztStoreFlag(state->running, 0);
  } else if (script.mode == WorkerMode::kIgnoresStop) {
    while (!script.release.load()) Sleep(1);
    Sleep(50);
    state->counters[2] += 1;
    script.touched_context_late = true;
  } else {
    while (ztLoadFlag(state->running) != 0) Sleep(1);
  }
  ztStopImageStreaming(handle, camera);
  script.ended += 1;
  return nullptr;
}

// Which camera the harness sets up.
enum class LegacyHarnessCamera {
  kVirtual,  // the virtual camera of the legacy library
  kKitUsb3,  // a legacy USB 3.0 camera of the kit behind the USB 3.0 transport
  kKitUsb2,  // a legacy USB 2.0 camera of the kit behind the USB 2.0 transport
};

// The sensor layer's video start and stop of a kit USB 3.0 camera, as the
// sensor layer's set-up would install them on the device record: here just
// the camera's stream requests.
inline int32_t LegacyKitStartVideo(ZTDEVICEHANDLE* handle, _CAMERA*) {
  return static_cast<int32_t>(VrReqUSB30(handle, kVrStartStream, 0, 0, nullptr, 0, 1, 1));
}
inline int32_t LegacyKitStopVideo(ZTDEVICEHANDLE* handle) {
  return static_cast<int32_t>(VrReqUSB30(handle, kVrStopStream, 0, 0, nullptr, 0, 1, 1));
}

// The direct port the harness puts on every kit camera handle the USB 3.0
// transport fills (null: none).
inline fakehw::LegacyDirectTgPort*& LegacyHarnessDirectPort() {
  static fakehw::LegacyDirectTgPort* port = nullptr;
  return port;
}
// The sensor-variant word of the harness's kit camera: what the transport
// reads from the camera at open. It belongs to the camera, so every handle
// the transport fills gets it (the harness's own opens and the library's:
// the enumerator's, the status thread's). Null: the transport's record is
// left as it is.
inline const uint32_t*& LegacyHarnessSensorVariant() {
  static const uint32_t* variant = nullptr;
  return variant;
}
inline void LegacyHarnessGiveSensorVariant(ZTDEVICEHANDLE* handle) {
  if (LegacyHarnessSensorVariant() == nullptr || handle == nullptr) return;
  if (handle->device == nullptr || handle->device == reinterpret_cast<ZTUSBDEVICE*>(~uintptr_t{0})) return;
  handle->device->sensor_variant = *LegacyHarnessSensorVariant();
}
inline void LegacyHarnessFillTransport(ZTDEVICEHANDLE* handle) {
  FillTransportUSB30(handle);
  LegacyHarnessGiveSensorVariant(handle);
  if (LegacyHarnessDirectPort() != nullptr) LegacyHarnessDirectPort()->Install(handle);
}
inline void LegacyHarnessFillTransport20(ZTDEVICEHANDLE* handle) {
  FillTransportUSB20(handle);
  LegacyHarnessGiveSensorVariant(handle);
}

// The entry sets a family initialiser reads: its own and those of the
// initialisers it builds on (empty for an unknown initialiser).
inline std::vector<ZtEntrySet> LegacyFamilyEntrySets(ZtFamilyInitFn initialiser) {
  // Every line built on the zf family also takes the zt family's bad-pixel
  // list save (the zf initialiser writes it).
  if (initialiser == &zf_InitFtbl) return {kEntrySetZf, kEntrySetZt};
  if (initialiser == &zt_InitFtbl) return {kEntrySetZf, kEntrySetZt};
  if (initialiser == &zl_InitFtbl) return {kEntrySetZf, kEntrySetZt, kEntrySetZl};
  if (initialiser == &za_InitFtbl) return {kEntrySetZf, kEntrySetZt, kEntrySetZa};
  if (initialiser == &zy_InitFtbl) return {kEntrySetZf, kEntrySetZt, kEntrySetZa, kEntrySetZy};
  if (initialiser == &zk_InitFtbl) {
    return {kEntrySetZf, kEntrySetZt, kEntrySetZa, kEntrySetZy, kEntrySetZk};
  }
  if (initialiser == &tg_InitFtbl) return {kEntrySetZf, kEntrySetZt, kEntrySetZl, kEntrySetTg};
  // The ze family also takes the zk family's mode, buffer, counter and
  // bus-speed entries.
  if (initialiser == &ze_InitFtbl) {
    return {kEntrySetZf, kEntrySetZt, kEntrySetZl, kEntrySetTg, kEntrySetZk, kEntrySetZe};
  }
  return {};
}

class LegacyCameraHarness {
 public:
  static constexpr char kModelName[] = "HarnessVirtualModel";
  static constexpr uint32_t kSerial = kZtVirtualSerial;
  static constexpr char kShmPath[] = "/dev/shm/w5api_00000051";
  // The kit USB 3.0 camera: its serial number, place on the bus and context.
  static constexpr uint32_t kKitSerial = 0x00C1A115;
  static constexpr uint8_t kKitBus = 0xC1;
  static constexpr uint8_t kKitAddress = 0x15;
  static constexpr char kKitShmPath[] = "/dev/shm/w5api_USB193_021";
  static constexpr uint32_t kKitSalType = 5;
  // The kit camera's ring: buffers, transfers in flight, packets per
  // transfer (one 1024-byte packet on SuperSpeed).
  static constexpr uint32_t kKitRingBuffers = 16;
  static constexpr uint32_t kKitInFlight = 4;
  static constexpr uint32_t kKitTransferBytes = 1024;
  // The kit USB 2.0 camera: serial number (EEPROM byte 8, low byte first),
  // place on the bus, context, the model id of its product row and the model
  // code the transport derives from it.
  static constexpr uint32_t kKitUsb2Serial = 0x00C2A116;
  static constexpr uint8_t kKitUsb2Bus = 0xC2;
  static constexpr uint8_t kKitUsb2Address = 0x16;
  static constexpr char kKitUsb2ShmPath[] = "/dev/shm/w5api_USB194_022";
  static constexpr uint32_t kKitUsb2ModelId = 117;
  static constexpr uint32_t kKitUsb2ModelCode = Usb20ModelCode("KVU1");
  static constexpr uint32_t kKitUsb2EepromSerialAddress = 8;

  // model_code: what the camera reports; product: whether a product row
  // serves its serial; color/cooled: the product row's flags.
  explicit LegacyCameraHarness(uint32_t model_code, bool product = true,
                               uint8_t color = 1, uint8_t cooled = 0)
      : LegacyCameraHarness(LegacyHarnessCamera::kVirtual, model_code, product, color, cooled) {}

  LegacyCameraHarness(LegacyHarnessCamera camera, uint32_t model_code, bool product = true,
                      uint8_t color = 1, uint8_t cooled = 0)
      : camera_kind_(camera), model_code_(model_code), install_("legacy_harness") {
    LegacyParseRecord() = RecordedParse{};
    install_dir_ = install_.path().string() + "/";
    previous_install_ = com_SetInstallDirectory(install_dir_.c_str());
    ztSetVirtualCameraProduct(kModelName, model_code);

    product_row_ = ZTPRODUCTINFO{};
    product_row_.legacy_code = serial() & kLegacySerialMask;
    product_row_.model_id = kit_usb2() ? kKitUsb2ModelId : 0x4D11;
    product_row_.model_name = kModelName;
    product_row_.sensor_id = 7;
    product_row_.cooled = cooled;
    product_row_.color = color;
    product_row_.life_cycle = "active";
    products_ = ZtProductTables{&product_row_, product ? 1u : 0u, nullptr, 0};
    previous_products_ = ztSetProductTables(&products_);

    sal_type_rows_[0] = ZtModelCodeRow{model_code, kKitSalType};
    sal_types_ = ZtModelCodeTable{sal_type_rows_, kit() ? 1u : 0u};
    previous_types_ = ztSetSalSensorTypes(&sal_types_);
    resources_table_ = ZtResourceTable{nullptr, 0};
    previous_resources_ = ztSetResourceTable(&resources_table_);
    models_ = ZtModelTable{nullptr, 0};
    previous_models_ = ztSetModelTable(&models_);

    // The test family: every initialiser that writes ParseProfile or
    // PollStatus takes them from these sets.
    std::memset(&family_, 0, sizeof(family_));
    family_.ParseProfile = LegacyRecordingParseProfile;
    family_.WorkerThread = LegacyTestWorker;
    LegacyWorker().mode = WorkerMode::kStream;
    LegacyWorker().fields = 0;
    LegacyWorker().release = false;
    LegacyWorker().started = 0;
    LegacyWorker().ended = 0;
    LegacyWorker().touched_context_late = false;
    LegacyWorker().stream_size_value = kit() ? kKitTransferBytes / 1024 : 4096;
    LegacyWorker().counted_transfers = kit();
    for (uint32_t set = 0; set < kEntrySetCount; ++set) {
      previous_sets_[set] = ztSetFamilyEntrySet(static_cast<ZtEntrySet>(set),
                                                set == kEntrySetCommon ||
                                                        set == kEntrySetSalBridge
                                                    ? nullptr
                                                    : &family_);
    }

    if (kit()) {
      usb_bus_ = std::make_unique<fakehw::UsbBus>();
      fakehw::LegacyUsb3Camera::Options options;
      options.bus = kKitBus;
      options.address = kKitAddress;
      kit_ = std::make_unique<fakehw::LegacyUsb3Camera>(usb_bus_.get(), options);
      kit_->PutDescriptor(fakehw::LegacyUsb3Camera::Descriptor{});
      fakehw::LegacyUsb3Camera::DeviceInfo info;
      info.model_code = model_code;
      info.serial = kKitSerial;
      kit_->PutDeviceInfo(info);
      previous_open_ = ztSetOpenDeviceUSB30(OpenDeviceUSB30);
      previous_fill_ = ztSetFillTransportUSB30(LegacyHarnessFillTransport);
      previous_user_id_ = ztSetReadDeviceUserIdUSB30(ReadDeviceUserIdUSB30);
    }
    if (kit_usb2()) {
      EXPECT_EQ(kKitUsb2ModelCode, model_code)
          << "the kit USB 2.0 camera's model code follows from its model id";
      usb_bus_ = std::make_unique<fakehw::UsbBus>();
      MakeFx2Camera(2048);
      previous_open20_ = ztSetOpenDeviceUSB20(OpenDeviceUSB20);
      previous_fill20_ = ztSetFillTransportUSB20(LegacyHarnessFillTransport20);
      previous_install20_ = ztSetInstallSensorCalculators(Usb20InstallSensorCalculators);
      calculator_rows_[0] = ZtModelCodeRow{kKitUsb2ModelCode, kUsb20SetMt9p031};
      calculators_ = ZtModelCodeTable{calculator_rows_, 1};
      previous_calculators_ = ztSetUsb20Calculators(&calculators_);
      sensor_variant_ = 3;
    }
    if (camera_kind_ != LegacyHarnessCamera::kVirtual) LegacyHarnessSensorVariant() = &sensor_variant_;
  }

  ~LegacyCameraHarness() {
    LegacyHarnessDirectPort() = nullptr;
    LegacyHarnessSensorVariant() = nullptr;
    for (uint32_t set = 0; set < kEntrySetCount; ++set) {
      ztSetFamilyEntrySet(static_cast<ZtEntrySet>(set), previous_sets_[set]);
    }
    if (supported_installed_) kv3API_SetSupportedParamTable(previous_supported_);
    ztSetModelTable(previous_models_);
    ztSetResourceTable(previous_resources_);
    ztSetSalSensorTypes(previous_types_);
    ztSetProductTables(previous_products_);
    ztSetVirtualCameraProduct(nullptr, 0);
    com_SetInstallDirectory(previous_install_);
    com_SetVariantSerials(nullptr);
    LegacyWorker().release = true;
    if (kit()) {
      ztSetOpenDeviceUSB30(previous_open_);
      ztSetFillTransportUSB30(previous_fill_);
      ztSetReadDeviceUserIdUSB30(previous_user_id_);
      EXPECT_TRUE(kit_->violations().empty()) << kit_->violations().front();
      port_.reset();
      kit_.reset();
      EXPECT_EQ(0, usb_bus_->counts().live_handles) << "the kit camera was left open";
      usb_bus_.reset();
    }
    if (kit_usb2()) {
      ztSetUsb20Calculators(previous_calculators_);
      ztSetInstallSensorCalculators(previous_install20_);
      ztSetFillTransportUSB20(previous_fill20_);
      ztSetOpenDeviceUSB20(previous_open20_);
      EXPECT_TRUE(fx2_->violations().empty()) << fx2_->violations().front();
      fx2_.reset();
      EXPECT_EQ(0, usb_bus_->counts().live_handles) << "the kit camera was left open";
      usb_bus_.reset();
    }
    struct stat info;
    EXPECT_NE(0, stat(shm_path(), &info)) << "a handle of the harness camera was left open";
  }
  LegacyCameraHarness(const LegacyCameraHarness&) = delete;
  LegacyCameraHarness& operator=(const LegacyCameraHarness&) = delete;

  LegacyHarnessCamera camera_kind() const { return camera_kind_; }
  bool kit() const { return camera_kind_ == LegacyHarnessCamera::kKitUsb3; }
  bool kit_usb2() const { return camera_kind_ == LegacyHarnessCamera::kKitUsb2; }
  // The camera's serial number (its legacy serial code) and context object.
  uint32_t serial() const { return kit() ? kKitSerial : kit_usb2() ? kKitUsb2Serial : kSerial; }
  const char* shm_path() const {
    return kit() ? kKitShmPath : kit_usb2() ? kKitUsb2ShmPath : kShmPath;
  }
  // The model id of the harness's product row (0x4D11 unless set; set it
  // before supported-parameter rows are added, which carry it).
  uint32_t model_id() const { return product_row_.model_id; }
  void SetModelId(uint32_t id) { product_row_.model_id = id; }
  // Gives the test family the recording entries (mode descriptors, mode
  // sets and their completion, extensions, gain information, LUT, region,
  // exposure and gain settings) and clears their script; later
  // initialisations install them.
  void UseRecordingFamily() {
    auto scratch = std::make_unique<_CAMERA>();
    std::memset(scratch.get(), 0, sizeof(_CAMERA));
    InstallRecordingFamily(scratch.get());
    InstallRecordingSettings(scratch.get());
    for (uint32_t pos = 0; pos < kCameraFtblSlots; ++pos) {
      const ZtAnyEntry entry = ztFtblGetEntry(&scratch->camera_ftbl, pos);
      if (entry != nullptr) ztFtblSetEntry(&family_, pos, entry);
    }
    // The common functions (mode descriptors among them) come from the same
    // entries.
    ztSetFamilyEntrySet(kEntrySetCommon, &family_);
  }
  // The kit camera and its USB bus (null for the virtual camera).
  fakehw::LegacyUsb3Camera* kit_camera() { return kit_.get(); }
  fakehw::UsbBus* usb_bus() { return usb_bus_.get(); }
  // The kit USB 2.0 camera (null for the other cameras).
  fakehw::LegacyFx2Camera* fx2_camera() { return fx2_.get(); }
  // Gives the kit USB 2.0 camera an EEPROM of `bytes` (2048 or 16384): a new
  // camera in its place with the serial number written again. Call before
  // anything else is set on fx2_camera() and before the camera is opened.
  fakehw::LegacyFx2Camera* SetEepromSize(uint32_t bytes) {
    if (!kit_usb2()) {
      ADD_FAILURE() << "only the kit USB 2.0 camera has an EEPROM size to choose";
      return nullptr;
    }
    // The bus goes with the camera: its device calls back into the camera.
    fx2_.reset();
    usb_bus_.reset();
    usb_bus_ = std::make_unique<fakehw::UsbBus>();
    MakeFx2Camera(bytes);
    return fx2_.get();
  }
  // Model-table rows of the kit USB 2.0 camera's model code for the za and
  // zy families: by the sensor-variant word, variant 3 loads "<code>.TM" from
  // the install directory, else the embedded copy 101.
  static ZtModelRow ZaModelRow() {
    return ZtModelRow{{kKitUsb2ModelCode, 0, 0}, "KVU1ZA.TM", 0, za_InitFtbl, 2,
                      kZtModelChoiceSensorVariant};
  }
  static ZtModelRow ZyModelRow() {
    return ZtModelRow{{kKitUsb2ModelCode, 0, 0}, "KVU1ZY.TM", 0, zy_InitFtbl, 3,
                      kZtModelChoiceSensorVariant};
  }
  // The file name sensor variant 3 loads for the kit USB 2.0 camera.
  static std::string ZaProfileFileName() { return "KVU1.TM"; }
  // The real za (or zy) family for the kit USB 2.0 camera with `profile` as
  // its timing profile (the file of sensor variant 3 and the embedded copy).
  // Call before the camera is initialised.
  void UseZaFamily(const std::string& profile) { UseZaRow(ZaModelRow(), profile); }
  void UseZyFamily(const std::string& profile) { UseZaRow(ZyModelRow(), profile); }
  void UseZaRow(const ZtModelRow& row, const std::string& profile) {
    UseRealFamily(row);
    UseLibraryEntrySet(kEntrySetCommon);
    AddFile(ZaProfileFileName(), profile);
    AddResource(kZtSensorVariant3Resource, profile);
  }

  // The real zk family for the kit USB 3.0 camera with `profile` as its
  // timing profile (the file ZkProfileFileName() in the install directory):
  // the model table becomes the zk row of the camera's model code, the
  // library's entry sets of the zk line and its common functions are used,
  // and the kit's FPGA answers the zk type word (FPGA register 127, 0x5A4B;
  // set another value on kit_camera() afterwards to see it refused). Call
  // before the camera is initialised.
  static std::string ZkProfileFileName() { return "KITZK.TM"; }
  ZtModelRow ZkModelRow() const {
    return ZtModelRow{{model_code_, 0, 0}, "KITZK.TM", 0, zk_InitFtbl, 5, kZtModelChoiceNone};
  }
  void UseZkFamily(const std::string& profile) {
    if (!kit()) {
      ADD_FAILURE() << "the zk family runs on the kit USB 3.0 camera";
      return;
    }
    UseRealFamily(ZkModelRow());
    UseLibraryEntrySet(kEntrySetCommon);
    AddFile(ZkProfileFileName(), profile);
    kit_->SetFpga(kZkFpgaTypeRegister, kZkFpgaTypeWord);
  }
  static constexpr uint8_t kZkFpgaTypeRegister = 127;
  static constexpr uint16_t kZkFpgaTypeWord = 0x5A4B;

  // The real ze family for the kit USB 3.0 camera with `profile` as its
  // timing profile (tests/support/legacy_ze_profile.h; the file
  // ZeProfileFileName() in the install directory): the model table becomes
  // the ze row of the camera's model code, the camera's legacy sensor type
  // becomes the CCD type (7), so that the CCD sensor handlers run over the
  // kit's timing generator, and the library's entry sets of the ze line and
  // its common functions are used. A cooled camera (the harness's `cooled`
  // product flag) sets up the microcontroller's cooler. Call before the
  // camera is initialised.
  static std::string ZeProfileFileName() { return "KITZE.TM"; }
  static constexpr uint32_t kZeSalType = 7;
  ZtModelRow ZeModelRow() const {
    return ZtModelRow{{model_code_, 0, 0}, "KITZE.TM", 0, ze_InitFtbl, 6, kZtModelChoiceNone};
  }
  void UseZeFamily(const std::string& profile) {
    if (!kit()) {
      ADD_FAILURE() << "the ze family runs on the kit USB 3.0 camera";
      return;
    }
    sal_type_rows_[0].value = kZeSalType;
    UseRealFamily(ZeModelRow());
    UseLibraryEntrySet(kEntrySetCommon);
    AddFile(ZeProfileFileName(), profile);
  }

  // The real zt family for the kit USB 3.0 camera with `profile` as its
  // timing profile (tests/support/legacy_zt_profile.h; the file
  // ZtProfileFileName() in the install directory): the model table becomes
  // the zt row (family 0) of the camera's model code, the library's entry
  // sets of the zt line and its common functions are used, and the direct
  // quadlet and TG port goes on every handle of the camera (no transport
  // carries the zt camera's TG operations, but the camera answers them on
  // any handle: the harness's opens, the camera API's and the status
  // thread's own). Call before the camera is opened.
  static std::string ZtProfileFileName() { return "KITZT.TM"; }
  ZtModelRow ZtFamilyRow() const {
    return ZtModelRow{{model_code_, 0, 0}, "KITZT.TM", 0, zt_InitFtbl, 0, kZtModelChoiceNone};
  }
  //
  // A unit test of the status poll itself, which calls the poll on its own
  // handle and looks at what each call sends, passes kTestHandlesOnly: the
  // port then serves only the handles the harness opens, so the status
  // thread's polls reach no TG and send nothing behind the test's back.
  enum class ZtPortHandles { kEveryHandle, kTestHandlesOnly };
  fakehw::LegacyDirectTgPort& UseZtFamily(const std::string& profile,
                                          ZtPortHandles handles = ZtPortHandles::kEveryHandle) {
    if (!kit()) ADD_FAILURE() << "the zt family runs on the kit USB 3.0 camera";
    UseRealFamily(ZtFamilyRow());
    UseLibraryEntrySet(kEntrySetCommon);
    AddFile(ZtProfileFileName(), profile);
    fakehw::LegacyDirectTgPort& port = UseDirectPort();
    if (handles == ZtPortHandles::kTestHandlesOnly) LegacyHarnessDirectPort() = nullptr;
    return port;
  }

  // Model-table rows (kept until the harness goes).
  void SetModelRows(std::vector<ZtModelRow> rows) {
    rows_ = std::move(rows);
    models_ = ZtModelTable{rows_.data(), rows_.size()};
  }
  // A real family for the camera: the model table becomes this one row
  // (its codes should hold the camera's model code), and the entry sets of
  // its initialiser and of those it builds on are the library's again
  // instead of the test family's. Call before the camera is initialised.
  void UseRealFamily(const ZtModelRow& row) {
    SetModelRows({row});
    for (ZtEntrySet set : LegacyFamilyEntrySets(row.initialiser)) UseLibraryEntrySet(set);
  }
  // One entry set as the library had it when the harness came (the common
  // functions, for example).
  void UseLibraryEntrySet(ZtEntrySet set) { ztSetFamilyEntrySet(set, previous_sets_[set]); }
  // A family whose entry set the library holds only in part: the model table
  // becomes `row` (as UseRealFamily), and the entry set of the row's own
  // family becomes the library's entries (`library`) over the test family's,
  // so that the slots the library does not fill yet (the profile parse, the
  // worker) keep the test family's. Call before the camera is initialised.
  void UseLibraryEntriesOverTestFamily(const ZtModelRow& row, ZtEntrySet set,
                                       const CameraFtbl* library) {
    SetModelRows({row});
    mixed_ = family_;
    for (uint32_t pos = 0; pos < kCameraFtblSlots; ++pos) {
      const ZtAnyEntry entry = ztFtblGetEntry(library, pos);
      if (entry != nullptr) ztFtblSetEntry(&mixed_, pos, entry);
    }
    ztSetFamilyEntrySet(set, &mixed_);
  }
  // A za camera of `model_code` for the frame and bitmap paths: the za
  // family's frame processing over the test family's entries, the library's
  // common entries (the frame retrievals) and a one-line embedded timing
  // profile. Call before the camera is initialised.
  void UseZaFrameFamily(uint32_t model_code) {
    const ZtModelRow row{{model_code, 0, 0}, "PROFILE.TM", 124, za_InitFtbl, 2,
                         kZtModelChoiceNone};
    za_frame_only_ = CameraFtbl{};
    za_frame_only_.ProcessFrame = zaFamilyEntrySet()->ProcessFrame;
    UseLibraryEntriesOverTestFamily(row, kEntrySetZa, &za_frame_only_);
    UseLibraryEntrySet(kEntrySetCommon);
    AddResource(124, "-Name=profile\r\n");
  }

  // Puts the direct timing-generator and quadlet port on the test's handles
  // from now on: every handle Open() answers, and on the kit camera every
  // handle the USB 3.0 transport fills (the camera's own threads' too).
  // Answers the port.
  fakehw::LegacyDirectTgPort& UseDirectPort() {
    if (!port_) {
      if (kit()) {
        port_ = std::make_unique<fakehw::LegacyDirectTgPort>(kit_->shared_tg_model());
      } else {
        own_model_ = std::make_shared<fakehw::LegacyTgModel>();
        port_ = std::make_unique<fakehw::LegacyDirectTgPort>(own_model_);
      }
    }
    if (kit()) LegacyHarnessDirectPort() = port_.get();
    return *port_;
  }
  // The direct port (null until UseDirectPort) and the timing generator
  // model it reaches.
  fakehw::LegacyDirectTgPort* direct_port() { return port_.get(); }
  fakehw::LegacyTgModel* tg_model() {
    if (kit()) return &kit_->tg_model();
    return own_model_.get();
  }
  // An embedded profile copy.
  void AddResource(uint32_t id, const std::string& text) {
    resource_texts_.push_back(std::make_unique<std::string>(text));
    const std::string& stored = *resource_texts_.back();
    resources_.push_back(ZtResource{id, reinterpret_cast<const uint8_t*>(stored.data()),
                                    reinterpret_cast<const uint8_t*>(stored.data()) +
                                        stored.size()});
    resources_table_ = ZtResourceTable{resources_.data(), resources_.size()};
  }
  // Supported-parameter rows of the harness's model (kind as the value
  // types: 0 integer ... 6 64-bit integer; an enumeration, kind 3, takes one
  // row per allowed value). Kept until the harness goes; the lookups see
  // them at once.
  // The harness's table (the built-in rows and these) is put in force at the
  // first row added; until then the built-in table is.
  void AddSupportedParam(const std::string& name, uint32_t kind, int32_t value = 0) {
    if (!supported_installed_) {
      const Kv3SupportedParamTable* built_in = kv3API_SupportedParamTable();
      supported_rows_.assign(built_in->rows, built_in->rows + built_in->count);
    }
    supported_names_.push_back(std::make_unique<std::string>(name));
    supported_rows_.push_back(
        Kv3SupportedParamRow{model_id(), supported_names_.back()->c_str(), kind, value});
    supported_ = Kv3SupportedParamTable{supported_rows_.data(), supported_rows_.size()};
    const Kv3SupportedParamTable* previous = kv3API_SetSupportedParamTable(&supported_);
    if (!supported_installed_) previous_supported_ = previous;
    supported_installed_ = true;
  }
  // A file in the install directory.
  std::string AddFile(const std::string& name, const std::string& text) {
    return install_.File(name, text);
  }
  const std::string& install_dir() const { return install_dir_; }

  // Gives the context a field ring of `count` records (kept until the
  // harness goes) and the test worker; call while not acquiring. On the kit
  // camera it also sets the transfer ring (buffers, transfers in flight) as
  // a family driver does.
  void InstallFieldRing(_CAMERA* camera, uint32_t count) {
    records_.assign(count, ZtFieldRecord{});
    record_pointers_.clear();
    for (ZtFieldRecord& record : records_) record_pointers_.push_back(&record);
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
    state->field_records = record_pointers_.data();
    state->field_buffer_count = count;
    state->write_index = 0;
    state->read_index = 0;
    camera->camera_ftbl.WorkerThread = LegacyTestWorker;
    if (kit()) {
      camera->stream_buffer_count = kKitRingBuffers;
      camera->stream_in_flight_count = kKitInFlight;
    }
  }
  // The camera sends `count` transfers, each as soon as the host has a
  // transfer waiting (the kit camera; the virtual camera's transfers are
  // always there).
  void SendTransfers(uint64_t count) {
    if (kit()) kit_->frame_source().Start(kKitTransferBytes, 0, count);
  }
  // The test family's entries (changes apply to later initialisations).
  CameraFtbl& family() { return family_; }

  // Opens the camera; null (and a test failure) when it does not open.
  ZTDEVICEHANDLE* Open() {
    ZTDEVICEHANDLE* handle = nullptr;
    const int32_t result =
        ztOpenDeviceById(kit() || kit_usb2() ? "" : kModelName, serial(), &handle);
    if (result != KV_OK) {
      ADD_FAILURE() << "open answered " << result;
      return nullptr;
    }
    if (kit()) {
      handle->device->device_functions[kUsb30DevStartVideoStreamPlace] =
          reinterpret_cast<void*>(&LegacyKitStartVideo);
      handle->device->device_functions[kUsb30DevStopVideoStreamPlace] =
          reinterpret_cast<void*>(&LegacyKitStopVideo);
    }
    if (handle->device != nullptr && handle->device != reinterpret_cast<ZTUSBDEVICE*>(~uintptr_t{0}) &&
        camera_kind_ != LegacyHarnessCamera::kVirtual) {
      handle->device->sensor_variant = sensor_variant_;
    }
    if (port_) port_->Install(handle);
    return handle;
  }
  // The sensor-variant word the device record of every handle of the kit
  // camera carries from now on (the transport's fill gives it; the kit USB
  // 2.0 camera's starts as 3).
  void SetSensorVariant(uint32_t variant) { sensor_variant_ = variant; }

 private:
  void MakeFx2Camera(uint32_t eeprom_bytes) {
    fakehw::LegacyFx2Camera::Options options;
    options.bus = kKitUsb2Bus;
    options.address = kKitUsb2Address;
    options.firmware = true;
    options.fpga_configured = true;
    options.eeprom_size = eeprom_bytes;
    fx2_ = std::make_unique<fakehw::LegacyFx2Camera>(usb_bus_.get(), options);
    std::vector<uint8_t> serial_bytes;
    for (int shift = 0; shift < 32; shift += 8) {
      serial_bytes.push_back(static_cast<uint8_t>(kKitUsb2Serial >> shift));
    }
    fx2_->SetEeprom(kKitUsb2EepromSerialAddress, serial_bytes);
  }

  LegacyHarnessCamera camera_kind_;
  uint32_t model_code_ = 0;
  TempDir install_;
  std::string install_dir_;
  const char* previous_install_ = nullptr;
  ZTPRODUCTINFO product_row_{};
  ZtProductTables products_{};
  const ZtProductTables* previous_products_ = nullptr;
  ZtModelCodeRow sal_type_rows_[1] = {};
  ZtModelCodeTable sal_types_{nullptr, 0};
  const ZtModelCodeTable* previous_types_ = nullptr;
  std::vector<std::unique_ptr<std::string>> resource_texts_;
  std::vector<ZtResource> resources_;
  ZtResourceTable resources_table_{};
  const ZtResourceTable* previous_resources_ = nullptr;
  std::vector<ZtModelRow> rows_;
  ZtModelTable models_{};
  const ZtModelTable* previous_models_ = nullptr;
  std::vector<std::unique_ptr<std::string>> supported_names_;
  std::vector<Kv3SupportedParamRow> supported_rows_;
  Kv3SupportedParamTable supported_{};
  const Kv3SupportedParamTable* previous_supported_ = nullptr;
  bool supported_installed_ = false;
  CameraFtbl family_{};
  CameraFtbl mixed_{};  // UseLibraryEntriesOverTestFamily
  CameraFtbl za_frame_only_{};  // UseZaFrameFamily
  uint32_t sensor_variant_ = 0;
  std::vector<ZtFieldRecord> records_;
  std::vector<ZtFieldRecord*> record_pointers_;
  const CameraFtbl* previous_sets_[kEntrySetCount] = {};
  std::unique_ptr<fakehw::UsbBus> usb_bus_;
  std::unique_ptr<fakehw::LegacyUsb3Camera> kit_;
  std::unique_ptr<fakehw::LegacyFx2Camera> fx2_;
  std::shared_ptr<fakehw::LegacyTgModel> own_model_;
  // Declared after the kit camera: goes first.
  std::unique_ptr<fakehw::LegacyDirectTgPort> port_;
  ZtOpenDeviceFn previous_open_ = nullptr;
  ZtFillTransportFn previous_fill_ = nullptr;
  ZtReadUserIdFn previous_user_id_ = nullptr;
  ZtOpenDeviceFn previous_open20_ = nullptr;
  ZtFillTransportFn previous_fill20_ = nullptr;
  ZtInstallCalculatorsFn previous_install20_ = nullptr;
  ZtModelCodeRow calculator_rows_[1] = {};
  ZtModelCodeTable calculators_{nullptr, 0};
  const ZtModelCodeTable* previous_calculators_ = nullptr;
};

}  // namespace kvtest
