// The generic simulated camera: buffer table, event slots, image generator
// thread and frame drawing.
#include "Layers/DAL/simulator/DAL_Simulator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/kv_log.h"

// Line numbers quoted by the fixed failure messages of this file; none is
// given for them, so each carries 0.
namespace {
constexpr int kLineStartGeneratorFailed = 0;
constexpr int kLineStopGeneratorTimeout = 0;

#define SIM_FATAL(words, function, line)                                          \
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: " words " in:../Layers/DAL/DAL_Simulator %s/Line:%d\n", \
         function, line)

// How long StopGenerator waits for the generator thread to end. The thread
// wakes at once when asked to stop, so only a frame still being drawn
// delays it.
constexpr DWORD kStopWaitMs = 1000;

constexpr uint32_t kPfncMono8 = 0x01080001;
constexpr uint32_t kPfncMono12p = 0x010C0047;
constexpr uint32_t kPfncBayerGB12p = 0x010C0055;
constexpr uint32_t kPfncBayerGR12p = 0x010C0057;
constexpr uint32_t kPfncBayerRG12p = 0x010C0059;

[[nodiscard]] bool IsPacked12(uint32_t pfnc) {
  return pfnc == kPfncMono12p || pfnc == kPfncBayerGB12p || pfnc == kPfncBayerGR12p ||
         pfnc == kPfncBayerRG12p;
}

// The counter is drawn from font cell column 0, row 1, only into frames
// wider than 70 and higher than 9 pixels.
constexpr uint32_t kCounterColumn = 0;
constexpr uint32_t kCounterRow = 1;
constexpr uint32_t kCounterMinWidth = 70;
constexpr uint32_t kCounterMinHeight = 9;
constexpr uint32_t kCharacterPitch = 8;  // font cells per character

using Hold = MutexHold;
}  // namespace

const char* const SimulatorDigitFont[SIMULATOR_FONT_ROWS] = {
    "  xxx     x     xxx    xxx      x   xxxxx   xxx   xxxxx   xxx    xxx  ",
    " x   x   xx    x   x  x   x    xx   x      x      x   x  x   x  x   x ",
    " x   x    x        x      x   x x   x      x         x   x   x  x   x ",
    " x   x    x       x      x   xxxxx  xxxx   xxxx      x    xxx    xxxx ",
    " x   x    x      x        x     x       x  x   x    x    x   x      x ",
    " x   x    x     x     x   x     x   x   x  x   x    x    x   x      x ",
    "  xxx   xxxxx  xxxxx   xxx     xxx   xxx    xxx    x      xxx    xxx  ",
    "                                                                      ",
    "                                                                      ",
};

// ---------------------------------------------------------------------------
// Event slots

bool Cam_Simulator_Event::Create() {
  lock = CreateMutex(nullptr, FALSE, nullptr);
  wake_event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (lock == nullptr || wake_event == nullptr) {
    Destroy();
    return false;
  }
  Reset();
  return true;
}

void Cam_Simulator_Event::Destroy() {
  if (lock != nullptr) {
    // The slot's own lock: an endless wait, its release and closing cannot fail.
    (void)WaitForSingleObject(lock, INFINITE);
    (void)ReleaseMutex(lock);
    (void)CloseHandle(lock);
    lock = nullptr;
  }
  if (wake_event != nullptr) {
    (void)CloseHandle(wake_event);  // closing the slot's own event cannot fail
    wake_event = nullptr;
  }
  magic = 0;
}

void Cam_Simulator_Event::Lock() {
  if (magic != CAM_SIMULATOR_EVENT_MAGIC) {
    KV_LOG(KV_DL_FATAL, "Cam_Simulator_Event::Lock ERROR: invalid magic\n");
  }
  (void)WaitForSingleObject(lock, INFINITE);  // an endless wait on the slot's own lock cannot fail
}

// Releasing the slot's lock this thread holds cannot fail.
void Cam_Simulator_Event::Unlock() { (void)ReleaseMutex(lock); }

void Cam_Simulator_Event::Reset() {
  while (wake_event != nullptr && WaitForSingleObject(wake_event, 0) == WAIT_OBJECT_0) {
  }
  registered = 0;
  generated = 0;
  killed = 0;
  event_type = 0;
  queued = 0;
  fired = 0;
  waiters = 0;
  std::memset(ring, 0, sizeof(ring));
  read_index = 0;
  write_index = 0;
  magic = CAM_SIMULATOR_EVENT_MAGIC;
}

