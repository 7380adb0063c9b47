// Acquisition start and stop of a device, and its image worker.
//
// Threads: the caller's thread runs start and stop under the device's
// acquisition lock; the worker thread is the only writer of the ring's head
// side and holds the ring's lock around every filled buffer. The worker's
// state and stop request are atomic flags polled every 5 ms.
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/buffers/ImageBuffer.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

namespace {

using kvfapi_host_unit::AddShared;
using kvfapi_host_unit::LoadShared;
using kvfapi_host_unit::StoreShared;

// No source line is known for the checks of this module; they print 0.
constexpr int kAcquisitionStartLine = 0;
constexpr int kAcquisitionStopLine = 0;
constexpr int kStartCheckLine = 0;
constexpr int kEventHandleNullLine = 0;
constexpr int kWorkerNullLine = 0;
constexpr int kStopCheckLine = 0;
constexpr int kEventFlushLine = 0;
constexpr int kGentlNullLine = 0;
constexpr int kTriggerSelectorLine = 0;
constexpr int kExposureBurstCountLine = 0;
constexpr int kThreadEventNullLine = 0;
constexpr int kBufferHandleNullLine = 0;
constexpr int kNewBufferFailedLine = 0;
constexpr int kNewBufferDataNullLine = 0;
constexpr int kNewBufferCheckLine = 0;
constexpr int kWidthNullLine = 0;
constexpr int kHeightNullLine = 0;
constexpr int kQueueNextLine = 0;

// GenTL values used here.
constexpr uint32_t kAcqStartFlagsDefault = 0;
constexpr uint32_t kAcqStopFlagsKill = 1;
constexpr uint32_t kBufferInfoTimestamp = 3;
constexpr uint32_t kBufferInfoNewData = 4;
constexpr uint32_t kBufferInfoIsIncomplete = 7;
constexpr uint32_t kBufferInfoWidth = 10;
constexpr uint32_t kBufferInfoHeight = 11;
constexpr uint32_t kBufferInfoXPadding = 14;
constexpr uint32_t kBufferInfoFrameId = 16;
constexpr uint32_t kBufferInfoImageOffset = 18;
constexpr uint32_t kBufferInfoPixelFormat = 20;
// The producer's own buffer information.
constexpr uint32_t kInfoFrameContextId = 1001;
constexpr uint32_t kInfoBlackLevel = 1002;
constexpr uint32_t kInfoExposureUs = 1003;
constexpr uint32_t kInfoGainRatio = 1004;
constexpr uint32_t kInfoSaturationLevel = 1005;
constexpr uint32_t kInfoDimensionWord = 1035;
constexpr uint32_t kInfoInputLevels = 1036;
constexpr uint32_t kInfoArea0Top = 1037;
constexpr uint32_t kInfoArea0Bottom = 1038;
constexpr uint32_t kInfoArea0Left = 1039;
constexpr uint32_t kInfoArea0Right = 1040;
constexpr uint32_t kInfoLowGainBlackLevel = 1041;
constexpr uint32_t kInfoHighGainBlackLevel = 1042;
constexpr uint32_t kInfoHighGainRange = 1043;
constexpr uint32_t kInfoLowGainRange = 1044;
constexpr uint32_t kInfoFrameGain = 1045;
constexpr uint32_t kInfoConcatenatedCount = 1050;
constexpr uint32_t kInfoProducerWord = 1051;
constexpr uint32_t kInfoConcatenatedMode = 1052;
constexpr uint32_t kInfoArea1Left = 1055;
constexpr uint32_t kInfoFurtherProducerWords[3] = {1057, 1058, 1059};
constexpr uint32_t kInfoUserData = 1006;
constexpr uint32_t kInfoPartialExposureFirst = 1030;
constexpr uint32_t kPartialExposures = 5;

// Trigger selectors whose frames carry several exposures.
constexpr int32_t kTriggerMultipleExposures = 4;
constexpr int32_t kTriggerMultiSlopePhaseChange = 6;

constexpr uint64_t kEventWaitMs = 100;
constexpr uint64_t kEventFlushWaitMs = 1;
constexpr uint32_t kEventFlushRetries = 999;
constexpr DWORD kPollMs = 5;
constexpr uint32_t kStartPolls = 999;
constexpr DWORD kNotInitializedWaitMs = 100;
// How often the worker looks whether the image retrieval has released the
// tail buffer it needs.
constexpr DWORD kTailReleasePollMs = 1;
// Rate-limited warnings: one per this many received buffers and one more.
constexpr uint32_t kWarningInterval = 100;
// The words of the image data the trace shows, and the bytes they need.
constexpr uint32_t kFirstTracedWord = 2048;
constexpr uint64_t kTracedBytes = (kFirstTracedWord + 2) * sizeof(uint16_t);

[[nodiscard]] int32_t Fail(int32_t code, const char* function, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition "
         "%s/Line:%d\n",
         function, line);
  return code;
}

void SetRunning(kvFAPI_Device* device, uint8_t running) {
  std::atomic_ref<uint8_t>(device->model.acquisition_running).store(running);
}

[[nodiscard]] bool IsRunning(kvFAPI_Device* device) {
  return std::atomic_ref<uint8_t>(device->model.acquisition_running).load() != 0;
}

[[nodiscard]] int32_t MicrosecondsNow() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<int32_t>(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
}

[[nodiscard]] uint32_t ToU32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

