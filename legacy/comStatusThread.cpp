// The camera status thread and its start and stop (see the header).
#include "legacy/comStatusThread.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "legacy/w5api.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// Waits of 1 ms for the starter to record the thread handle.
constexpr uint32_t kRecordWaits = 999;
// The starter looks at the starting thread every 5 ms.
constexpr DWORD kStartPollMs = 5;
// Poll periods: the ze family (6) polls once a second, the others ten times.
constexpr uint32_t kZeFamily = 6;
constexpr DWORD kZePeriodMs = 1000;
constexpr DWORD kPeriodMs = 100;
constexpr int kStatusThreadPriority = THREAD_PRIORITY_TIME_CRITICAL;

std::atomic<const ComStatusThreadTestSeam*> g_seam{nullptr};

// Guards every use of a wake event against its close: a signal from another
// thread takes the event under it, the owner clears the field and closes the
// event under it.
std::mutex g_wake_lock;

// Set on the status thread: its own close of the camera must not wait for it.
thread_local bool t_on_status_thread = false;

std::atomic_ref<HANDLE> ThreadField(_CAMERA* camera) {
  return std::atomic_ref<HANDLE>(ztAcquisitionStateOf(camera)->status_thread);
}

std::atomic_ref<HANDLE> EventField(_CAMERA* camera) {
  return std::atomic_ref<HANDLE>(ztAcquisitionStateOf(camera)->wake_event);
}

void SetRunFlag(_CAMERA* camera, uint32_t value) {
  ztStoreFlag(camera->status_thread_running, value);
}

// Clears the event field and closes the event. Only the owner of the thread
// field (or the starter of a thread that never got recorded) calls it.
void CloseWakeEvent(_CAMERA* camera) {
  std::lock_guard<std::mutex> guard(g_wake_lock);
  HANDLE event = EventField(camera).exchange(nullptr);
  // Closing an event this code owns: nothing follows from a failure.
  if (event != nullptr) (void)CloseHandle(event);
}

// The thread's last step: tells the test seam, if any, and answers the code.
[[nodiscard]] uint32_t EndThread(uint32_t context_id, uint32_t code) {
  if (const ComStatusThreadTestSeam* seam = g_seam.load();
      seam != nullptr && seam->thread_end != nullptr) {
    seam->thread_end(context_id, code);
  }
  return code;
}

void* StatusThreadStart(void* argument) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(CameraStatusThread(argument)));
}

_CAMERA* AcquireForThread(ZTDEVICEHANDLE* handle) {
  const ComStatusThreadTestSeam* seam = g_seam.load();
  if (seam != nullptr && seam->acquire_context != nullptr) return seam->acquire_context(handle);
  return ztAcquireCameraContext(handle, 0);
}

[[nodiscard]] int32_t StartStatusThread(_CAMERA* camera) {
  if (ThreadField(camera).load() != nullptr) return KV_OK;
  SetRunFlag(camera, 0);
  HANDLE event = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  if (event == nullptr) return KV_MEMORY_ALLOCATION;
  EventField(camera).store(event);
  ThreadField(camera).store(nullptr);
  HANDLE thread =
      CreateThread(nullptr, 0, StatusThreadStart,
                   reinterpret_cast<void*>(static_cast<uintptr_t>(camera->context_id)), 0, nullptr);
  if (thread == nullptr) {
    CloseWakeEvent(camera);
    return KV_NOT_INITIALIZED;
  }
  if (const ComStatusThreadTestSeam* seam = g_seam.load();
      seam != nullptr && seam->after_create != nullptr) {
    seam->after_create(camera);
  }
  // The thread is recorded only once it has reported: it waits for the
  // record before it polls, so nothing but this function uses the handle
  // until then, and a thread that ended here is closed here.
  int32_t result = KV_OK;
  bool ended = false;
  for (;;) {
    if (ztLoadFlag(camera->status_thread_running) != 0) break;
    DWORD code = STILL_ACTIVE;
    if (GetExitCodeThread(thread, &code) == FALSE) {
      result = KV_NOT_INITIALIZED;
      ended = true;
      break;
    }
    if (code != STILL_ACTIVE) {
      result = static_cast<int32_t>(code);
      ended = true;
      break;
    }
    Sleep(kStartPollMs);
  }
  if (ended) {
    (void)CloseHandle(thread);  // the handle of a thread that ended; its code is answered
    CloseWakeEvent(camera);
  } else {
    ThreadField(camera).store(thread);
  }
  Sleep(kStartPollMs);
  return result;
}