// ---------------------------------------------------------------------------
// Life

bool Cam_Simulator_Create(Cam_Simulator* simulator, CAL_Context* owner) {
  if (simulator == nullptr) return false;
  Cam_Simulator& s = *simulator;
  std::memset(s.buffers, 0, sizeof(s.buffers));
  s.owner = owner;
  s.descendant_flag = 0;
  bool ok = true;
  for (Cam_Simulator_Event& event : s.events) {
    ok = event.Create() && ok;
  }
  KV_LOG(KV_DL_TRACE, "Creating Cam_Simulator\n");
  s.buffer_lock = CreateMutex(nullptr, FALSE, nullptr);
  s.control_lock = CreateMutex(nullptr, FALSE, nullptr);
  s.draw_lock = CreateMutex(nullptr, FALSE, nullptr);
  s.stop_event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::memset(s.event_counters, 0, sizeof(s.event_counters));
  s.generator_thread = nullptr;
  s.stop_request = 0;
  s.running = 0;
  s.current_buffer_id = 0;
  s.next_buffer_id = 0;
  s.frame_period_ms = CAM_SIMULATOR_DEFAULT_PERIOD_MS;
  s.sequence_number = 0;
  s.pixel_format = 0;
  s.width = 0;
  s.height = 0;
  s.device_mode_id = 0;
  s.announced_count = 0;
  s.lost_frame_period = 0;
  s.lost_frame_countdown = 0;
  s.lost_frame_spread = 0;
  return ok && s.buffer_lock != nullptr && s.control_lock != nullptr && s.draw_lock != nullptr &&
         s.stop_event != nullptr;
}

void Cam_Simulator_Destroy(Cam_Simulator* simulator) {
  if (simulator == nullptr) return;
  Cam_Simulator& s = *simulator;
  KV_LOG(KV_DL_TRACE, "Destroying Cam_Simulator started\n");
  if (s.control_lock != nullptr) {
    // A stop that timed out is taken care of just below: the thread is joined.
    (void)s.StopGenerator();
    // A stop that timed out left the thread running: it ends by itself
    // and must be joined before anything it uses goes away.
    Hold control(s.control_lock);
    if (s.generator_thread != nullptr) {
      s.stop_request = 1;
      // The simulator's own handles: signalling, an endless wait and closing cannot fail.
      (void)SetEvent(s.stop_event);
      (void)WaitForSingleObject(s.generator_thread, INFINITE);
      (void)CloseHandle(s.generator_thread);
      s.generator_thread = nullptr;
    }
  }
  if (s.buffer_lock != nullptr) {
    // The simulator's own lock: an endless wait, its release and closing cannot fail.
    (void)WaitForSingleObject(s.buffer_lock, INFINITE);
    // Memory of the simulator's own is freed here: nobody else can.
    for (Cam_Simulator_Buffer& entry : s.buffers) {
      if (entry.allocated != 0) std::free(entry.data);
      entry = Cam_Simulator_Buffer{};
    }
    s.announced_count = 0;
    (void)ReleaseMutex(s.buffer_lock);
    (void)CloseHandle(s.buffer_lock);
    s.buffer_lock = nullptr;
  }
  if (s.control_lock != nullptr) {
    (void)CloseHandle(s.control_lock);  // closing a handle of the simulator's own cannot fail
    s.control_lock = nullptr;
  }
  if (s.draw_lock != nullptr) {
    (void)CloseHandle(s.draw_lock);  // closing a handle of the simulator's own cannot fail
    s.draw_lock = nullptr;
  }
  if (s.stop_event != nullptr) {
    (void)CloseHandle(s.stop_event);  // closing a handle of the simulator's own cannot fail
    s.stop_event = nullptr;
  }
  KV_LOG(KV_DL_TRACE, "Destroying Cam_Simulator done\n");
  for (uint32_t i = CAM_SIMULATOR_EVENT_COUNT; i-- > 0;) {
    s.events[i].Destroy();
  }
}

uint8_t Cam_Simulator_GetDescendantFlag(const Cam_Simulator* simulator) {
  return simulator != nullptr ? simulator->descendant_flag : 0;
}

// ---------------------------------------------------------------------------
// Buffer table