[[nodiscard]] int32_t ToI32(uint64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Typed buffer-information reads of one GenTL buffer.
class BufferInfo {
 public:
  BufferInfo(kvFAPI_GenTL* gentl, BUFFER_HANDLE buffer) : gentl_(gentl), buffer_(buffer) {}
  [[nodiscard]] int32_t SizeT(uint32_t command, uint64_t* value) {
    return Read(command, INFO_DATATYPE_SIZET, value, sizeof(*value));
  }
  [[nodiscard]] int32_t UInt32(uint32_t command, uint32_t* value) {
    return Read(command, INFO_DATATYPE_UINT32, value, sizeof(*value));
  }
  [[nodiscard]] int32_t UInt64(uint32_t command, uint64_t* value) {
    return Read(command, INFO_DATATYPE_UINT64, value, sizeof(*value));
  }
  [[nodiscard]] int32_t Float64(uint32_t command, double* value) {
    return Read(command, INFO_DATATYPE_FLOAT64, value, sizeof(*value));
  }
  [[nodiscard]] int32_t Bool8(uint32_t command, uint8_t* value) {
    return Read(command, INFO_DATATYPE_BOOL8, value, sizeof(*value));
  }

 private:
  [[nodiscard]] int32_t Read(uint32_t command, int32_t type, void* value, size_t size) {
    return gentl_->GetBufferInfo(buffer_, command, &type, value, &size);
  }
  kvFAPI_GenTL* gentl_;
  BUFFER_HANDLE buffer_;
};

// The ring index of a buffer (for the warnings); the ring's size when the
// ring does not hold it.
[[nodiscard]] uint32_t RingIndexOf(ImageBuffersChain& ring, const ImageBuffer* buffer) {
  const uint32_t total = ring.GetTotalBuffersCount();
  for (uint32_t i = 0; i < total; ++i) {
    ImageBuffer* candidate = nullptr;
    if (ring.GetBufferByIndex(i, &candidate) == KVPR_OK && candidate == buffer) return i;
  }
  return total;
}

// The oldest full buffer may give way unless the image retrieval is
// working on it (state 3): that one stays until the retrieval moves on.
[[nodiscard]] bool TailMayBeDropped(ImageBuffersChain& ring) {
  if (ring.GetFullCount() == 0) return false;
  ImageBuffer* tail = nullptr;
  return ring.GetTail(&tail) == KVPR_OK && tail != nullptr &&
         tail->state != ImageBuffer::kStateProcessing;
}

void* ImageWorkerThreadStart(void* argument) {
  static_cast<kvFAPI_ImageWorker*>(argument)->ThreadEntry();
  return nullptr;
}

// Stops the worker and makes sure no thread of it is left: a stop that
// timed out, a thread that never reported running or one that ended by
// itself is waited for and released.
void StopWorker(kvFAPI_ImageWorker* worker) {
  if (worker == nullptr) return;
  // A stop that times out is logged by the worker; its thread is waited
  // for and released below all the same.
  if (worker->state.load() == 1) (void)worker->Stop();
  worker->ReleaseThread();
}

}  // namespace

// ---- the device's acquisition ----

// A wait without a time limit on the device's own mutex returns once this
// thread holds it; releasing the mutex this thread holds cannot fail.
void kvFAPI_Device::LockAcquisition() { (void)WaitForSingleObject(acquisition_mutex, INFINITE); }

void kvFAPI_Device::UnlockAcquisition() { (void)ReleaseMutex(acquisition_mutex); }

int32_t kvFAPI_Device::AcquisitionStart() {
  LockAcquisition();
  const int32_t result = AcquisitionStart_Internal();
  UnlockAcquisition();
  if (result != KV_OK) return Fail(result, "AcquisitionStart", kAcquisitionStartLine);
  return KV_OK;
}

int32_t kvFAPI_Device::AcquisitionStop() {
  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStop started\n");
  LockAcquisition();
  const int32_t result = AcquisitionStop_Internal();
  UnlockAcquisition();
  if (result != KV_OK) return Fail(result, "AcquisitionStop", kAcquisitionStopLine);
  return KV_OK;
}

