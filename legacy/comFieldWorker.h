// The acquisition worker of the header-framed USB families: it takes the
// camera's transfers of one fixed size from the transport's ring, finds the
// transfer that starts a frame (a 16-byte header), follows the frame's
// payload through the ring (copying only across the ring's wrap), checks the
// end marker after the payload and queues the frame's field record on the
// field queue that the frame API reads. Frames are not copied: a field
// record points at the payload inside the transfer ring.
//
// One engine serves every family of that design; a family gives its own
// rules (ComFieldWorkerRules): the log texts, the events of start and stop,
// the header test, the payload a frame carries, the end marker, the bound of
// a wrap copy, the frame-complete check, the field-record preparation and
// where the worker's result goes.
//
// Counters of the acquisition state: [0] frames skipped because the queue was
// full (or the reader wants the newest frame only), [1] frames transferred
// (counted from the frame numbers, lost ones included), [2] frames whose end
// marker was right.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"
#include "legacy/ztFrameBuffer.h"

struct ZtAcquisitionState;

struct ComFieldWorkerRules {
  // Texts of the worker's lines (as the family logs them) and their trace
  // levels (0 detail to 4 fatal). `down_text` takes the end code as %d when
  // `down_with_code` is set.
  const char* handle_wait_text;
  const char* up_text;
  int up_level;
  const char* down_text;
  int down_level;
  bool down_with_code;
  // The field-ready and new-mode events are reset at the start and set at
  // the stop; with this flag the two snapshot events as well.
  bool snapshot_events;
  // True when the transfer at `block` starts a frame (the family's header
  // test, with whatever lines and events a header's magic calls for).
  bool (*is_header)(_CAMERA* camera, const uint8_t* block);
  // The payload bytes after the 16-byte header of the frame the field
  // record was prepared for (the end marker follows them).
  uint32_t (*expected_payload)(_CAMERA* camera, const ZtFieldRecord* field);
  // The u16 after a complete frame's payload (cleared to 0 once seen).
  uint16_t end_marker;
  // A frame's wrap copies stop after this many packets' bytes.
  uint32_t wrap_copy_packets;
  // Called for a frame with a right end marker; answering 0 drops the frame
  // (null: every such frame is queued).
  int32_t (*frame_complete)(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFieldRecord* field);
  // Logs "Wi w=%d r=%d\n" before the queue moves.
  bool wi_line;
  // (Re)allocates and fills the field record at *entry for the header at
  // `header`: 0, or the code that ends the worker.
  int32_t (*prepare_slot)(_CAMERA* camera, ZtFieldRecord** entry, const uint8_t* header);
  // The worker's result word (null: the family keeps none).
  uint32_t* (*worker_result)(_CAMERA* camera);
  // The USB packet size of the camera's link.
  uint32_t (*packet_size)(_CAMERA* camera);
  // The recent-frame flag (the reader wants the newest frame only).
  uint32_t* (*recent_frame)(_CAMERA* camera);
  // The camera's mode counter, one above the sequence number of the newest
  // timing set: a frame of that set sets the new-mode event (null: the
  // timing generator's set-mode counter).
  int32_t (*mode_counter)(_CAMERA* camera) = nullptr;
};

// The thread body: takes the context, waits for the starter to store the
// thread's HANDLE, streams and queues frames until the running flag clears,
// then stops streaming and frees the field records. Answers 20 (no context),
// 57 (HANDLE not stored in time) or 0.
[[nodiscard]] int32_t comRunFieldWorker(ZTDEVICEHANDLE* handle, const ComFieldWorkerRules& rules);

// Waits (999 tries of 1 ms) until the thread HANDLE at `slot` no longer
// holds (HANDLE)-1: true when it arrived.
[[nodiscard]] bool comWaitForThreadHandle(HANDLE* slot);