Cam_Simulator_Buffer* Cam_Simulator::GetBufferByID(uint32_t id) {
  if (id >= CAM_SIMULATOR_BUFFER_COUNT) {
    KV_LOG(KV_DL_FATAL, "GetBufferByID - error buffer index out of list id:%d\n",
           static_cast<int>(id));
    return nullptr;
  }
  return &buffers[id];
}

Cam_Simulator_Buffer* Cam_Simulator::GetBufferByHandle(BUFFER_HANDLE handle) {
  // The entries never move, so telling whether a handle is one of them
  // reads nothing another thread writes: no lock. Callers reading or
  // changing the entry hold the buffer lock themselves.
  for (Cam_Simulator_Buffer& entry : buffers) {
    if (handle == &entry) return &entry;
  }
  KV_LOG(KV_DL_FATAL, "GetBufferByHandle - error: buffer not in announced list\n");
  return nullptr;
}

GC_ERROR Cam_Simulator::AnnounceBuffer(void* data, uint32_t size, void* user_pointer,
                                       BUFFER_HANDLE* handle) {
  Hold lock(buffer_lock);
  for (Cam_Simulator_Buffer& entry : buffers) {
    if (entry.announced != 0) continue;
    entry = Cam_Simulator_Buffer{};
    entry.announced = 1;
    entry.data = data;
    entry.size = size;
    entry.user_pointer = user_pointer;
    ++announced_count;
    if (handle != nullptr) *handle = &entry;
    return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_FATAL, "Cam_Simulator::AnnounceBuffer - error: no more buffer positions avail\n");
  return GC_ERR_BUFFER_TOO_SMALL;
}

GC_ERROR Cam_Simulator::AllocAndAnnounceBuffer(uint32_t size, void* user_pointer,
                                               BUFFER_HANDLE* handle) {
  Hold lock(buffer_lock);
  for (Cam_Simulator_Buffer& entry : buffers) {
    if (entry.announced != 0) continue;
    void* memory = std::malloc(size != 0 ? size : 1);
    if (memory == nullptr) return GC_ERR_OUT_OF_MEMORY;
    entry = Cam_Simulator_Buffer{};
    entry.announced = 1;
    entry.allocated = 1;
    entry.data = memory;
    entry.size = size;
    entry.user_pointer = user_pointer;
    ++announced_count;
    if (handle != nullptr) *handle = &entry;
    return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_FATAL, "Cam_Simulator::AnnounceBuffer - error: no more buffer positions avail\n");
  return GC_ERR_BUFFER_TOO_SMALL;
}

GC_ERROR Cam_Simulator::QueueBuffer(BUFFER_HANDLE handle) {
  Hold lock(buffer_lock);
  Cam_Simulator_Buffer* entry = GetBufferByHandle(handle);
  if (entry == nullptr || entry->announced == 0) {
    KV_LOG(KV_DL_FATAL, "Cam_Simulator::QueueBuffer - error: buffer not found\n");
    return GC_ERR_INVALID_BUFFER;
  }
  if (entry->queued != 0) {
    KV_LOG(KV_DL_FATAL, "Cam_Simulator::QueueBuffer - error: already queued\n");
    return GC_ERR_RESOURCE_IN_USE;
  }
  entry->queued = 1;
  return GC_ERR_SUCCESS;
}

GC_ERROR Cam_Simulator::RevokeBuffer(BUFFER_HANDLE handle, void** data_out,
                                     void** user_pointer_out) {
  // Not while a frame is being drawn: it may be drawn into this buffer.
  Hold draw(draw_lock);
  Hold lock(buffer_lock);
  Cam_Simulator_Buffer* entry = GetBufferByHandle(handle);
  if (entry == nullptr) {
    KV_LOG(KV_DL_FATAL, "Cam_Simulator::RevokeBuffer - error: buffer not found\n");
    return GC_ERR_INVALID_BUFFER;
  }
  if (entry->announced == 0) {
    KV_LOG(KV_DL_FATAL, "Cam_Simulator::RevokeBuffer - error: buffer not announced\n");
    return GC_ERR_NOT_INITIALIZED;
  }
  // A queued buffer belongs to the generator until it is delivered or the
  // queue is flushed.
  if (entry->queued != 0) {
    KV_LOG(KV_DL_FATAL, "Cam_Simulator::RevokeBuffer - error: buffer is queued\n");
    return GC_ERR_INVALID_BUFFER;
  }
  if (data_out != nullptr) *data_out = entry->allocated != 0 ? nullptr : entry->data;
  if (user_pointer_out != nullptr) *user_pointer_out = entry->user_pointer;
  if (entry->allocated != 0) std::free(entry->data);
  *entry = Cam_Simulator_Buffer{};
  --announced_count;
  return GC_ERR_SUCCESS;
}