int32_t kvFAPI_Device::AcquisitionStart_Internal() {
  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStart\n");
  if (model.IsGenTLLowLevelStreamingEnabled() != 0) {
    KV_LOG(KV_DL_ERROR,
           "kvFAPI_Device::AcquisitionStart - error: GenTL low level streaming is enabled\n");
    return KV_NOT_SUPPORTED;
  }
  if (std::strncmp(model.device_name_text, "ZK", 2) == 0) {
    KV_LOG(KV_DL_FATAL,
           "kvFAPI_Device::AcquisitionStart - error: kvAPI does not support ZK camera model in "
           "USB3Vision mode. Only ZK Protocol mode is supported. Use kvADM to switch the camera "
           "to ZK Protocol.\n");
    return KV_NOT_SUPPORTED;
  }
  if (IsRunning(this)) {
    KV_LOG(KV_DL_FATAL, "kvFAPI_Device::AcquisitionStart - error: already running\n");
    return KV_ACQUISITION_ALREADY_UP;
  }
  if (worker_ == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: worker_ is NULL in:../API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition "
           "%s/Line:%d\n",
           "AcquisitionStart_Internal", kWorkerNullLine);
    return KV_MEMORY_ALLOCATION;
  }

  int32_t result = AllocateBuffers();
  if (result != KV_OK) {
    KV_LOG(KV_DL_ERROR, "kvFAPI_Device::AcquisitionStart - error: allocating buffers\n");
    // Buffers the transport still holds cannot be revoked: take them back
    // first, so that the buffers are freed now and not left for a later
    // start to stumble over. Clean-up after a failure whose code is
    // answered; each step logs its own failure.
    (void)gentl_->FlushQueue(ACQ_QUEUE_ALL_DISCARD);
    (void)DeAllocateBuffers();
    return result;
  }

  // From here on a failure undoes the whole start with the stop sequence,
  // which runs whole once the running flag is set.
  const auto undo = [this](int32_t code) {
    SetRunning(this, 1);
    // Clean-up after a failure whose code is answered.
    (void)AcquisitionStop_Internal();
    return code;
  };

  std::atomic_ref<uint32_t>(gentl_->skipped_frames).store(0);
  first_frame_ = 0;

  result = model.UpdateQueueSize();
  int32_t queue_size = 0;
  int32_t queue_maximum = 0;
  if (result == KV_OK) result = model.GetAcquisitionQueueImagesCount(&queue_size);
  if (result == KV_OK) result = model.GetAcquisitionQueueImagesCount_Max(&queue_maximum);
  if (result != KV_OK) return undo(Fail(result, "AcquisitionStart_Internal", kStartCheckLine));
  // The queue cannot hold more images than there are buffers. The count is
  // stored without the setter's range check, which would refuse a count
  // cut below the queue minimum.
  const uint32_t maximum = std::min(static_cast<uint32_t>(queue_maximum),
                                    buffers_chain_.GetTotalBuffersCount());
  const uint32_t size = std::min(static_cast<uint32_t>(queue_size), maximum);
  model.StoreAcquisitionQueueImagesCount(static_cast<int32_t>(size));
  model.buffers_queue_size.maximum = static_cast<int32_t>(maximum);

  result = gentl_->RegisterEvent(EVENT_NEW_BUFFER, &worker_->event_handle_new_buffer_);
  if (result != KV_OK) return undo(Fail(result, "AcquisitionStart_Internal", kStartCheckLine));
  if (worker_->event_handle_new_buffer_ == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: variable:worker_->event_handle_new_buffer_ is null  "
           "in:../API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition %s/Line:%d\n",
           "AcquisitionStart_Internal", kEventHandleNullLine);
    // The producer registered the event all the same. Clean-up after a
    // failure whose code is answered.
    (void)gentl_->UnregisterEvent(EVENT_NEW_BUFFER);
    return undo(KV_INVALID_ARG);
  }

  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStart - starting worker thread\n");
  result = worker_->Start();
  if (result != KV_OK) {
    KV_LOG(KV_DL_ERROR, "kvFAPI_Device::AcquisitionStart - error: worker failed to start:%d\n",
           result);
    return undo(result);
  }

  // The frame context only labels the images with exposure and gain: a
  // camera that cannot be read now leaves the last context, and the model
  // has logged why.
  (void)model.UpdateFrameContext(true);

  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::DataStreamAcquisitionStart send to DAL\n");
  result = gentl_->DataStreamStartAcquisition(kAcqStartFlagsDefault, kGenTLInfinite);
  if (result != KV_OK) return undo(Fail(result, "AcquisitionStart_Internal", kStartCheckLine));

  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStart send to CAL\n");
  result = gentl_->SetReg(FGenTL_FID_AcquisitionStart, static_cast<uint32_t>(0));
  if (result != KV_OK) {
    KV_LOG(KV_DL_ERROR, "kvFAPI_Device::AcquisitionStart - error: %d\n", result);
    return undo(result);
  }

  uint64_t image_offset = 0;
  int32_t type = INFO_DATATYPE_SIZET;
  size_t info_size = sizeof(image_offset);
  result = gentl_->GetBufferInfo(dal_buff_handles_[0], kBufferInfoImageOffset, &type,
                                 &image_offset, &info_size);
  if (result != KV_OK) return undo(Fail(result, "AcquisitionStart_Internal", kStartCheckLine));
  image_data_offset_ = static_cast<uint32_t>(image_offset);

  // A failed read leaves the offset 0.
  uint32_t offset = 0;
  if (gentl_->GetReg(FGenTL_FID_ImageAbsoluteOffsetX, &offset) != KV_OK) offset = 0;
  worker_->absolute_offset_x.store(offset);
  offset = 0;
  if (gentl_->GetReg(FGenTL_FID_ImageAbsoluteOffsetY, &offset) != KV_OK) offset = 0;
  worker_->absolute_offset_y.store(offset);

  SetRunning(this, 1);
  return KV_OK;
}