[[nodiscard]] int32_t StopStatusThread(_CAMERA* camera) {
  if (const ComStatusThreadTestSeam* seam = g_seam.load();
      seam != nullptr && seam->before_stop != nullptr) {
    seam->before_stop(camera);
  }
  // Taking the field makes this stop the owner of the thread handle and the
  // event; when the thread took it first (device gone) there is nothing to do.
  HANDLE thread = ThreadField(camera).exchange(nullptr);
  if (thread == nullptr) return KV_OK;
  if (t_on_status_thread) {
    // Asked on the thread itself (its last close found it still recorded):
    // it cannot wait for its own end, so it detaches as on the device-gone path.
    SetRunFlag(camera, 0);
    CloseWakeEvent(camera);
    (void)CloseHandle(thread);  // closing the handle this stop owns: nothing follows from a failure
    return KV_OK;
  }
  SetRunFlag(camera, 0);
  com_WakeStatusThread(camera);
  // An endless wait on the thread this stop owns returns at the thread's end;
  // closing the handle then has nothing to follow from a failure.
  (void)WaitForSingleObject(thread, INFINITE);
  CloseWakeEvent(camera);
  (void)CloseHandle(thread);
  return KV_OK;
}

}  // namespace

void com_WakeStatusThread(_CAMERA* camera) {
  std::lock_guard<std::mutex> guard(g_wake_lock);
  HANDLE event = EventField(camera).load();
  if (event != nullptr) (void)SetEvent(event);  // setting a live event cannot fail
}

bool com_HasStatusThread(_CAMERA* camera) { return ThreadField(camera).load() != nullptr; }

bool com_IsStatusThreadRunning(_CAMERA* camera) {
  return ztLoadFlag(camera->status_thread_running) != 0;
}

const ComStatusThreadTestSeam* com_SetStatusThreadTestSeam(const ComStatusThreadTestSeam* seam) {
  return g_seam.exchange(seam);
}

extern "C" {

int32_t com_CameraStatusThreadControl(ZTDEVICEHANDLE*, _CAMERA* camera, int32_t start) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  return start != 0 ? StartStatusThread(camera) : StopStatusThread(camera);
}

uint32_t CameraStatusThread(void* context_id) {
  const uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context_id));
  t_on_status_thread = true;
  ZTDEVICEHANDLE* handle = nullptr;
  const int32_t opened = ztOpenDeviceById("", id, &handle);
  if (opened != KV_OK) return EndThread(id, static_cast<uint32_t>(opened));

  _CAMERA* camera = AcquireForThread(handle);
  if (camera == nullptr) {
    // The thread ends with the failure that stopped it; a close that fails
    // leaves nothing this thread could still do.
    (void)ztUninitialize(handle);
    return EndThread(id, KV_ERRORCAMCONTEXT);
  }
  SetRunFlag(camera, 1);

  // The starter records the thread once it has seen the run flag.
  std::atomic_ref<HANDLE> thread_field = ThreadField(camera);
  for (uint32_t wait = 0; wait < kRecordWaits && thread_field.load() == nullptr; ++wait) {
    Sleep(1);
  }
  if (thread_field.load() == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "CameraStatusThread  - error on start waiting for hCameraStatusThread\n");
    SetRunFlag(camera, 0);
    ztReleaseCameraContext(handle, camera, 0);
    (void)ztUninitialize(handle);  // as above: the thread's own code is the one answered
    return EndThread(id, KV_RESOURCE_OR_FUNCTION_LOCKED);
  }

  // Best effort: the poll runs at the priority it has when refused.
  (void)SetThreadPriority(nullptr, kStatusThreadPriority);
  const DWORD period = camera->model_family == kZeFamily ? kZePeriodMs : kPeriodMs;
  // Only this thread or, after its end, the stop that owns it closes the event.
  HANDLE wake = EventField(camera).load();
  const CameraFtbl* table = &camera->camera_ftbl;

  while (ztLoadFlag(camera->status_thread_running) != 0) {
    // A time-out is the usual wake: the poll runs either way.
    (void)WaitForSingleObject(wake, period);
    if (ztIsDeviceExist(handle) != 0) {
      if (const ComStatusThreadTestSeam* seam = g_seam.load();
          seam != nullptr && seam->device_gone != nullptr) {
        seam->device_gone(camera);
      }
      SetRunFlag(camera, 0);
      // The thread that takes its own field owns the event and its handle:
      // nobody waits for it, so it detaches. A stop that took the field
      // first owns both and closes them after this thread's end.
      HANDLE self = thread_field.exchange(nullptr);
      if (self != nullptr) {
        CloseWakeEvent(camera);
        (void)CloseHandle(self);  // detaching: nothing follows from a failed close
      }
      break;
    }
    if (table->PollStatus != nullptr) table->PollStatus(handle, camera);
    if (table->PollCooler != nullptr) table->PollCooler(handle, camera);
    if (const ComStatusThreadTestSeam* seam = g_seam.load();
        seam != nullptr && seam->after_poll != nullptr) {
      seam->after_poll(camera);
    }
  }

  ztReleaseCameraContext(handle, camera, 0);
  // The thread's own open ends with it; nobody waits for the close's answer.
  (void)ztUninitialize(handle);
  return EndThread(id, KV_OK);
}

}  // extern "C"
