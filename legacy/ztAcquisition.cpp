// Acquisition and frame API (see the header).
#include "legacy/ztAcquisition.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "legacy/comStatusThread.h"
#include "legacy/ztApi.h"
#include "legacy/ztCallFrame.h"
#include "legacy/BadPixels.h"
#include "legacy/ztAveraging.h"
#include "legacy/ztTransportHooks.h"
#include "platform/kv_log.h"

namespace {

// Starts, stops and joins a camera's acquisition worker and its bus-speed thread, and gives
// callers the fields, frames and settings kept in the state block inside _CAMERA. A start creates
// the thread and polls flags until it reports; a stop clears the running flag and waits. Unread
// fields sit in a ring between read_index and write_index, guarded by the queue mutex and
// announced by the field-ready event: callers wait, acquire a field, then update the current frame
// from it. Model-specific work goes through the entries of camera_ftbl. Every camera context taken
// must be released in the form it was entered.
constexpr char kSource[] = "ztApi";
constexpr DWORD kStillActive = 259;
// Five minutes: how long a new start waits for a worker that an earlier stop could not see end.
constexpr DWORD kOldWorkerWaitMs = 300000;
// Bounds the wait for the queue mutex, so a frame call that holds the camera context gives up
// after 200 ms instead of hanging.
constexpr DWORD kQueueWaitMs = 200;
constexpr DWORD kPollMs = 5;
constexpr uint32_t kContrastMax = 16383;
// The packet size register is the device-information word 18620.
static_assert(ZT40_OFFSET_CHUNK == 0x48BC);
// All bits set marks an empty thread slot. CreateThread reports failure with null instead, so both
// values have to be read as "no thread", which HasThread does.
HANDLE const kNoThread = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Length of one wait round in milliseconds. With the default 31 rounds a stop waits at most 31 x
// 10000 ms, or 310 seconds, before it gives up.
std::atomic<uint32_t> g_stop_wait_ms{10000};
std::atomic<uint32_t> g_stop_wait_count{31};

[[nodiscard]] bool HasThread(HANDLE thread) { return thread != kNoThread && thread != nullptr; }

// Waits for a thread in the stop's rounds; true when it ended.
[[nodiscard]] bool WaitRounds(HANDLE thread) {
  // Both limits are read once up front, so a change made during a wait takes effect only at the
  // next one. A count of 0 answers false without looking at the thread.
  const uint32_t count = g_stop_wait_count.load();
  const uint32_t wait = g_stop_wait_ms.load();
  for (uint32_t i = 0; i < count; ++i) {
    if (WaitForSingleObject(thread, wait) == 0) return true;
  }
  return false;
}

// Call this only once the thread has ended or its end has been waited for. Emptying the slot is
// what lets the next start pass its HasThread check, and it prevents a second close of the same
// handle.
void CloseWorker(_CAMERA* camera) {
  (void)CloseHandle(camera->worker_thread);  // the worker has ended: nothing follows from a failed close
  camera->worker_thread = kNoThread;
  camera->acquisition_handle = nullptr;
}

// A frame's black level as the unsigned word the API keeps: a level below 0
// (or not a number) is 0, one beyond the word's range its largest value.
[[nodiscard]] uint32_t BlackLevelWord(double level) {
  // Written as a negated comparison because every comparison with NaN is false: NaN lands here
  // together with zero and negative levels.
  if (!(level > 0)) return 0;
  // Converting a double outside the target's range is undefined in C++, so large levels are caught
  // before the cast. Inside the range the fraction is dropped: 12.9 becomes 12.
  if (level >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(level);
}

// Takes the queue mutex for the frame API.
[[nodiscard]] bool LockQueue(_CAMERA* camera) {
  return WaitForSingleObject(ztFieldQueueMutex(camera), kQueueWaitMs) == 0;
}

}  // namespace

// The common frame of a zt function: handle check and context in one form,
// released on every path.
#define ZT_ENTER_BLOCK(handle, camera)          \
  CHECK_PRIVILEGES(kSource, handle);            \
  _CAMERA* camera = nullptr;                    \
  GETCAMCONTEXT_BLOCK(kSource, handle, camera)
// Declares the camera variable in the caller's scope, so it has to stand as a statement of its own
// at function level. Functions entered this way leave with FREECAMCONTEXT, those entered with the
// other macro with FREECAMCONTEXT_BLOCK.
#define ZT_ENTER(handle, camera)                \
  CHECK_PRIVILEGES(kSource, handle);            \
  _CAMERA* camera = nullptr;                    \
  GETCAMCONTEXT(kSource, handle, camera)

// The state is no allocation of its own: it lies at a fixed byte offset inside the camera context
// and lives exactly as long as that. Don't free it or keep the pointer beyond the context.
ZtAcquisitionState* ztAcquisitionStateOf(_CAMERA* camera) {
  if (camera == nullptr) return nullptr;
  return reinterpret_cast<ZtAcquisitionState*>(reinterpret_cast<uint8_t*>(camera) +
                                               kZtAcquisitionStateOffset);
}

// The two values apply to the whole process, not to one camera, and are stored one after the
// other. A wait in progress keeps the values it has already loaded.
void ztSetAcquisitionStopWaits(uint32_t wait_ms, uint32_t count) {
  g_stop_wait_ms = wait_ms;
  g_stop_wait_count = count;
}

// Unlike ztStopAcquisition, this has no time limit and enters no camera context itself. The flag
// must be cleared before the wait, because it is the request to stop; on return the slot is empty.
// A null camera or an empty slot is a no-op.
void ztJoinAcquisitionWorker(_CAMERA* camera) {
  if (camera == nullptr || !HasThread(camera->worker_thread)) return;
  ztStoreFlag(ztAcquisitionStateOf(camera)->running, 0);
  // An endless wait on the worker returns at its end.
  (void)WaitForSingleObject(camera->worker_thread, INFINITE);
  CloseWorker(camera);
}

namespace {

// Selects the table entry UpdateFrameWith calls. Only the plain kind goes on to bad pixel
// correction.
enum UpdateKind { kUpdatePlain, kUpdateBayer, kUpdateShading };

// The frame update of the three update functions.
[[nodiscard]] int32_t UpdateFrameWith(ZTDEVICEHANDLE* handle, ZtFieldRecord* field, UpdateKind kind,
                        const ZtShadingRecord* shading) {
  CHECK_PRIVILEGES(kSource, handle);
  if (field == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  CameraFtbl* table = &camera->camera_ftbl;
  int32_t result = KV_OK;
  // Without a running acquisition neither the table nor the current frame is touched.
  if (ztLoadFlag(state->running) == 0) {
    result = KV_ACQUISITION_STOPED;
  } else {
    // Turns false only when a plain update finds no UpdateFrame entry. It keeps "no entry" apart
    // from an error code that an existing entry returned.
    bool updated = true;
    switch (kind) {
      case kUpdatePlain:
        updated = table->UpdateFrame != nullptr;
        // The entry gets the address of the current_frame pointer, not the frame itself, so it can
        // set which frame is current. That is why the pointer is read afresh and tested for null
        // afterwards.
        if (updated) result = table->UpdateFrame(camera, &state->current_frame, field);
        break;
      case kUpdateBayer:
        result = ZT_FTBL_CALL(table, UpdateBayerFrame, camera, &state->current_frame, field);
        break;
      case kUpdateShading:
        // Reads shading without a check: ztUpdateFrameShading has to reject null before it calls
        // in with this kind.
        result = ZT_FTBL_CALL(table, UpdateFrameShading, camera, &state->current_frame, field,
                              shading->offsets, shading->gains);
        break;
    }
    if (updated) {
      // An optional step, run before the level is copied from the frame. The copy in the state is
      // what ztGetBlackLevel answers later, without looking at the frame.
      if (table->CalculateBlackLevel != nullptr) {
        table->CalculateBlackLevel(handle, camera, state->current_frame);
      }
      if (state->current_frame != nullptr) {
        state->black_level = BlackLevelWord(state->current_frame->black_level);
      }
    }
    if (kind == kUpdatePlain) {
      if (state->auto_bad_pixel_correction != 0) {
        result = ZT_FTBL_CALL(table, CorrectBadPixels, handle, nullptr);
      } else if (!updated) {
        // Reached for a plain update when automatic correction is off and the model has no
        // UpdateFrame entry. With correction on, the answer is that of CorrectBadPixels instead.
        result = KV_NOT_SUPPORTED;
      }
    }
    // Averaging runs only after a result of KV_OK, so a failed update or correction adds nothing
    // to it.
    if (result == KV_OK) ztAverageFrameBuffers(camera);
  }
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  return result;
}

// The members that only delegate to one entry under the blocking context.
#define ZT_DELEGATE_BLOCK(handle, arguments_valid, slot, ...) \
  ZT_DELEGATE(kSource, ZtContextForm::kBlocking, handle, arguments_valid, slot, __VA_ARGS__)

// A word of the acquisition state, written in the owner's blocking frame.
[[nodiscard]] int32_t StoreWordBlocking(ZTDEVICEHANDLE* handle, uint32_t ZtAcquisitionState::*word,
                          uint32_t value) {
  // Taking a pointer to member lets one body serve several settings, such as bus_speed_setting and
  // data_packing. The value is stored as given, with no range check.
  return ztOwnerInContext(kSource, handle, ZtContextForm::kBlocking, true,
                          [&](_CAMERA* camera) -> int32_t {
                            ztAcquisitionStateOf(camera)->*word = value;
                            return KV_OK;
                          });
}

// A word of the acquisition state, read inside the blocking context (the
// owner's frame when owner_only).
[[nodiscard]] int32_t ReadWordBlocking(ZTDEVICEHANDLE* handle, uint32_t ZtAcquisitionState::*word,
                         uint32_t* value, bool owner_only) {
  // The lambda writes through value, so both paths below test it for null first: the owner form as
  // its argument check, the open form by an explicit return.
  const auto read = [&](_CAMERA* camera) -> int32_t {
    *value = ztAcquisitionStateOf(camera)->*word;
    return KV_OK;
  };
  if (owner_only) {
    return ztOwnerInContext(kSource, handle, ZtContextForm::kBlocking, value != nullptr, read);
  }
  if (value == nullptr) return KV_INVALID_ARG;
  return ztInContext(kSource, handle, ZtContextForm::kBlocking, read);
}

}  // namespace

extern "C" {

// Answers KV_OK only when the worker has reported that it is running. The blocking context is held
// from entry to exit, including the wait for an older worker and the polling for the new one.
int32_t ztStartAcquisition(ZTDEVICEHANDLE* handle) {
  ZT_ENTER_BLOCK(handle, camera);
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  // Early exits from here on go through this helper, because returning directly would leave the
  // blocking context held. The success path at the end releases it itself.
  auto finish = [&](int32_t code) {
    FREECAMCONTEXT_BLOCK(kSource, handle, camera);
    return code;
  };
  // Tested before anything changes, so a model without a worker entry keeps its counters, status
  // and thread slot as they were.
  if (camera->camera_ftbl.WorkerThread == nullptr) {
    KV_LOG(KV_DL_FATAL, "Acquisition can't be started\r\n");
    return finish(KV_NOT_INITIALIZED);
  }
  KV_LOG(KV_DL_TRACE, "ztStartAcquisition start\r\n");
  if (HasThread(camera->worker_thread)) {
    // A thread in the slot with its running flag set is a live acquisition. With the flag clear it
    // is a worker left by a timed-out stop or a failed start, and it must end before a second one
    // may use the same state.
    if (ztLoadFlag(state->running) != 0) return finish(KV_ACQUISITION_ALREADY_UP);
    if (WaitForSingleObject(camera->worker_thread, kOldWorkerWaitMs) != 0) {
      // The old handle stays in its slot, so a later start, stop or join can wait for it again.
      return finish(KV_TIMEOUT);
    }
    CloseWorker(camera);
  }
  std::memset(state->counters, 0, sizeof(state->counters));
  com_WakeStatusThread(camera);
  // Cleared before the thread exists. Done later, it could wipe out the new worker's report; left
  // out, an old error code would end the polling below and be answered as this start's result.
  ztStoreFlag(state->start_status, 0);
  // Forgets the previous run's outcome, since ztStopAcquisition answers with whatever this word
  // holds at the end.
  state->acquisition_status = 0;
  camera->acquisition_handle = handle;
  // The worker waits for its HANDLE to arrive here: stored whole.
  std::atomic_ref<HANDLE>(camera->worker_thread)
      .store(CreateThread(nullptr, 0, camera->camera_ftbl.WorkerThread, handle, 0, nullptr));
  // CreateThread answers null on failure. The slot is set back to the usual empty mark and the
  // owner handle is withdrawn, so the camera looks as if no start had been tried.
  if (!HasThread(camera->worker_thread)) {
    camera->worker_thread = kNoThread;
    camera->acquisition_handle = nullptr;
    return finish(KV_NOT_INITIALIZED);
  }
  // Poll until the worker reports, or until it has ended: a worker that ends
  // without a word cannot hold the blocking context forever.
  while (ztLoadFlag(state->running) == 0 && ztLoadFlag(state->start_status) == 0) {
    // The wait is both the 5 ms pause between two looks at the flags and the test whether the
    // thread has ended.
    if (WaitForSingleObject(camera->worker_thread, kPollMs) == 0) {
      // The worker may have reported and ended between the loop's test and this wait, so the flags
      // are read once more before the start is called a failure.
      if (ztLoadFlag(state->running) == 0 && ztLoadFlag(state->start_status) == 0) {
        // The ended thread's handle stays in worker_thread. The next start finds it with the
        // running flag clear, its wait returns at once, and CloseWorker empties the slot.
        return finish(KV_NOT_INITIALIZED);
      }
      break;
    }
  }
  const uint32_t start_status = ztLoadFlag(state->start_status);
  // A non-zero start status is the worker's own error code and wins over the running flag.
  if (start_status != 0) return finish(static_cast<int32_t>(start_status));
  if (ztLoadFlag(state->running) == 0) return finish(KV_NOT_INITIALIZED);
  // Best effort: the acquisition is up and answers as such; a list whose
  // neighbours could not be chosen keeps those of its last evaluation.
  (void)ztEvaluateCorrectionPixels(handle, nullptr, ztCameraIdentityOf(camera)->color_mosaic);
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  KV_LOG(KV_DL_TRACE, "ztStartAcquisition stop\r\n");
  return KV_OK;
}

uint32_t ztIsAcquisition(ZTDEVICEHANDLE* handle) {
  return ztInContext(kSource, handle, ZtContextForm::kPlain, [](_CAMERA* camera) -> uint32_t {
    return ztLoadFlag(ztAcquisitionStateOf(camera)->running);
  });
}

// Answers the status of the run, not just whether the stop worked. Calling it with no worker is
// allowed and answers the status that was last left in the state.
int32_t ztStopAcquisition(ZTDEVICEHANDLE* handle) {
  CHECK_PRIVILEGES(kSource, handle);
  KV_LOG(KV_DL_TRACE, "ztStopAcquisition start\r\n");
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  if (HasThread(camera->worker_thread)) {
    // Must come before the wait: the flag is the stop request, and without it the rounds would
    // just run out on a working thread.
    ztStoreFlag(state->running, 0);
    if (WaitRounds(camera->worker_thread)) {
      CloseWorker(camera);
    } else {
      // The worker runs on: its handle stays, so that a later start, stop or
      // the last close waits for it before the context goes.
      state->acquisition_status = KV_TIMEOUT;
      KV_LOG(KV_DL_FATAL, "ztStopAcquisition Error: timeout\n");
    }
  }
  // Holds KV_TIMEOUT after a failed wait, otherwise what the run left since the start set it to 0.
  // It is read while the context is still held.
  const int32_t result = static_cast<int32_t>(state->acquisition_status);
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  KV_LOG(KV_DL_TRACE, "ztStopAcquisition stop\r\n");
  return result;
}

// Follows the same handshake as ztStartAcquisition: clear the status, create the thread, poll
// until it reports or ends. The differences are the plain context and that a thread which fails to
// start is closed here, not left in its slot.
int32_t ztStartBusSpeed(ZTDEVICEHANDLE* handle) {
  ZT_ENTER(handle, camera);
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  // Acquisition and measurement exclude each other. The test is on the thread slot, not the
  // running flag, so a worker that a stop could not join blocks the measurement too.
  if (HasThread(camera->worker_thread)) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_ACQUISITION_ALREADY_UP;
  }
  if (camera->camera_ftbl.BusSpeedThread == nullptr) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_NOT_SUPPORTED;
  }
  com_WakeStatusThread(camera);
  // A measurement that still runs is not started twice; the thread of one
  // that ended by itself is joined and closed, never dropped.
  if (HasThread(state->bus_thread)) {
    if (ztLoadFlag(state->bus_running) != 0) {
      FREECAMCONTEXT(kSource, handle, camera);
      return KV_ACQUISITION_ALREADY_UP;
    }
    // The thread cleared its flag and is at its end: the wait only lets it
    // finish, and one that has not is let go with its handle.
    (void)WaitRounds(state->bus_thread);
    (void)CloseHandle(state->bus_thread);
  }
  state->bus_thread = kNoThread;
  // Cleared before the thread is created, so that the loop below can only see a status from this
  // measurement.
  ztStoreFlag(state->bus_start_status, 0);
  // As the worker, the thread waits for its HANDLE: stored whole.
  std::atomic_ref<HANDLE>(state->bus_thread)
      .store(CreateThread(nullptr, 0, camera->camera_ftbl.BusSpeedThread, handle, 0, nullptr));
  if (!HasThread(state->bus_thread)) {
    state->bus_thread = kNoThread;
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_NOT_SUPPORTED;
  }
  while (ztLoadFlag(state->bus_running) == 0 && ztLoadFlag(state->bus_start_status) == 0) {
    // Leaves the loop if the thread ends without setting either flag; the checks after the loop
    // then answer KV_NOT_INITIALIZED.
    if (WaitForSingleObject(state->bus_thread, kPollMs) == 0) break;
  }
  const uint32_t status = ztLoadFlag(state->bus_start_status);
  // Status and handle are copied out while the context is held, because the long wait for a failed
  // thread takes place after its release.
  HANDLE thread = state->bus_thread;
  FREECAMCONTEXT(kSource, handle, camera);
  if (status == 0 && ztLoadFlag(state->bus_running) != 0) return KV_OK;
  // Only failed starts get here: the thread reported an error or is no longer running. It is given
  // time to end, then its handle is closed and the slot emptied so that a new start is possible.
  if (!WaitRounds(thread)) KV_LOG(KV_DL_FATAL, "ztStartBusSpeed Error: timeout\n");
  (void)CloseHandle(thread);  // letting the thread go: its failure is answered below
  state->bus_thread = kNoThread;
  return status != 0 ? static_cast<int32_t>(status) : KV_NOT_INITIALIZED;
}

int32_t ztStopBusSpeed(ZTDEVICEHANDLE* handle) {
  return ztOwnerInContext(kSource, handle, ZtContextForm::kPlain, true,
                          [](_CAMERA* camera) -> int32_t {
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
    // A thread that already ended its measurement by itself (its flag is
    // clear) is joined and closed as well.
    if (HasThread(state->bus_thread)) {
      // Asks the thread to end; the wait that follows depends on this having been done first.
      ztStoreFlag(state->bus_running, 0);
      if (!WaitRounds(state->bus_thread)) {
        KV_LOG(KV_DL_FATAL, "ztStopBusSpeed Error: timeout\n");
      }
      (void)CloseHandle(state->bus_thread);  // letting the thread go: nothing follows from a failed close
      state->bus_thread = kNoThread;
    } else {
      ztStoreFlag(state->bus_running, 0);
    }
    return KV_OK;
  });
}

// Answers the two words of the last measurement as they stand. They are separate from
// bus_speed_setting, which ztGetBusSpeed and ztSetBusSpeed use.
int32_t ztGetAvailableBusSpeed(ZTDEVICEHANDLE* handle, uint32_t* value,
                               uint32_t* second) {
  if (value == nullptr || second == nullptr) return KV_INVALID_ARG;
  return ztInContext(kSource, handle, ZtContextForm::kBlocking, [&](_CAMERA* camera) -> int32_t {
    *value = ztAcquisitionStateOf(camera)->bus_measured[0];
    *second = ztAcquisitionStateOf(camera)->bus_measured[1];
    return KV_OK;
  });
}

int32_t ztGetBusSpeed(ZTDEVICEHANDLE* handle, uint32_t* value) {
  // The last argument leaves reading open to handles other than the owner's; ztSetBusSpeed writes
  // the same word in the owner's frame.
  return ReadWordBlocking(handle, &ZtAcquisitionState::bus_speed_setting, value, false);
}

int32_t ztSetBusSpeed(ZTDEVICEHANDLE* handle, uint32_t value) {
  return StoreWordBlocking(handle, &ZtAcquisitionState::bus_speed_setting, value);
}

// Blocks the caller for about duration_ms when the family is measured. For other families it
// returns at once with the configured speed in value and 0 in second.
int32_t ztTuneBusSpeed(ZTDEVICEHANDLE* handle, uint32_t* value,
                       uint32_t* second, uint32_t duration_ms) {
  CHECK_PRIVILEGES(kSource, handle);
  if (value == nullptr || second == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  const uint32_t family = camera->model_family;
  int32_t result = KV_OK;
  if (family == 2 || family == 5 || family == 6) {
    // Called with this function's own plain context still held, so the start and the stop enter
    // the context a second time from the same thread.
    result = ztStartBusSpeed(handle);
    // The elapsed time is an unsigned difference, which stays right when the tick counter wraps:
    // from 0xFFFFFFF0 to 0x10 gives 0x20, or 32 ms.
    if (result == KV_OK) {
      // Measured on the thread's clock (tests replace it).
      const DWORD start = GetTickCount();
      while (GetTickCount() - start < duration_ms) Sleep(1);
      // A refused stop leaves the measurement running: its speeds are not
      // final, and the refusal is answered.
      result = ztStopBusSpeed(handle);
      if (result == KV_OK) {
        *value = state->bus_measured[0];
        *second = state->bus_measured[1];
        // A first speed of 0 triggers a reset where the model has one. The answer stays KV_OK, so
        // a caller has to look at the value itself.
        if (*value == 0 && camera->camera_ftbl.ResetCamera != nullptr) {
          camera->camera_ftbl.ResetCamera(handle, camera);
        }
      }
    }
  } else {
    *value = state->bus_speed_setting;
    *second = 0;
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ztIsFieldReady(ZTDEVICEHANDLE* handle) {
  return ztOwnerInContext(kSource, handle, ZtContextForm::kPlain, true,
                          [](_CAMERA* camera) -> int32_t {
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
    if (ztLoadFlag(state->running) == 0) return KV_ACQUISITION_STOPED;
    if (!LockQueue(camera)) {
      KV_LOG(KV_DL_FATAL, "ztIsFieldReady Error: timeout\n");
      return KV_TIMEOUT;
    }
    // Equal indices mean an empty ring. A ring of 4 slots can therefore show at most 3 unread
    // fields.
    const int32_t result = state->write_index == state->read_index ? KV_NO_IMAGE : KV_OK;
    (void)ReleaseMutex(ztFieldQueueMutex(camera));  // releasing a mutex this thread holds cannot fail
    return result;
  });
}

// Hands out the oldest unread field. The pointer refers to the camera's single current_field copy,
// so the next ztAcquireField or ztWaitForFieldEx may overwrite it; a caller that needs the record
// longer must copy it.
int32_t ztAcquireField(ZTDEVICEHANDLE* handle, ZtFieldRecord** field) {
  CHECK_PRIVILEGES(kSource, handle);
  if (field == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  int32_t result = KV_OK;
  if (ztLoadFlag(state->running) == 0) {
    // Here *field keeps its old value, whereas the timeout and the empty queue set it to null.
    // Check the result before using the pointer.
    result = KV_ACQUISITION_STOPED;
  } else if (!LockQueue(camera)) {
    // The mutex was not obtained, so this path releases the context only and must not reach the
    // ReleaseMutex below.
    FREECAMCONTEXT_BLOCK(kSource, handle, camera);
    KV_LOG(KV_DL_FATAL, "ztAcquireField Error: timeout\n");
    *field = nullptr;
    return KV_TIMEOUT;
  } else {
    // The test for a zero buffer count also protects the modulo further down from dividing by
    // zero. An event still signalled for an empty queue is reset here, so the next wait really
    // waits.
    if (state->write_index == state->read_index || state->field_buffer_count == 0 ||
        state->field_records == nullptr) {
      *field = nullptr;
      (void)ResetEvent(ztFieldReadyEvent(camera));  // resetting a live event cannot fail
      result = KV_NO_IMAGE;
    } else {
      // Copied while the mutex is held, so that the caller's record no longer depends on the ring
      // slot once read_index has moved on.
      std::memcpy(&state->current_field, state->field_records[state->read_index],
                  sizeof(ZtFieldRecord));
      *field = &state->current_field;
      // Wraps at the end of the ring: with 4 buffers, index 3 is followed by 0. If this catches up
      // with write_index the queue is empty, and the event is reset under the same lock.
      state->read_index = (state->read_index + 1) % state->field_buffer_count;
      // Resetting a live event, and releasing a mutex this thread holds,
      // cannot fail.
      if (state->read_index == state->write_index) (void)ResetEvent(ztFieldReadyEvent(camera));
    }
    (void)ReleaseMutex(ztFieldQueueMutex(camera));
  }
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  return result;
}

int32_t ztResetFieldBuffersQueue(ZTDEVICEHANDLE* handle) {
  return ztOwnerInContext(kSource, handle, ZtContextForm::kBlocking, true,
                          [](_CAMERA* camera) -> int32_t {
    if (!LockQueue(camera)) {
      KV_LOG(KV_DL_FATAL, "ztResetFieldBuffersQueue Error: timeout\n");
      return KV_TIMEOUT;
    }
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
    // Drops the unread fields by moving the reader up to the writer; the records themselves are
    // not cleared. The event is reset under the same lock, so index and event agree.
    state->read_index = state->write_index;
    // Resetting a live event, and releasing a mutex this thread holds,
    // cannot fail.
    (void)ResetEvent(ztFieldReadyEvent(camera));
    (void)ReleaseMutex(ztFieldQueueMutex(camera));
    return KV_OK;
  });
}

namespace {

// The answer of a field wait that neither signalled nor timed out.
[[nodiscard]] int32_t FailedWaitAnswer(ZTDEVICEHANDLE* handle) {
  // A non-zero answer from the device check explains the failure better and is passed on. If the
  // device is there, the caller gets KV_NO_IMAGE.
  const int32_t exist = ztIsDeviceExist(handle);
  return exist != 0 ? exist : KV_NO_IMAGE;
}

}  // namespace

int32_t ztWaitForField(ZTDEVICEHANDLE* handle, uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "ztWaitForField : dwTimeout=%d\n", timeout_ms);
  ZT_ENTER(handle, camera);
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  if (ztLoadFlag(state->running) == 0) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_ACQUISITION_STOPED;
  }
  const DWORD wait = WaitForSingleObject(ztFieldReadyEvent(camera), timeout_ms);
  // Read again after the wait, since a stop may have happened meanwhile. A stopped acquisition
  // then wins over a signalled event.
  const uint32_t running = ztLoadFlag(state->running);
  FREECAMCONTEXT(kSource, handle, camera);
  if (running == 0) return KV_ACQUISITION_STOPED;
  if (wait == 0) return KV_OK;
  // 258 is WAIT_TIMEOUT. What is left is a failed wait, which is examined only after the context
  // has been released.
  if (wait == 258) return KV_TIMEOUT;
  return FailedWaitAnswer(handle);
}

int32_t ztGetFieldInfo(ZTDEVICEHANDLE* handle, ZtFieldInfo* info) {
  CHECK_PRIVILEGES(kSource, handle);
  if (info == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  KV_LOG(KV_DL_TRACE, "ztGetFieldInfo\n");
  int32_t result = KV_ACQUISITION_STOPED;
  if (ztLoadFlag(ztAcquisitionStateOf(camera)->running) != 0) {
    result = ZT_FTBL_CALL(&camera->camera_ftbl, GetFieldInfo, handle, camera, info);
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

// Waits like ztWaitForField, but also refreshes current_field and fills in the info. It only
// peeks: read_index does not move, so ztAcquireField still delivers the same field.
int32_t ztWaitForFieldEx(ZTDEVICEHANDLE* handle, uint32_t timeout_ms, ZtFieldInfo* info) {
  CHECK_PRIVILEGES(kSource, handle);
  if (info == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  KV_LOG(KV_DL_TRACE, "ztWaitForField : dwTimeout=%d\n", timeout_ms);
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  if (ztLoadFlag(state->running) == 0) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_ACQUISITION_STOPED;
  }
  const DWORD wait = WaitForSingleObject(ztFieldReadyEvent(camera), timeout_ms);
  int32_t result;
  if (wait == 0) {
    // Checked before the copy, so a model without the entry leaves current_field unchanged.
    if (camera->camera_ftbl.GetFieldInfo == nullptr) {
      result = KV_NOT_SUPPORTED;
    } else if (!LockQueue(camera)) {
      // The record is copied under the queue mutex, never beside the worker.
      KV_LOG(KV_DL_FATAL, "ztWaitForFieldEx Error: timeout\n");
      result = KV_TIMEOUT;
    } else {
      // Keeps the copy inside the record table: no table, or an index at or beyond the buffer
      // count, means current_field stays as it was.
      if (state->field_records != nullptr && state->read_index < state->field_buffer_count) {
        std::memcpy(&state->current_field, state->field_records[state->read_index],
                    sizeof(ZtFieldRecord));
      }
      (void)ReleaseMutex(ztFieldQueueMutex(camera));  // releasing a mutex this thread holds cannot fail
      // Called after the mutex has been released, so the entry runs without holding up users of
      // the queue.
      result = camera->camera_ftbl.GetFieldInfo(handle, camera, info);
    }
  } else if (wait == 258) {
    result = KV_TIMEOUT;
  } else {
    result = FailedWaitAnswer(handle);
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ztWaitForEvent(ZTDEVICEHANDLE* handle, int32_t event, uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "ztWaitForEvent : dwTimeout=%d\n", timeout_ms);
  CHECK_PRIVILEGES(kSource, handle);
  if (event < 0) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  // Only 0 and 1 name an event. Larger numbers give null and are refused below with
  // KV_INVALID_ARG, as negative ones were before the context was taken.
  HANDLE target = event == 0   ? ztSnapshotPositiveEvent(camera)
                  : event == 1 ? ztSnapshotNegativeEvent(camera)
                               : nullptr;
  if (target == nullptr) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_INVALID_ARG;
  }
  (void)ResetEvent(target);  // resetting a live event cannot fail
  // Because the event was reset just before, only a signal that arrives during this call counts;
  // an earlier one is lost.
  const DWORD wait = WaitForSingleObject(target, timeout_ms);
  FREECAMCONTEXT(kSource, handle, camera);
  if (wait == 0) return KV_OK;
  if (wait == 258) return KV_TIMEOUT;
  return KV_GET_LAST_ERROR;
}

int32_t ztWaitForNewMode(ZTDEVICEHANDLE* handle, uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "ztWaitForNewMode : dwTimeout=%d\n", timeout_ms);
  ZT_ENTER(handle, camera);
  // Stays in place when no acquisition runs. It is neither 0 nor 258, so such a call ends in
  // FailedWaitAnswer and not in KV_ACQUISITION_STOPED.
  DWORD wait = WAIT_FAILED;
  if (ztLoadFlag(ztAcquisitionStateOf(camera)->running) != 0) {
    wait = WaitForSingleObject(ztNewModeEvent(camera), timeout_ms);
  }
  FREECAMCONTEXT(kSource, handle, camera);
  if (wait == 0) return KV_OK;
  if (wait == 258) return KV_TIMEOUT;
  return FailedWaitAnswer(handle);
}

int32_t ztSetNumberFieldBuffers(ZTDEVICEHANDLE* handle, uint32_t count) {
  return ztOwnerInContext(kSource, handle, ZtContextForm::kBlocking, true,
                          [&](_CAMERA* camera) -> int32_t {
                            ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
                            // The count is the modulus of the ring indices, so it may not change
                            // while the worker is running. A count of 0 is accepted;
                            // ztAcquireField then reports an empty queue.
                            if (ztLoadFlag(state->running) != 0) return KV_ACQUISITION_ALREADY_UP;
                            state->field_buffer_count = count;
                            return KV_OK;
                          });
}

int32_t ztGetNumberFieldBuffers(ZTDEVICEHANDLE* handle, uint32_t* count) {
  return ReadWordBlocking(handle, &ZtAcquisitionState::field_buffer_count, count, true);
}

int32_t ztUpdateFrame(ZTDEVICEHANDLE* handle, ZtFieldRecord* field) {
  return UpdateFrameWith(handle, field, kUpdatePlain, nullptr);
}

int32_t ztUpdateBayerFrame(ZTDEVICEHANDLE* handle, ZtFieldRecord* field) {
  return UpdateFrameWith(handle, field, kUpdateBayer, nullptr);
}

int32_t ztUpdateFrameShading(ZTDEVICEHANDLE* handle, ZtFieldRecord* field,
                             const ZtShadingRecord* shading) {
  CHECK_PRIVILEGES(kSource, handle);
  // Must precede the call, because UpdateFrameWith reads the offsets and gains without testing the
  // pointer.
  if (shading == nullptr) return KV_INVALID_ARG;
  return UpdateFrameWith(handle, field, kUpdateShading, shading);
}

int32_t ztGetBlackLevel(ZTDEVICEHANDLE* handle, uint32_t* level) {
  return ReadWordBlocking(handle, &ZtAcquisitionState::black_level, level, true);
}

int32_t ztAverageFrame(ZTDEVICEHANDLE* handle, const ZtAveragingParams* params) {
  return ztOwnerInContext(kSource, handle, ZtContextForm::kBlocking, params != nullptr,
                          [&](_CAMERA* camera) -> int32_t {
                            // Assigns the whole parameter record into the state, so the caller's
                            // own record need not outlive the call.
                            ztAcquisitionStateOf(camera)->averaging = *params;
                            return KV_OK;
                          });
}

int32_t ztSetupFilter(ZTDEVICEHANDLE* handle, const ZtFilterRecord* filter) {
  return ztOwnerInContext(
      kSource, handle, ZtContextForm::kPlain, filter != nullptr, [&](_CAMERA* camera) -> int32_t {
        std::memcpy(ztOutputFilterOf(camera), filter, sizeof(ZtFilterRecord));
        return KV_OK;
      });
}

int32_t ztGetFilter(ZTDEVICEHANDLE* handle, ZtFilterRecord* filter) {
  if (filter == nullptr) return KV_INVALID_ARG;
  // Open to handles other than the owner's, while ztSetupFilter writes the filter in the owner's
  // frame.
  return ztInContext(kSource, handle, ZtContextForm::kPlain, [&](_CAMERA* camera) -> int32_t {
    std::memcpy(filter, ztOutputFilterOf(camera), sizeof(ZtFilterRecord));
    return KV_OK;
  });
}

int32_t ztApplyDefaultColorCorrectionMatrix(ZTDEVICEHANDLE* handle) {
  return ztOwnerInContext(kSource, handle, ZtContextForm::kBlocking, true,
                          [](_CAMERA* camera) -> int32_t {
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
    // Starts at zero, so the fourth row and column are zero except for the corner set after the
    // loops.
    double matrix[16] = {};
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) {
        // Spreads a packed 3x3 matrix over a 4x4 one, both row by row. Row 1, column 2 is read
        // from index 5 and written to index 6.
        matrix[row * 4 + column] = state->default_color_matrix[row * 3 + column];
      }
    }
    matrix[15] = 1.0;
    std::memcpy(ztOutputFilterOf(camera)->color_matrix, matrix, sizeof(matrix));
    return KV_OK;
  });
}

// Copies the defaults even if they are all zero; ztTakeDefaultWhiteBalance, by contrast, leaves
// the filter alone in that case.
int32_t ztApplyDefaultWhiteBalance(ZTDEVICEHANDLE* handle) {
  return ztOwnerInContext(kSource, handle, ZtContextForm::kBlocking, true,
                          [](_CAMERA* camera) -> int32_t {
                            ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
                            std::memcpy(ztOutputFilterOf(camera)->white_balance,
                                        state->default_white_balance,
                                        sizeof(state->default_white_balance));
                            return KV_OK;
                          });
}

int32_t ztSetupCE(ZTDEVICEHANDLE* handle, uint32_t first, uint32_t second) {
  return ztOwnerInContext(kSource, handle, ZtContextForm::kPlain, true,
                          [&](_CAMERA* camera) -> int32_t {
                            ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
                            // Values above the limit are reduced without an error: 20000 is stored
                            // as 16383 and the call still answers KV_OK.
                            state->contrast[0] = first > kContrastMax ? kContrastMax : first;
                            state->contrast[1] = second > kContrastMax ? kContrastMax : second;
                            return KV_OK;
                          });
}

int32_t ztSetBitmapFormat(ZTDEVICEHANDLE* handle, int32_t format) {
  return ztOwnerInContext(kSource, handle, ZtContextForm::kBlocking, format <= 2,
                          [&](_CAMERA* camera) -> int32_t {
                            ztAcquisitionStateOf(camera)->bitmap_format = format;
                            return KV_OK;
                          });
}

int32_t ztEnableDataPacking(ZTDEVICEHANDLE* handle, uint32_t on) {
  return StoreWordBlocking(handle, &ZtAcquisitionState::data_packing, on);
}

int32_t ztRetrieveFrameType(ZTDEVICEHANDLE* handle, uint32_t* type) {
  return ReadWordBlocking(handle, &ZtAcquisitionState::frame_type, type, false);
}

// Here 1 is the good answer and 0 means no current frame or lost packets, so the result must not
// be compared with KV_OK as elsewhere.
int32_t ztIsBufferOK(ZTDEVICEHANDLE* handle) {
  return ztOwnerInContext(kSource, handle, ZtContextForm::kPlain, true,
                          [](_CAMERA* camera) -> int32_t {
    const ZtFrameRecord* frame = ztAcquisitionStateOf(camera)->current_frame;
    if (frame == nullptr) return 0;
    if (frame->packets_lost != 0) {
      KV_LOG(KV_DL_WARNING, "ztIsBufferOK : packets lost %d !!!\n", frame->packets_lost);
      return 0;
    }
    KV_LOG(KV_DL_TRACE, "ztIsBufferOK\n");
    return 1;
  });
}

// The bitmap must come from the malloc family, since it is released with free. The caller's
// pointer is set to null, so a second call does nothing and still answers KV_OK. The handle is not
// used.
int32_t ztFreeBitmap(ZTDEVICEHANDLE*, void** bitmap) {
  if (bitmap == nullptr) return KV_INVALID_ARG;
  if (*bitmap != nullptr) {
    free(*bitmap);
    *bitmap = nullptr;
  }
  KV_LOG(KV_DL_TRACE, "GlobalFree in ztFreeBitmap\n");
  return KV_OK;
}

int32_t ztSetAcquisitionBufferSize(ZTDEVICEHANDLE* handle, uint32_t size) {
  // The name camera is not declared in this function: the macro supplies it, and the arguments
  // after the slot name may use it.
  ZT_DELEGATE_BLOCK(handle, true, SetAcquisitionBufferSize, handle, camera, size);
}

int32_t ztGetPacketSize(ZTDEVICEHANDLE* handle, uint32_t* size) {
  CHECK_PRIVILEGES(kSource, handle);
  if (size == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  int32_t result = KV_NOT_SUPPORTED;
  // A transport without ReadQlet answers KV_NOT_SUPPORTED. The word is read into a local first, so
  // size is written only on KV_OK.
  if (handle->transport.ReadQlet != nullptr) {
    DWORD value = 0;
    // The transfer packet size: the transport's register 0x48BC, read as
    // the device-information word of that number.
    result = static_cast<int32_t>(handle->transport.ReadQlet(handle, ZT40_OFFSET_CHUNK, &value));
    if (result == KV_OK) *size = value;
  }
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  return result;
}

int32_t ztProcess(ZTDEVICEHANDLE* handle, ZtFieldRecord* field, void* output) {
  // Passes the address of the current_frame pointer, as the update functions do, so the entry
  // works on the frame that later calls see.
  ZT_DELEGATE_BLOCK(handle, field != nullptr, Process, handle, camera,
                    &ztAcquisitionStateOf(camera)->current_frame, field, output);
}

int32_t ztGetInputImageFeatures(ZTDEVICEHANDLE* handle, ZtInputImageFeatures* out) {
  ZT_DELEGATE_BLOCK(handle, true, GetInputImageFeatures, camera, out, nullptr, 0);
}

int32_t ztIsFrameComplete(ZTDEVICEHANDLE* handle) {
  ZT_DELEGATE_BLOCK(handle, true, IsFrameComplete, handle, camera);
}

int32_t ztRetrieveFrame(ZTDEVICEHANDLE* handle, ZTGETFRAME* request) {
  ZT_DELEGATE_BLOCK(handle, request != nullptr, RetrieveFrame, handle, camera, request);
}

int32_t ztRetrieveFrameEx(ZTDEVICEHANDLE* handle, ZTGETFRAMEEX* request) {
  ZT_DELEGATE_BLOCK(handle, request != nullptr, RetrieveFrameEx, handle, camera, request);
}

int32_t ztRetrieveFrameBayerEx(ZTDEVICEHANDLE* handle, ZTGETFRAMEEX* request) {
  ZT_DELEGATE_BLOCK(handle, request != nullptr, RetrieveFrameBayerEx, handle, camera,
                    request);
}

int32_t ztRetrieveFramePlaneEx(ZTDEVICEHANDLE* handle, ZTGETFRAMEEX* request,
                               uint32_t plane) {
  // Planes 0 to 3 pass; 4 and above are refused as an invalid argument before the entry is called.
  ZT_DELEGATE_BLOCK(handle, request != nullptr && plane <= 3, RetrieveFramePlaneEx, handle,
                    camera, request, plane);
}

int32_t ztGetMeans(ZTDEVICEHANDLE* handle, uint32_t x, uint32_t y, uint32_t width,
                   uint32_t height, float* means) {
  // The entry's answer is the caller's: a rectangle the frame cannot serve
  // (or no frame at all) leaves the means unwritten.
  ZT_DELEGATE_BLOCK(handle, means != nullptr, GetMeans, camera, x, y, width, height, means);
}

int32_t ztGetRawPixel(ZTDEVICEHANDLE* handle, uint32_t x, uint32_t y, uint16_t* value) {
  ZT_DELEGATE_BLOCK(handle, value != nullptr, GetRawPixel, handle, camera, x, y, value);
}

int32_t ztGetRawPixelEx(ZTDEVICEHANDLE* handle, uint32_t x, uint32_t y, uint16_t* value) {
  ZT_DELEGATE_BLOCK(handle, value != nullptr, GetRawPixelEx, handle, camera, x, y, value);
}

int32_t ztProcessFrame(ZTDEVICEHANDLE* handle) {
  ZT_DELEGATE_BLOCK(handle, true, ProcessFrame, handle, camera);
}

int32_t ztRetrieveBitmapAdv(ZTDEVICEHANDLE* handle, ZTGETBITMAP* bitmap,
                            ZTGETBITMAPOPT* options) {
  ZT_DELEGATE_BLOCK(handle, bitmap != nullptr && options != nullptr, RetrieveBitmapAdv,
                    handle, camera, bitmap, options);
}

int32_t ztRetrieveBitmapDn(ZTDEVICEHANDLE* handle, ZTGETBITMAP* bitmap,
                           ZTGETBITMAPOPT* options, NOISE_PARAMS* noise) {
  ZT_DELEGATE_BLOCK(handle, true, RetrieveBitmapDn, handle, camera, bitmap, options, noise);
}

int32_t ztInitCMS(ZTDEVICEHANDLE* handle, void*, void*) {
  CHECK_PRIVILEGES(kSource, handle);
  return KV_OK;
}

int32_t ztUninitCMS(ZTDEVICEHANDLE* handle) {
  CHECK_PRIVILEGES(kSource, handle);
  return KV_OK;
}

int32_t ztApplyPCS(ZTDEVICEHANDLE* handle) {
  CHECK_PRIVILEGES(kSource, handle);
  return KV_OK;
}

}  // extern "C"

// Enters no camera context, so the caller has to make sure the camera stays valid during the call.
void ztTakeDefaultWhiteBalance(_CAMERA* camera) {
  if (camera == nullptr) return;
  const double* defaults = ztAcquisitionStateOf(camera)->default_white_balance;
  // Three zeros count as "no defaults present". Copying them would replace the filter's white
  // balance with zeros, so the current values are kept; one non-zero value is enough for the copy.
  if (defaults[0] == 0 && defaults[1] == 0 && defaults[2] == 0) return;
  std::memcpy(ztOutputFilterOf(camera)->white_balance, defaults,
              sizeof(ztAcquisitionStateOf(camera)->default_white_balance));
}