int32_t kvFAPI_Device::AcquisitionStop_Internal() {
  if (model.IsGenTLLowLevelStreamingEnabled() != 0) {
    KV_LOG(KV_DL_ERROR,
           "kvFAPI_Device::AcquisitionStop - error: GenTL low level streaming is enabled\n");
    return KV_NOT_SUPPORTED;
  }
  current_input_buffer_ = nullptr;
  if (!IsRunning(this)) {
    KV_LOG(KV_DL_FATAL, "kvFAPI_Device::AcquisitionStop - ignored: acquisition is not running\n");
    return KV_OK;
  }

  // Every step of the stop runs even when one before it fails; the first
  // failure is answered once everything is released.
  int32_t first_failure = KV_OK;
  const auto note = [&first_failure](int32_t step) {
    if (step != KV_OK && first_failure == KV_OK) first_failure = step;
  };

  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStop send to CAL\n");
  int32_t result = gentl_->SetReg(FGenTL_FID_AcquisitionStop, static_cast<uint32_t>(0));
  if (result != KV_OK) {
    KV_LOG(KV_DL_FATAL,
           "kvFAPI_Device::AcquisitionStop - Error while FGenTL_AcquisitionStop:%d. "
           "AcquisitionAbort will be executed.\n",
           result);
    // A camera that aborts has stopped; one that refuses both still streams.
    note(gentl_->SetReg(FGenTL_FID_AcquisitionAbort, static_cast<uint32_t>(0)));
  }

  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::DataStreamAcquisitionStop send to DAL\n");
  note(gentl_->DataStreamStopAcquisition(kAcqStopFlagsKill));

  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStop stopping worker\n");
  // Nothing below may run while a worker thread still lives: it uses the
  // buffers and the event.
  StopWorker(worker_);
  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStop handling kvGetImage thread\n");

  // Wake a reader waiting for the head to move: it finds a buffer that is
  // not full and skips it as lost.
  // A chain without a free buffer has a full one to let go. The wake-up is
  // best effort: a head that cannot move wakes nobody, and the reader
  // ends at its own time-out.
  if (buffers_chain_.GetFreeCount() == 0) (void)buffers_chain_.GoNextTail();
  ImageBuffer* head = nullptr;
  result = buffers_chain_.GetHead(&head);
  if (result != KVPR_OK) return Fail(result, "AcquisitionStop_Internal", kStopCheckLine);
  (void)head->SetStatus(ImageBuffer::kStateFree);  // a store under the buffer's lock: cannot fail
  (void)buffers_chain_.GoNextHead();

  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStop release processors\n");
  note(ReleaseAllProcessorsResources(this));

  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStop flushing queue\n");
  note(gentl_->FlushQueue(ACQ_QUEUE_ALL_DISCARD));

  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStop deallocation\n");
  note(DeAllocateBuffers());
  SetRunning(this, 0);
  // The blocks of the safe buffer policy live until the stop.
  FreeSafePolicyBuffers();

  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStop flushing events\n");
  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStop flush new_buffer queue\n");
  // Without a registered event (a start that failed to register it) there
  // is nothing to drain and nothing to unregister.
  if (worker_ == nullptr || worker_->event_handle_new_buffer_ == nullptr) {
    KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStop finished\n");
    return first_failure;
  }
  for (uint32_t retries = kEventFlushRetries;;) {
    kvFAPI_NewBufferEventData data{};
    size_t data_size = sizeof(data);
    if (gentl_->EventGetData(worker_->event_handle_new_buffer_, &data, &data_size,
                             kEventFlushWaitMs) != KV_OK) {
      break;
    }
    --retries;
    KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStop flush queue retry:%d\n",
           static_cast<int>(retries));
    if (retries == 0) {
      KV_LOG(KV_DL_ERROR,
             "kvAPI error: event queue flush new_buffer timeout "
             "in:../API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition %s/Line:%d\n",
             "AcquisitionStop_Internal", kEventFlushLine);
      return KV_INVALID_ARG;
    }
  }

  result = gentl_->UnregisterEvent(EVENT_NEW_BUFFER);
  if (result != KV_OK) return Fail(result, "AcquisitionStop_Internal", kStopCheckLine);
  worker_->event_handle_new_buffer_ = nullptr;

  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AcquisitionStop finished\n");
  return first_failure;
}

// ---- the image worker ----

kvFAPI_ImageWorker::kvFAPI_ImageWorker(kvFAPI_Device* owner, kvFAPI_GenTL* gentl)
    : device(owner), gentl_(gentl) {}

int32_t kvFAPI_ImageWorker::Start() {
  KV_LOG(KV_DL_TRACE, "kvFAPI_ImageWorker::Start\n");
  if (gentl_ == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: gentl_ is NULL in:../API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition "
           "%s/Line:%d\n",
           "Start", kGentlNullLine);
    return KV_INVALID_ARG;
  }
  if (state.load() == 1) {
    KV_LOG(KV_DL_FATAL, "kvFAPI_ImageWorker::Start - ERROR: already running\n");
    return KV_NOT_SUPPORTED;
  }

  KvApiToGentlParamModel& model = device->model;
  sub_exposure = 0;
  // The trigger selector through the model's getter; a failed read keeps
  // the cached value.
  int32_t trigger_selector = model.trigger_selector.value;
  int32_t read = trigger_selector;
  uint64_t read_size = sizeof(read);
  const int32_t selector_result =
      KvModelGetters().getters[KV_GETTER_TRIGGER_SELECTOR](&model, &read, &read_size);
  if (selector_result == KV_OK) {
    trigger_selector = read;
  } else {
    // Only the message: the cached selector is used.
    (void)Fail(selector_result, "GetTriggerSelector", kTriggerSelectorLine);
  }
  int32_t hdr = 0;
  if (model.GetHDR(&hdr) != KV_OK) hdr = 0;
  int32_t burst_count = model.exposure_burst_count.value;
  if (model.online != 0) {
    int32_t camera_count = 0;
    const int32_t result = gentl_->GetReg(FGenTL_FID_ExposureBurstCount, &camera_count);
    if (result == KV_OK) {
      burst_count = camera_count;
    } else if (result != KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) {
      // Only the message: the model's burst count is used.
      (void)Fail(result, "GetExposureBurstCount", kExposureBurstCountLine);
    }
  }
  if (trigger_selector == kTriggerMultipleExposures ||
      trigger_selector == kTriggerMultiSlopePhaseChange || hdr != 0 || burst_count > 1) {
    sub_exposure = 1;
  }

  queue_limit = model.buffers_queue_size.value;
  thread = CreateThread(nullptr, 0, ImageWorkerThreadStart, this, 0, &thread_id);
  if (thread == nullptr) return KV_MEMORY_ALLOCATION;
  for (uint32_t polls = 0; state.load() != 1 && polls < kStartPolls; ++polls) Sleep(kPollMs);
  if (state.load() != 1) {
    KV_LOG(KV_DL_FATAL, "kvFAPI_ImageWorker::Start - error: timeout starting\n");
    return KV_TIMEOUT;
  }
  // A hint: a worker left at the normal priority still receives every
  // frame, only later.
  (void)SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
  return KV_OK;
}