GC_ERROR Cam_Simulator::FlushBuffer(uint32_t operation) {
  // A frame being drawn is finished first: its buffer is out of the queue
  // and must not be put back into it while the pen is in it.
  Hold draw(draw_lock);
  Hold lock(buffer_lock);
  if (operation != ACQ_QUEUE_ALL_TO_INPUT && operation != ACQ_QUEUE_ALL_DISCARD) {
    KV_LOG(KV_DL_FATAL, "Cam_Simulator::FlushBuffer - error: operation not supported\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  const uint8_t queued = operation == ACQ_QUEUE_ALL_TO_INPUT ? 1 : 0;
  // A free entry has no buffer to queue: the generator must never take it
  // for one and deliver it.
  for (Cam_Simulator_Buffer& entry : buffers) entry.queued = entry.announced != 0 ? queued : 0;
  current_buffer_id = 0;
  return GC_ERR_SUCCESS;
}

uint32_t Cam_Simulator::GetSequenceNumber() {
  Hold lock(buffer_lock);
  return sequence_number;
}

uint64_t Cam_Simulator::GetAnnouncedCount() {
  Hold lock(buffer_lock);
  return announced_count;
}

// ---------------------------------------------------------------------------
// Generator

void* Cam_Simulator::ImageGeneratorThread(void* argument) {
  static_cast<Cam_Simulator*>(argument)->GeneratorLoop();
  return nullptr;
}

void Cam_Simulator::GeneratorLoop() {
  KV_LOG(KV_DL_TRACE, "ImageGeneratorThread started\n");
  running = 1;
  for (;;) {
    if (stop_request != 0) break;
    // A frame that cannot be made (no buffer queued) is skipped; the next period makes the next
    // one.
    (void)GenerateNewImage();
    // Read afresh every pass: a new exposure time applies to the next frame.
    const uint32_t period = frame_period_ms.load();
    KV_LOG(KV_DL_TRACE, "ImageGeneratorThread waiting for next %dms this:x%08x\n",
           static_cast<int>(period),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) & 0xFFFFFFFFu));
    // The wait ends early when a stop is asked.
    // the frame period: its end, by time or by a stop, is all that matters
    (void)WaitForSingleObject(stop_event, period);
  }
  running = 0;
  KV_LOG(KV_DL_TRACE, "ImageGeneratorThread stopped\n");
}

void Cam_Simulator::JoinGenerator() {
  // The thread's own handle: an endless wait and its close cannot fail.
  (void)WaitForSingleObject(generator_thread, INFINITE);
  (void)CloseHandle(generator_thread);
  generator_thread = nullptr;
}

