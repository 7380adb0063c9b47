// The camera status thread: one background thread per open camera whose
// family polls its hardware. It opens its own handle to the camera and at a
// fixed period calls the family's PollStatus and PollCooler slots; it ends by
// itself when the camera leaves the bus.
//
// The thread field of the acquisition state (`status_thread`) is the token
// of ownership: whoever takes it by atomic exchange (a stop, or the thread
// itself when it finds the device gone) owns the thread handle and the wake
// event and is the only one that closes them.
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;
struct _CAMERA;

extern "C" {

// start non-zero: starts the thread unless one is recorded (then 0). Answers
// 0 when the thread runs, or the exit code of a thread that ended during its
// start-up. start zero: stops the recorded thread, waiting for it without
// time-out, and closes its handle and wake event; 0 also when none runs.
[[nodiscard]] int32_t com_CameraStatusThreadControl(ZTDEVICEHANDLE* handle, _CAMERA* camera, int32_t start);

// The thread's body; context_id carries the camera's context id. Answers the
// exit code (0 on a normal end, also when the camera was unplugged).
[[nodiscard]] uint32_t CameraStatusThread(void* context_id);

}  // extern "C"

// Signals the status thread's wake event, so that it polls at once. Safe
// against a concurrent close of the event; does nothing when none exists.
void com_WakeStatusThread(_CAMERA* camera);

// True while a status thread is recorded for the camera (started and not yet
// stopped or ended by the device-gone path).
[[nodiscard]] bool com_HasStatusThread(_CAMERA* camera);

// The run flag, read as a whole.
[[nodiscard]] bool com_IsStatusThreadRunning(_CAMERA* camera);

// ---- test seam ----

// Calls that let a test hold the status thread and its control at the
// points where they meet, to force one order of a race or one exit. Every
// member may be null. Production code never installs a seam.
struct ComStatusThreadTestSeam {
  // The start: the thread was created and not yet recorded; called before
  // the start waits for the thread to report.
  void (*after_create)(_CAMERA* camera);
  // The thread found the device gone; called before it takes the thread field.
  void (*device_gone)(_CAMERA* camera);
  // The stop: called before it takes the thread field.
  void (*before_stop)(_CAMERA* camera);
  // Replaces the thread's non-blocking context acquisition.
  _CAMERA* (*acquire_context)(ZTDEVICEHANDLE* handle);
  // The thread ends with `code`; called after all its clean-up.
  void (*thread_end)(uint32_t context_id, uint32_t code);
  // A poll of the thread (PollStatus, then PollCooler) is over.
  void (*after_poll)(_CAMERA* camera);
};

// Installs the seam (null removes it) and answers the one installed before.
// The record must outlive its use.
const ComStatusThreadTestSeam* com_SetStatusThreadTestSeam(const ComStatusThreadTestSeam* seam);