int32_t kvFAPI_ImageWorker::Stop() {
  KV_LOG(KV_DL_TRACE, "kvFAPI_ImageWorker::Stop\n");
  if (state.load() == 0) {
    KV_LOG(KV_DL_TRACE, "kvFAPI_ImageWorker::Stop - already stopped\n");
    return KV_OK;
  }
  stop_request.store(1);
  if (state.load() == 1) {
    Sleep(kPollMs);
    for (uint32_t polls = 0; state.load() == 1 && polls < stop_poll_limit; ++polls) {
      Sleep(kPollMs);
    }
    if (state.load() == 1) {
      KV_LOG(KV_DL_FATAL, "kvFAPI_ImageWorker::Stop - error: timeout stopping\n");
      return KV_TIMEOUT;
    }
  }
  if (thread != nullptr) {
    // The thread has left its loop; this only collects it. Waiting without
    // a time limit for a thread of ours, and closing its handle once,
    // cannot fail.
    (void)WaitForSingleObject(thread, INFINITE);
    (void)CloseHandle(thread);
    thread = nullptr;
  }
  stop_request.store(0);
  state.store(0);
  next_queue_index = 0;
  slots_in_transport = 0;
  return KV_OK;
}

void kvFAPI_ImageWorker::ReleaseThread() {
  if (thread == nullptr) return;
  stop_request.store(1);
  // Waiting without a time limit for a thread of ours, and closing its
  // handle once, cannot fail.
  (void)WaitForSingleObject(thread, INFINITE);
  (void)CloseHandle(thread);
  thread = nullptr;
  stop_request.store(0);
  state.store(0);
  next_queue_index = 0;
  slots_in_transport = 0;
}

void kvFAPI_ImageWorker::ThreadEntry() {
  KV_LOG(KV_DL_TRACE, "kvFAPI_ImageWorker::Thread - started\n");
  state.store(1);
  const int32_t result = Thread();
  KV_LOG(KV_DL_TRACE, "kvFAPI_ImageWorker::Thread - finished (xires:%d)\n", result);
  state.store(0);
}

int32_t kvFAPI_ImageWorker::Thread() {
  if (event_handle_new_buffer_ == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: variable:event_handle_new_buffer_ is null  "
           "in:../API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition %s/Line:%d\n",
           "Thread", kThreadEventNullLine);
    return KV_INVALID_ARG;
  }
  extended_information = 1;
  if (stop_request.load() != 0) return KV_OK;

  std::atomic_ref<uint8_t> invalid_handle(device->invalid_handle);
  ImageBuffersChain& ring = device->buffers_chain_;
  for (;;) {
    const uint32_t delay = LoadShared(random_delay);
    if (delay != 0) Sleep(static_cast<DWORD>(std::rand()) % delay);
    KV_LOG(KV_DL_TRACE, "kvFAPI_ImageWorker::Thread - waiting for next event\n");
    kvFAPI_NewBufferEventData data{};
    size_t data_size = sizeof(data);
    const int32_t result =
        gentl_->EventGetData(event_handle_new_buffer_, &data, &data_size, kEventWaitMs);
    KV_LOG(KV_DL_TRACE, "kvFAPI_ImageWorker::Thread - event_handle_new_buffer_ received res:%d\n",
           result);
    switch (result) {
      case KV_OK: {
        // One reading per event: a switch in between neither times an
        // event from a stale start nor skips one half-way.
        const bool timed = LoadShared(timing_enabled) != 0;
        if (timed) event_time = MicrosecondsNow();
        if (data.buffer == nullptr) {
          KV_LOG(KV_DL_ERROR,
                 "kvAPI error: BufferHandle is NULL in:../API/kvFAPI/interfaces/02_mid/"
                 "kvfapi_Acquisition %s/Line:%d\n",
                 "Thread", kBufferHandleNullLine);
          return KV_INVALID_ARG;
        }
        ++received_count;
        ring.Lock();
        const int32_t received = NewBufferReceived(&data);
        ring.Unlock();
        if (received != KV_OK) {
          KV_LOG(KV_DL_ERROR,
                 "kvAPI error: kvFAPI_ImageWorker::Thread Error: new_buff_received "
                 "in:../API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition %s/Line:%d\n",
                 "Thread", kNewBufferFailedLine);
        } else if (timed) {
          KvApiToGentlParamModel& model = device->model;
          const auto duration = static_cast<uint32_t>(MicrosecondsNow() - event_time);
          StoreShared(model.last_processing_time_us, duration);
          AddShared(model.processing_time_sum_us, duration);
          AddShared(model.processed_image_count, uint32_t{1});
        }
        break;
      }
      case KV_TIMEOUT:
        break;
      case KV_INVALID_HANDLE:
        KV_LOG(KV_DL_FATAL,
               "kvFAPI_ImageWorker::Thread Error: invalid handle reported by EventGetData\n");
        invalid_handle.store(1);
        KV_LOG(KV_DL_FATAL,
               "kvFAPI_ImageWorker::Thread Error: Aborting - invalid handle event was "
               "reported\n");
        return KV_OK;
      case KV_NO_IMAGE:
      case KV_INVALID_DATA:
        KV_LOG(KV_DL_TRACE,
               "kvFAPI_ImageWorker::Thread EventGetData/DAL returned GC_ERR_NO_DATA\n");
        Sleep(0);
        break;
      case KV_NOT_INITIALIZED:
        Sleep(kNotInitializedWaitMs);
        break;
      default:
        KV_LOG(KV_DL_FATAL,
               "kvFAPI_ImageWorker::Thread Error: unknown EventGetData result res:%d\n", result);
        if (invalid_handle.load() != 0) {
          KV_LOG(KV_DL_FATAL,
                 "kvFAPI_ImageWorker::Thread Error: Aborting - invalid handle event was "
                 "reported\n");
        }
        return KV_OK;
    }
    if (invalid_handle.load() != 0) {
      KV_LOG(KV_DL_FATAL,
             "kvFAPI_ImageWorker::Thread Error: Aborting - invalid handle event was reported\n");
      return KV_OK;
    }
    if (stop_request.load() != 0) return KV_OK;
  }
}

