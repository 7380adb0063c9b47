// A legacy camera set up for tests of the legacy library: installs the
// product data a camera needs to be opened and initialised (a product row,
// model-table rows, legacy sensor-type rows, embedded profile copies and an
// install directory), a test family entry set whose ParseProfile records the
// text it is given, and restores everything on destruction.
//
// The camera is the virtual camera (serial 81, shared-memory object
// /dev/shm/w5api_00000051): only one test executable may use it, and every
// handle must be closed before the harness goes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "legacy/comStuff.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztStreaming.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyServices_standin.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProducts.h"
#include "legacy/ztResources.h"
#include "legacy/ztVirtualCamera.h"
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
// (the first four bytes carry the field's sequence number, from 1).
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
    std::memcpy(state->field_records[state->write_index]->bytes, &sequence, 4);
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
  if (ztStartImageStreaming(handle, camera, 4096, 0, 0, kZtStreamMinTransfers) != KV_OK) {
    ztStoreFlag(state->start_status, KV_NOT_INITIALIZED);
    script.ended += 1;
    return nullptr;
  }
  ztStoreFlag(state->running, 1);
  for (uint32_t sequence = 1; sequence <= script.fields; ++sequence) {
    void* buffer = nullptr;
    ztWaitForImage(handle, camera, 10);
    ztAcquireImage(handle, &buffer);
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

class LegacyCameraHarness {
 public:
  static constexpr char kModelName[] = "HarnessVirtualModel";
  static constexpr uint32_t kSerial = kZtVirtualSerial;
  static constexpr char kShmPath[] = "/dev/shm/w5api_00000051";

  // model_code: what the camera reports; product: whether a product row
  // serves its serial; color/cooled: the product row's flags.
  explicit LegacyCameraHarness(uint32_t model_code, bool product = true,
                               uint8_t color = 1, uint8_t cooled = 0)
      : install_("legacy_harness") {
    LegacyParseRecord() = RecordedParse{};
    install_dir_ = install_.path().string() + "/";
    previous_install_ = com_SetInstallDirectory(install_dir_.c_str());
    ztSetVirtualCameraProduct(kModelName, model_code);

    product_row_ = ZTPRODUCTINFO{};
    product_row_.legacy_code = kSerial;
    product_row_.model_id = 0x4D11;
    product_row_.model_name = kModelName;
    product_row_.sensor_id = 7;
    product_row_.cooled = cooled;
    product_row_.color = color;
    product_row_.life_cycle = "active";
    products_ = ZtProductTables{&product_row_, product ? 1u : 0u, nullptr, 0};
    previous_products_ = ztSetProductTables(&products_);

    previous_types_ = ztSetSalSensorTypes(&no_types_);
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
    for (uint32_t set = 0; set < kEntrySetCount; ++set) {
      previous_sets_[set] = ztSetFamilyEntrySet(static_cast<ZtEntrySet>(set),
                                                set == kEntrySetCommon ||
                                                        set == kEntrySetSalBridge
                                                    ? nullptr
                                                    : &family_);
    }
  }

  ~LegacyCameraHarness() {
    for (uint32_t set = 0; set < kEntrySetCount; ++set) {
      ztSetFamilyEntrySet(static_cast<ZtEntrySet>(set), previous_sets_[set]);
    }
    ztSetModelTable(previous_models_);
    ztSetResourceTable(previous_resources_);
    ztSetSalSensorTypes(previous_types_);
    ztSetProductTables(previous_products_);
    ztSetVirtualCameraProduct(nullptr, 0);
    com_SetInstallDirectory(previous_install_);
    ztSetIsVariantSerialStandIn(nullptr);
    ztSetSensorVariantStandIn(nullptr);
    LegacyWorker().release = true;
    struct stat info;
    EXPECT_NE(0, stat(kShmPath, &info)) << "a handle of the harness camera was left open";
  }
  LegacyCameraHarness(const LegacyCameraHarness&) = delete;
  LegacyCameraHarness& operator=(const LegacyCameraHarness&) = delete;

  // Model-table rows (kept until the harness goes).
  void SetModelRows(std::vector<ZtModelRow> rows) {
    rows_ = std::move(rows);
    models_ = ZtModelTable{rows_.data(), rows_.size()};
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
  // A file in the install directory.
  std::string AddFile(const std::string& name, const std::string& text) {
    return install_.File(name, text);
  }
  const std::string& install_dir() const { return install_dir_; }

  // Gives the context a field ring of `count` records (kept until the
  // harness goes) and the test worker; call while not acquiring.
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
  }
  // The test family's entries (changes apply to later initialisations).
  CameraFtbl& family() { return family_; }

  // Opens the camera; null (and a test failure) when it does not open.
  ZTDEVICEHANDLE* Open() {
    ZTDEVICEHANDLE* handle = nullptr;
    const int32_t result = ztOpenDeviceById(kModelName, kSerial, &handle);
    if (result != KV_OK) {
      ADD_FAILURE() << "open answered " << result;
      return nullptr;
    }
    return handle;
  }

 private:
  TempDir install_;
  std::string install_dir_;
  const char* previous_install_ = nullptr;
  ZTPRODUCTINFO product_row_{};
  ZtProductTables products_{};
  const ZtProductTables* previous_products_ = nullptr;
  ZtModelCodeTable no_types_{nullptr, 0};
  const ZtModelCodeTable* previous_types_ = nullptr;
  std::vector<std::unique_ptr<std::string>> resource_texts_;
  std::vector<ZtResource> resources_;
  ZtResourceTable resources_table_{};
  const ZtResourceTable* previous_resources_ = nullptr;
  std::vector<ZtModelRow> rows_;
  ZtModelTable models_{};
  const ZtModelTable* previous_models_ = nullptr;
  CameraFtbl family_{};
  std::vector<ZtFieldRecord> records_;
  std::vector<ZtFieldRecord*> record_pointers_;
  const CameraFtbl* previous_sets_[kEntrySetCount] = {};
};

}  // namespace kvtest