// The start a streaming worker makes once it holds its context and its own
// thread handle: the working PPTB from the configured one, image streaming
// with the worker values (its code kept as the start status) and, when it
// started, the thread's priority raised and the field ring (the state's
// count, 4 when none) allocated and reset under the field-queue mutex with
// the field-ready and new-mode events (and, with `snapshot_events`, the
// snapshot events) reset. `code` is the start's code, 15 when the ring could
// not be had (the start status then 15 too), else 0. `stream_packets` is the
// packets per transfer streaming starts with (0: the working PPTB) and
// `priority` the priority the thread is raised to (2: THREAD_PRIORITY_HIGHEST).
struct ComWorkerStart {
  int priority;    // the calling thread's priority before the start
  uint32_t pptb;   // packets per transfer streaming started with
  bool streaming;  // image streaming started (stop it at the end)
  uint32_t count;  // records of the ring
  int32_t code;
};
ComWorkerStart comStartWorkerRing(ZTDEVICEHANDLE* handle, _CAMERA* camera, bool snapshot_events,
                                  uint32_t stream_packets = 0, int priority = 2);
// The worker's events (as the start names them) set, or reset.
void comSetWorkerEvents(_CAMERA* camera, bool snapshot_events, bool set);
// Frees the ring's `count` field records (their unpack buffers first) and
// the ring under the field-queue mutex, then the current frame record and
// the frame path's buffers.
void comFreeWorkerRing(_CAMERA* camera, uint32_t count);

// (Re)allocates the field record at *entry when it is absent or smaller
// than `bytes` (zero-filled; an unpack buffer moves over to the new record):
// 0, or 15 without memory (the entry is then null).
[[nodiscard]] int32_t comEnsureFieldRecord(ZtFieldRecord** entry, uint64_t bytes);
// Gives the field record an unpack buffer of at least `bytes` (a smaller
// one is replaced): 0, or 15 without memory.
[[nodiscard]] int32_t comEnsureUnpackBuffer(ZtFieldRecord* field, uint64_t bytes);

// The bus-speed thread of the header-framed families: takes the context,
// waits for the starter to store the thread's HANDLE (logging `wait_text`
// and answering 57 when it never comes), starts the data stream with the
// configured PPTB, and while it streams raises the thread's priority, sets
// the bus-speed running flag, logs "BusSpeedThread is up\n" and calls
// `measure` (which returns once the flag is cleared or the transport
// fails); then restores the priority, stops the stream, waits 50 ms, clears
// the flag and releases the context. Answers 20, 57 or 0.
typedef void (*ComBusMeasureFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                ZtAcquisitionState* state, uint32_t pptb);
[[nodiscard]] int32_t comRunBusSpeed(ZTDEVICEHANDLE* handle, const char* wait_text, ComBusMeasureFn measure);
// The next transfer of a measurement: 1 with the transfer at *buffer, 0
// when there is none yet (wait again), -1 when the measurement ends (the
// device is gone or the transport failed).
[[nodiscard]] int comNextBusTransfer(ZTDEVICEHANDLE* handle, _CAMERA* camera, void** buffer);

// The frame walk of one worker, apart from the thread (tests drive it with a
// ring of their own): the state of the search, the current frame and the
// wrap copies.
class ComFieldWalker {
 public:
  // `ring_end` is the first byte past the transfer ring (nothing is ever
  // written there or beyond); `transfer` the bytes of one transfer.
  ComFieldWalker(ZTDEVICEHANDLE* handle, _CAMERA* camera, const ComFieldWorkerRules& rules,
                 ZtAcquisitionState* state, uint32_t transfer, uint32_t packet,
                 const uint8_t* ring_end);
  // Walks one transfer at `block`: 0, or the code that ends the worker.
  [[nodiscard]] int32_t Walk(uint8_t* block);
  [[nodiscard]] bool in_frame() const { return in_frame_; }

 private:
  [[nodiscard]] int32_t StartFrame(uint8_t* block, bool* continues);
  // The end check after a transfer at `block` (where the frame's data lies):
  // a broken frame gives the transfers to search again.
  void EndCheck(uint8_t* block, uint8_t** rescan_from, uint32_t* rescan_count);
  void Publish();

  ZTDEVICEHANDLE* handle_;
  _CAMERA* camera_;
  const ComFieldWorkerRules& rules_;
  ZtAcquisitionState* state_;
  const uint32_t transfer_;
  const uint32_t packet_;
  const uint8_t* const ring_end_;
  bool in_frame_ = false;
  uint32_t last_frame_ = 0xFFFFF;
  int32_t last_set_ = -1;
  uint64_t accumulated_ = 0;
  uint32_t expected_ = 0;
  uint8_t* frame_start_ = nullptr;    // the current frame's header
  uint8_t* continuation_ = nullptr;   // where the frame's next transfer belongs
  uint64_t copied_ = 0;
};