namespace {

[[nodiscard]] int32_t NewBufferFail(int32_t code) { return Fail(code, "NewBufferReceived", kNewBufferCheckLine); }

// The frame information of a full buffer into the ring's head buffer.
[[nodiscard]] int32_t ReadFrameInformation(kvFAPI_ImageWorker* worker, BUFFER_HANDLE handle,
                             ImageBuffer* head) {
  BufferInfo info(worker->gentl_, handle);
  uint64_t width = 0, left = 0, right = 0, height = 0, top = 0, bottom = 0;
  uint64_t padding = 0, area1_left = 0, layout_word = 0;
  int32_t result = info.SizeT(kBufferInfoWidth, &width);
  if (result != KV_OK) return NewBufferFail(result);
  if (width == 0) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: variable:width is null  in:../API/kvFAPI/interfaces/02_mid/"
           "kvfapi_Acquisition %s/Line:%d\n",
           "NewBufferReceived", kWidthNullLine);
    return KV_INVALID_ARG;
  }
  if ((result = info.SizeT(kInfoArea0Left, &left)) != KV_OK) return NewBufferFail(result);
  if ((result = info.SizeT(kInfoArea0Right, &right)) != KV_OK) return NewBufferFail(result);
  if ((result = info.SizeT(kBufferInfoHeight, &height)) != KV_OK) return NewBufferFail(result);
  if (height == 0) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: variable:height is null  in:../API/kvFAPI/interfaces/02_mid/"
           "kvfapi_Acquisition %s/Line:%d\n",
           "NewBufferReceived", kHeightNullLine);
    return KV_INVALID_ARG;
  }
  if ((result = info.SizeT(kInfoArea0Top, &top)) != KV_OK) return NewBufferFail(result);
  if ((result = info.SizeT(kInfoArea0Bottom, &bottom)) != KV_OK) return NewBufferFail(result);
  if ((result = info.SizeT(kBufferInfoXPadding, &padding)) != KV_OK) return NewBufferFail(result);
  if ((result = info.SizeT(kInfoArea1Left, &area1_left)) != KV_OK) return NewBufferFail(result);

  ImageBufferDimensions dimensions{};
  dimensions.Area0Left = ToI32(left);
  dimensions.Area1Left = ToI32(area1_left);
  dimensions.ActiveAreaWidth = ToI32(width);
  dimensions.Area0Right = ToI32(right);
  dimensions.Area0Top = ToI32(top);
  dimensions.ActiveAreaHeight = ToI32(height);
  dimensions.Area0Bottom = ToI32(bottom);
  dimensions.LinePadding = ToI32(padding);
  // The producer's words are each below 2^31; their totals are added in 64
  // bits so that a frame too large for the record is refused, not wrapped.
  const int64_t total_width = int64_t{dimensions.Area0Left} + dimensions.Area1Left +
                              dimensions.ActiveAreaWidth + dimensions.Area0Right;
  const int64_t total_height =
      int64_t{dimensions.Area0Top} + dimensions.ActiveAreaHeight + dimensions.Area0Bottom;
  if (total_width > INT32_MAX || total_height > INT32_MAX) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: frame size %lldx%lld is out of range "
           "in:../API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition %s/Line:%d\n",
           static_cast<long long>(total_width), static_cast<long long>(total_height),
           "NewBufferReceived", kNewBufferCheckLine);
    return KV_INVALID_ARG;
  }
  dimensions.TotalWidth = static_cast<int32_t>(total_width);
  dimensions.TotalHeight = static_cast<int32_t>(total_height);
  if ((result = head->SetDimensions(&dimensions)) != KVPR_OK) return NewBufferFail(result);
  if ((result = info.SizeT(kInfoDimensionWord, &layout_word)) != KV_OK) {
    return NewBufferFail(result);
  }
  if (layout_word != 0) {
    dimensions.ReadoutLayout = ToI32(layout_word);
    if ((result = head->SetDimensions(&dimensions)) != KVPR_OK) return NewBufferFail(result);
  }

  if (worker->extended_information != 0) {
    double ratio = 0.0;
    result = info.Float64(kInfoGainRatio, &ratio);
    if (result == KV_NOT_IMPLEMENTED) {
      // This producer has no dual-gain information: stop asking for it.
      worker->extended_information = 0;
    } else if (result != KV_OK) {
      return NewBufferFail(result);
    } else {
      head->gain_ratio = static_cast<float>(ratio);
      double values[4] = {};
      const uint32_t commands[4] = {kInfoLowGainBlackLevel, kInfoHighGainBlackLevel,
                                    kInfoLowGainRange, kInfoHighGainRange};
      for (int i = 0; i < 4; ++i) {
        if ((result = info.Float64(commands[i], &values[i])) != KV_OK) {
          return NewBufferFail(result);
        }
      }
      head->lg_black_level = ToU32(values[0]);
      head->hg_black_level = ToU32(values[1]);
      head->lg_range = ToU32(values[2]);
      head->hg_range = ToU32(values[3]);
    }
  }

  uint64_t pixel_format = 0, timestamp = 0, frame_id = 0;
  if ((result = info.UInt64(kBufferInfoPixelFormat, &pixel_format)) != KV_OK) {
    return NewBufferFail(result);
  }
  (void)head->SetFormat(static_cast<uint32_t>(pixel_format));  // a store: answers KVPR_OK always
  if ((result = info.UInt64(kBufferInfoTimestamp, &timestamp)) != KV_OK) {
    return NewBufferFail(result);
  }
  if ((result = info.UInt64(kBufferInfoFrameId, &frame_id)) != KV_OK) return NewBufferFail(result);

  uint32_t frame_context = 0, black_level = 0, exposure = 0, levels = 0, saturation = 0;
  if ((result = info.UInt32(kInfoFrameContextId, &frame_context)) != KV_OK) {
    return NewBufferFail(result);
  }
  head->frame_code = frame_context;
  if ((result = info.UInt32(kInfoBlackLevel, &black_level)) != KV_OK) return NewBufferFail(result);
  head->black_level = black_level;
  if ((result = info.UInt32(kInfoExposureUs, &exposure)) != KV_OK) return NewBufferFail(result);
  if ((result = info.UInt32(kInfoInputLevels, &levels)) != KV_OK) return NewBufferFail(result);
  if ((result = info.UInt32(kInfoSaturationLevel, &saturation)) != KV_OK) {
    return NewBufferFail(result);
  }
  double gain = 0.0;
  // Not every producer knows the frame's gain: then it is only not valid.
  const uint8_t gain_valid = info.Float64(kInfoFrameGain, &gain) == KV_OK ? 1 : 0;

  uint32_t word = 0;
  if ((result = info.UInt32(kInfoConcatenatedCount, &word)) != KV_OK) return NewBufferFail(result);
  head->frame_count = word;
  if ((result = info.UInt32(kInfoProducerWord, &word)) != KV_OK) return NewBufferFail(result);
  head->sequence_info[0] = word;
  if ((result = info.UInt32(kInfoConcatenatedMode, &word)) != KV_OK) return NewBufferFail(result);
  head->multi_frame = static_cast<uint8_t>(word & 1u);
  for (int i = 0; i < 3; ++i) {
    if ((result = info.UInt32(kInfoFurtherProducerWords[i], &word)) != KV_OK) {
      return NewBufferFail(result);
    }
    head->sequence_info[1 + i] = word;
  }
  // The words only the image record carries: read here, on the worker's
  // thread, so that the retrieval does not ask the producer after its copy.
  // A refused query is kept for the retrieval to answer, not held against
  // the frame.
  word = 0;
  head->user_data_result = info.UInt32(kInfoUserData, &word);
  head->user_data = word;
  head->partial_exposures_read = 0;
  if (worker->sub_exposure != 0) {
    for (uint32_t i = 0; i < kPartialExposures; ++i) {
      word = 0;
      if (info.UInt32(kInfoPartialExposureFirst + i, &word) == KV_OK) {
        head->partial_exposures_us[i] = word;
        head->partial_exposures_read |= static_cast<uint8_t>(1u << i);
      }
    }
  }

  // The downsampling factors of the record stay as they are.
  SecondaryDataInfo secondary{};
  (void)head->GetSecondaryDataInfo(&secondary);  // a copy into a local: cannot fail
  secondary.AbsoluteOffsetX = worker->absolute_offset_x.load();
  secondary.AbsoluteOffsetY = worker->absolute_offset_y.load();
  secondary.frame_word = exposure;
  secondary.value = gain_valid != 0 ? gain : 0.0;
  secondary.value_valid = gain_valid;
  secondary.further_word = levels;
  secondary.timestamp_ns = timestamp;
  secondary.transport_saturation = saturation;
  // The record's last word holds the frame number (exact up to 2^53).
  secondary.reserved_value = static_cast<double>(frame_id);
  if ((result = head->SetSecondaryDataInfo(&secondary)) != KVPR_OK) return NewBufferFail(result);

  if (TraceLevel <= KV_DL_TRACE && worker->device->buffer_placement_ != KV_BUFFERS_CUDA &&
      head->data != nullptr && worker->device->buffer_payload_size_ >= kTracedBytes) {
    uint16_t words[2] = {};
    std::memcpy(words, head->data + kFirstTracedWord * sizeof(uint16_t), sizeof(words));
    KV_LOG(KV_DL_TRACE, "First words %04X %04X\n", words[0], words[1]);
  }
  return KV_OK;
}

}  // namespace