GC_ERROR Cam_Simulator::StartGenerator() {
  Hold control(control_lock);
  if (generator_thread != nullptr) {
    if (stop_request == 0) {
      // Already producing frames: a second start changes nothing.
      KV_LOG(KV_DL_TRACE, "StartGenerator: generator already running\n");
      return GC_ERR_SUCCESS;
    }
    // An earlier stop timed out; the thread is ending, wait for it.
    JoinGenerator();
  }
  {
    Hold lock(buffer_lock);
    current_buffer_id = 0;
    next_buffer_id = 0;
    sequence_number = 0;
  }
  stop_request = 0;
  (void)ResetEvent(stop_event);  // resetting the simulator's own event cannot fail
  // Counted as running from here, so a format change cannot slip in before
  // the thread has started.
  running = 1;
  generator_thread = CreateThread(nullptr, 0, &Cam_Simulator::ImageGeneratorThread, this, 0,
                                  nullptr);
  if (generator_thread == nullptr) {
    running = 0;
    SIM_FATAL("Cam_Simulator generator thread start failed", "StartGenerator",
              kLineStartGeneratorFailed);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR Cam_Simulator::StopGenerator() {
  Hold control(control_lock);
  if (generator_thread == nullptr) return GC_ERR_SUCCESS;
  stop_request = 1;
  (void)SetEvent(stop_event);  // signalling the simulator's own event cannot fail
  if (WaitForSingleObject(generator_thread, kStopWaitMs) != WAIT_OBJECT_0) {
    // The thread is still drawing; it ends by itself and is joined by the
    // next start or by Cam_Simulator_Destroy.
    SIM_FATAL("StopGenerator timeout", "StopGenerator", kLineStopGeneratorTimeout);
    return GC_ERR_INVALID_PARAMETER;
  }
  (void)CloseHandle(generator_thread);  // closing the thread's own handle cannot fail
  generator_thread = nullptr;
  return GC_ERR_SUCCESS;
}

GC_ERROR Cam_Simulator::SetImageDataFormat(uint32_t pfnc) {
  Hold lock(buffer_lock);
  if (running == 1) {
    KV_LOG(KV_DL_FATAL,
           "Cam_Simulator::SetImageDataFormat ERROR: can't change format while acquisition\n");
    return GC_ERR_ABORT;
  }
  pixel_format = pfnc;
  return GC_ERR_SUCCESS;
}

void Cam_Simulator::SetFramePeriod(uint32_t milliseconds) {
  frame_period_ms = milliseconds < CAM_SIMULATOR_MIN_PERIOD_MS ? CAM_SIMULATOR_MIN_PERIOD_MS
                                                               : milliseconds;
}

void Cam_Simulator::SetImageSize(uint32_t new_width, uint32_t new_height) {
  Hold lock(buffer_lock);
  width = new_width;
  height = new_height;
}

void Cam_Simulator::SetLostFramePeriod(uint32_t period) {
  Hold lock(buffer_lock);
  lost_frame_period = period;
  lost_frame_countdown = 0;
}

void Cam_Simulator::SetLostFrameSpread(uint32_t spread) {
  Hold lock(buffer_lock);
  lost_frame_spread = spread;
  lost_frame_countdown = 0;
}

uint32_t Cam_Simulator::GetLostFramePeriod() {
  Hold lock(buffer_lock);
  return lost_frame_period;
}

uint32_t Cam_Simulator::GetLostFrameSpread() {
  Hold lock(buffer_lock);
  return lost_frame_spread;
}

bool Cam_Simulator::NextFrameIsLost() {
  if (lost_frame_period == 0) return false;
  if (lost_frame_countdown == 0) {
    lost_frame_countdown = lost_frame_period;
    if (lost_frame_spread != 0) {
      lost_frame_countdown += static_cast<uint32_t>(std::rand()) % lost_frame_spread;
    }
  }
  --lost_frame_countdown;
  return lost_frame_countdown == 0;
}

GC_ERROR Cam_Simulator::GenerateNewImage() {
  // The buffer table is held only to choose the buffer and to stamp the
  // finished frame: the pixels are drawn under the draw lock alone, so that
  // buffer information and queueing from other threads never wait for them.
  Hold draw(draw_lock);
  Canvas canvas{};
  bool is_lost = false;
  uint32_t sequence = 0;
  uint32_t buffer_id = 0;
  {
    Hold lock(buffer_lock);
    Cam_Simulator_Buffer* entry = GetBufferByID(next_buffer_id);
    // Only a frame that finds a buffer counts towards the lost-frame period.
    const bool has_buffer = entry != nullptr && entry->queued != 0;
    is_lost = has_buffer && NextFrameIsLost();
    KV_LOG(KV_DL_TRACE, "Cam_Simulator::GenerateNewImage is_lost:%d seq:%d, last_buff_id:%d\n",
           is_lost ? 1 : 0, static_cast<int>(sequence_number), static_cast<int>(next_buffer_id));
    if (!has_buffer) {
      KV_LOG(KV_DL_TRACE, "Cam_Simulator::GenerateNewImage WARNING: no free buffer available\n");
      TriggerEventOccours(CAM_SIM_EVENT_UNDERRUN);
      return GC_ERR_SUCCESS;
    }
    current_buffer_id = next_buffer_id;
    buffer_id = current_buffer_id;
    next_buffer_id = current_buffer_id + 1;
    if (next_buffer_id >= CAM_SIMULATOR_BUFFER_COUNT || buffers[next_buffer_id].announced == 0) {
      next_buffer_id = 0;
    }
    // Out of the queue from here: the buffer is the generator's until the
    // frame is signalled.
    entry->queued = 0;
    canvas = Canvas{static_cast<uint8_t*>(entry->data), entry->size, width, height, pixel_format};
    sequence = sequence_number;
  }

  if (canvas.data != nullptr) std::memset(canvas.data, CAM_SIMULATOR_BACKGROUND, canvas.size);
  char text[16];
  std::snprintf(text, sizeof(text), "%08d", static_cast<int>(sequence));
  if (canvas.width > kCounterMinWidth && canvas.height > kCounterMinHeight) {
    DrawText(canvas, text, kCounterColumn, kCounterRow, CAM_SIMULATOR_DRAW_VALUE);
  }

  {
    Hold lock(buffer_lock);
    Cam_Simulator_Buffer& entry = buffers[buffer_id];
    entry.device_mode_id = device_mode_id.load();
    entry.constant_word = CAM_SIMULATOR_BUFFER_WORD;
    entry.pixel_format = canvas.pixel_format;
    entry.frame_id = sequence;
    entry.timestamp = GetTickCount();
    entry.width = canvas.width;
    entry.height = canvas.height;
    ++sequence_number;
  }
  return SignalNewBufferEvent(is_lost ? CAM_SIM_EVENT_INCOMPLETE : CAM_SIM_EVENT_NEW_BUFFER,
                              buffer_id);
}

// ---------------------------------------------------------------------------
// Drawing

void Cam_Simulator::DrawText(const Canvas& canvas, const char* text, uint32_t column,
                            uint32_t row, uint32_t value) {
  for (uint32_t i = 0; text[i] != '\0'; ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    const uint32_t digit = static_cast<uint32_t>(text[i] - '0');
    for (uint32_t r = 0; r < SIMULATOR_FONT_ROWS; ++r) {
      for (uint32_t k = 0; k < SIMULATOR_GLYPH_WIDTH; ++k) {
        if (SimulatorDigitFont[r][SIMULATOR_GLYPH_WIDTH * digit + k] != 'x') continue;
        const uint32_t cx = column + kCharacterPitch * i + k;
        const uint32_t cy = row + r;
        if (cx + 2 > canvas.width || cy + 2 > canvas.height) continue;
        // One font cell is a block of 2 x 2 pixels.
        PutPixel(canvas, 2 * cx, 2 * cy, value);
        PutPixel(canvas, 2 * cx + 1, 2 * cy, value);
        PutPixel(canvas, 2 * cx, 2 * cy + 1, value);
        PutPixel(canvas, 2 * cx + 1, 2 * cy + 1, value);
      }
    }
  }
}

void Cam_Simulator::PutPixel(const Canvas& canvas, uint32_t x, uint32_t y, uint32_t value) {
  // Pixels outside the image are dropped rather than wrapped into the next
  // row.
  if (canvas.data == nullptr || x >= canvas.width || y >= canvas.height) return;
  uint8_t* bytes = canvas.data;
  const uint64_t p = static_cast<uint64_t>(x) + static_cast<uint64_t>(y) * canvas.width;
  if (canvas.pixel_format == kPfncMono8) {
    if (p < canvas.size) bytes[p] = static_cast<uint8_t>(value & 0xFF);
    return;
  }
  if (!IsPacked12(canvas.pixel_format)) return;
  const auto offset = static_cast<uint64_t>(static_cast<float>(p) * 1.5f);
  if (offset + 1 >= canvas.size) return;
  if ((x & 1u) == 0) {
    bytes[offset] = static_cast<uint8_t>(value & 0xFF);
    bytes[offset + 1] =
        static_cast<uint8_t>((bytes[offset + 1] & 0xF0) | ((value >> 8) & 0x0F));
  } else {
    bytes[offset] = static_cast<uint8_t>((bytes[offset] & 0x0F) | ((value & 0x0F) << 4));
    bytes[offset + 1] = static_cast<uint8_t>((value >> 4) & 0xFF);
  }
}

namespace {
// The buffer of the current buffer id at the simulator's present size.
Cam_Simulator::Canvas CurrentCanvas(Cam_Simulator& simulator) {
  Cam_Simulator_Buffer& entry = simulator.buffers[simulator.current_buffer_id];
  return Cam_Simulator::Canvas{static_cast<uint8_t*>(entry.data), entry.size, simulator.width,
                               simulator.height, simulator.pixel_format};
}
}  // namespace

void Cam_Simulator::DrawText(const char* text, uint32_t column, uint32_t row, uint32_t value) {
  DrawText(CurrentCanvas(*this), text, column, row, value);
}

void Cam_Simulator::DrawBlock(uint32_t cell_x, uint32_t cell_y, uint32_t value) {
  PutPixel(2 * cell_x, 2 * cell_y, value);
  PutPixel(2 * cell_x + 1, 2 * cell_y, value);
  PutPixel(2 * cell_x, 2 * cell_y + 1, value);
  PutPixel(2 * cell_x + 1, 2 * cell_y + 1, value);
}

void Cam_Simulator::PutPixel(uint32_t x, uint32_t y, uint32_t value) {
  PutPixel(CurrentCanvas(*this), x, y, value);
}

// ---------------------------------------------------------------------------
// Events

void Cam_Simulator::TriggerEventOccours(uint32_t event_type) {
  if (event_type > CAM_SIM_EVENT_UNDERRUN) {
    KV_LOG(KV_DL_FATAL, "Cam_Simulator::TriggerEventOccours ERROR: invalid event_type %d\n",
           static_cast<int>(event_type));
    return;
  }
  Hold lock(buffer_lock);
  ++event_counters[event_type];
}

int64_t Cam_Simulator::GetEventCounter(uint32_t event_type) {
  if (event_type > CAM_SIM_EVENT_UNDERRUN) {
    KV_LOG(KV_DL_FATAL, "Cam_Simulator::GetEventCounter ERROR: invalid event_type %d\n",
           static_cast<int>(event_type));
    return GC_ERR_ABORT;
  }
  Hold lock(buffer_lock);
  return event_counters[event_type];
}

Cam_Simulator_Event* Cam_Simulator::GetEventByHandle(EVENT_HANDLE handle) {
  for (Cam_Simulator_Event& event : events) {
    if (handle == &event) return &event;
  }
  return nullptr;
}

Cam_Simulator_Event* Cam_Simulator::FindNewBufferEvent() {
  for (Cam_Simulator_Event& event : events) {
    event.Lock();
    const bool match = event.registered != 0 && event.event_type == EVENT_NEW_BUFFER;
    event.Unlock();
    if (match) return &event;
  }
  return nullptr;
}

GC_ERROR Cam_Simulator::SignalNewBufferEvent(uint32_t event_type, uint32_t buffer_id) {
  KV_LOG(KV_DL_TRACE, "SignalNewBufferEvent EventType:%d BufferId:%02d\n",
         static_cast<int>(event_type), static_cast<int>(buffer_id));
  Hold lock(buffer_lock);
  TriggerEventOccours(event_type);
  Cam_Simulator_Buffer* entry = GetBufferByID(buffer_id);
  if (entry == nullptr) {
    KV_LOG(KV_DL_FATAL, "SignalNewBufferEvent null new_buffer - probably not announced\n");
    return GC_ERR_SUCCESS;
  }
  entry->new_data = event_type == CAM_SIM_EVENT_NEW_BUFFER ? 1 : 0;
  entry->incomplete = event_type == CAM_SIM_EVENT_INCOMPLETE ? 1 : 0;
  if (event_type == CAM_SIM_EVENT_NEW_BUFFER || event_type == CAM_SIM_EVENT_INCOMPLETE) {
    for (Cam_Simulator_Event& event : events) {
      event.Lock();
      if (event.registered == 0 || event.event_type != EVENT_NEW_BUFFER) {
        event.Unlock();
        continue;
      }
      if (event.queued == CAM_SIMULATOR_EVENT_RING_SIZE) {
        // The ring is full: the oldest delivery gives way.
        event.read_index = (event.read_index + 1) % CAM_SIMULATOR_EVENT_RING_SIZE;
        --event.queued;
      }
      event.generated = 1;
      ++event.queued;
      ++event.fired;
      event.ring[event.write_index] = Cam_Simulator_Delivery{entry, entry->user_pointer};
      event.write_index = (event.write_index + 1) % CAM_SIMULATOR_EVENT_RING_SIZE;
      (void)SetEvent(event.wake_event);  // signalling the slot's own event cannot fail
      event.Unlock();
      return GC_ERR_SUCCESS;
    }
  }
  KV_LOG(KV_DL_TRACE, "SignalNewBufferEvent EventType:%d - no event registered (OK)\n",
         static_cast<int>(event_type));
  return GC_ERR_SUCCESS;
}