int32_t kvFAPI_ImageWorker::NewBufferReceived(const kvFAPI_NewBufferEventData* data) {
  const uint32_t since = received_count - last_warning_count;
  if (data == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: new_buffer_data is NULL in:../API/kvFAPI/interfaces/02_mid/"
           "kvfapi_Acquisition %s/Line:%d\n",
           "NewBufferReceived", kNewBufferDataNullLine);
    return KV_INVALID_ARG;
  }
  KvApiToGentlParamModel& model = device->model;
  ImageBuffersChain& ring = device->buffers_chain_;

  // The queue was sized by the start before this thread began, and keeps
  // that size while acquisition runs: the worker keeps the size it was
  // started with and never reads or recomputes the model's under the
  // caller's getters and sets.
  int32_t limit = queue_limit;
  int32_t result = KV_OK;
  // recent_frame may be set while acquiring: read as one word, per buffer.
  if (std::atomic_ref<int32_t>(model.recent_frame.value).load(std::memory_order_relaxed) == 1) {
    limit = 1;
  }
  std::atomic_ref<uint32_t> skipped(gentl_->skipped_frames);

  if (limit >= 0 && ring.GetFullCount() >= static_cast<uint32_t>(limit) &&
      TailMayBeDropped(ring)) {
    if (limit > 10 && since > kWarningInterval) {
      ImageBuffer* current_head = nullptr;
      // Only for the warning: a head not found prints as the ring's size.
      (void)ring.GetHead(&current_head);
      KV_LOG(KV_DL_WARNING,
             "kvFAPI_ImageWorker::NewBufferReceived - Warning: One frame skipped to keep active "
             "queue HeadID:%d, Free:%d, Full:%d\n",
             static_cast<int>(RingIndexOf(ring, current_head)),
             static_cast<int>(ring.GetFreeCount()), static_cast<int>(ring.GetFullCount()));
      last_warning_count = received_count;
    }
    // TailMayBeDropped found a full buffer in the ring this thread holds:
    // the tail moves.
    (void)ring.GoNextTail();
    skipped.fetch_add(1);
  }

  ImageBuffer* head = nullptr;
  result = ring.GetHead(&head);
  if (result != KVPR_OK) return NewBufferFail(result);
  if (data->user_pointer != head) {
    KV_LOG(KV_DL_FATAL,
           "kvFAPI_ImageWorker::NewBufferReceived - ERROR: unexpected buffer pointer\n");
    return KV_INVALID_DATA;
  }

  BufferInfo info(gentl_, data->buffer);
  uint32_t buffer_state = ImageBuffer::kStateFilled;
  uint8_t flag = 0;
  if ((result = info.Bool8(kBufferInfoNewData, &flag)) != KV_OK) return NewBufferFail(result);
  if (flag == 0) {
    buffer_state = ImageBuffer::kStateFree;
    if (since > kWarningInterval) {
      KV_LOG(KV_DL_WARNING,
             "kvFAPI_ImageWorker::NewBufferReceived - Warning: Image was not transferred "
             "completely\n");
      last_warning_count = received_count;
    }
  }
  flag = 0;
  if ((result = info.Bool8(kBufferInfoIsIncomplete, &flag)) != KV_OK) return NewBufferFail(result);
  if (flag != 0) {
    buffer_state = ImageBuffer::kStateFree;
    if (since > kWarningInterval) {
      KV_LOG(KV_DL_WARNING,
             "kvFAPI_ImageWorker::NewBufferReceived - Warning: Image was not transferred "
             "completely\n");
      last_warning_count = received_count;
    }
  }
  (void)head->SetStatus(buffer_state);  // a store under the buffer's lock: cannot fail
  if (buffer_state == ImageBuffer::kStateFilled) {
    result = ReadFrameInformation(this, data->buffer, head);
    if (result != KV_OK) return result;
  }

  // Publish. With no free slot left the oldest full buffer gives way; one
  // the image retrieval is working on is waited for instead.
  while (ring.GetFreeCount() == 0) {
    if (TailMayBeDropped(ring)) {
      if (since > kWarningInterval) {
        KV_LOG(KV_DL_WARNING,
               "kvFAPI_ImageWorker::NewBufferReceived - Warning: One frame skipped because "
               "application do not call GetImage HeadID:%d, Free:%d, Full:%d\n",
               static_cast<int>(RingIndexOf(ring, head)), static_cast<int>(ring.GetFreeCount()),
               static_cast<int>(ring.GetFullCount()));
        last_warning_count = received_count;
      }
      (void)ring.GoNextTail();  // as above: a full buffer was found
      skipped.fetch_add(1);
      break;
    }
    if (stop_request.load() != 0) return KV_TIMEOUT;
    ring.Unlock();
    Sleep(kTailReleasePollMs);
    ring.Lock();
  }
  if ((result = ring.GoNextHead()) != KVPR_OK) return NewBufferFail(result);
  if (slots_in_transport != 0) --slots_in_transport;
  if ((result = QueueFreeBuffers()) != KV_OK) return NewBufferFail(result);
  return KV_OK;
}

int32_t kvFAPI_ImageWorker::QueueNextBufferFromChain() {
  if (device->dal_buff_handles_ == nullptr) return KV_INVALID_ARG;
  BUFFER_HANDLE handle = device->dal_buff_handles_[next_queue_index];
  next_queue_index = device->buffers_chain_.WrapIndex(next_queue_index + 1);
  // The slot counts as handed over even when the transport refuses it: the
  // queue index has moved past it.
  ++slots_in_transport;
  const int32_t result = gentl_->QueueBuffer(handle);
  if (result != KV_OK) return Fail(result, "QueueNextBufferFromChain", kQueueNextLine);
  return KV_OK;
}

int32_t kvFAPI_ImageWorker::QueueFreeBuffers() {
  ImageBuffersChain& ring = device->buffers_chain_;
  if (device->dal_buff_handles_ == nullptr || ring.GetTotalBuffersCount() == 0) return KV_OK;
  // The transport's slots run from the head on; the next one after them is
  // the ring's tail as soon as they fill every slot not holding an image.
  while (slots_in_transport < transport_queue_limit &&
         slots_in_transport < ring.GetFreeCount() + 1) {
    const int32_t result = QueueNextBufferFromChain();
    if (result != KV_OK) return result;
  }
  return KV_OK;
}

void kvFAPI_ImageWorker::ResetQueueIndex() {
  next_queue_index = 0;
  slots_in_transport = 0;
}
