// The generic simulated camera: a back end that keeps the GenTL buffer and
// event bookkeeping itself and produces frames on a generator thread. Each
// frame is a flat grey image with an eight-digit frame counter drawn in a
// built-in digit font.
//
// Life: Cam_Simulator_Create on an allocated object (new Cam_Simulator),
// stored in DAL_Context::cam_simulator; DAL_Simulator_Fill_Handlers fills the
// device table; Cam_Simulator_Destroy, then delete.
//
// Locking: the buffer lock (recursive) guards the buffer table, the
// generator's state and the event counters; the generator makes every frame
// while holding it, so announce, queue, revoke and flush never meet a
// half-written buffer. Each event slot has its own lock, always taken after
// the buffer lock and never held during a wait. Starting and stopping the
// generator is serialised by a third lock, never held by the generator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "API/kvGenTL/common/GenTL_types.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "platform/os_layer.h"

struct CAL_Context;  // the owner of the simulator (the camera's CAL context)

inline constexpr uint32_t CAM_SIMULATOR_BUFFER_COUNT = 32;
inline constexpr uint32_t CAM_SIMULATOR_EVENT_COUNT = 10;
inline constexpr uint32_t CAM_SIMULATOR_EVENT_RING_SIZE = 4096;
inline constexpr uint32_t CAM_SIMULATOR_EVENT_MAGIC = 0x43928043;
inline constexpr uint32_t CAM_SIMULATOR_DEFAULT_PERIOD_MS = 1000;
inline constexpr uint32_t CAM_SIMULATOR_MIN_PERIOD_MS = 10;
inline constexpr uint32_t CAM_SIMULATOR_BUFFER_WORD = 12;  // stamped on every frame
inline constexpr uint8_t CAM_SIMULATOR_BACKGROUND = 0x44;
inline constexpr uint32_t CAM_SIMULATOR_DRAW_VALUE = 0xFEFC;

// Event types of the counters.
enum Cam_Simulator_EventType : uint32_t {
  CAM_SIM_EVENT_NONE = 0,
  CAM_SIM_EVENT_NEW_BUFFER = 1,  // a frame was delivered
  CAM_SIM_EVENT_INCOMPLETE = 2,  // a frame was delivered incomplete
  CAM_SIM_EVENT_UNDERRUN = 3,    // a frame found no queued buffer
};

// The digit font: nine rows of 70 cells, 'x' set; digit d uses columns 7d
// to 7d + 6 of every row.
inline constexpr uint32_t SIMULATOR_FONT_ROWS = 9;
inline constexpr uint32_t SIMULATOR_FONT_COLUMNS = 70;
inline constexpr uint32_t SIMULATOR_GLYPH_WIDTH = 7;
extern const char* const SimulatorDigitFont[SIMULATOR_FONT_ROWS];

// One buffer entry; its address is the buffer handle.
struct Cam_Simulator_Buffer {
  uint8_t announced;
  uint8_t queued;
  uint8_t allocated;  // memory allocated by the simulator
  void* data;
  uint32_t size;
  void* user_pointer;
  uint8_t new_data;
  uint8_t incomplete;
  uint64_t timestamp;  // GetTickCount milliseconds at delivery
  uint32_t width;
  uint32_t height;
  uint32_t x_offset;
  uint32_t y_offset;
  uint32_t frame_id;
  uint32_t device_mode_id;
  uint32_t constant_word;
  uint64_t pixel_format;
};

// One delivery: the buffer handle and the buffer's user pointer (the 16
// bytes of a new-buffer event).
struct Cam_Simulator_Delivery {
  BUFFER_HANDLE buffer;
  void* user_pointer;
};
static_assert(sizeof(Cam_Simulator_Delivery) == 16);

// One event slot; its address is the event handle.
struct Cam_Simulator_Event {
  uint8_t registered;
  uint8_t generated;  // a buffer was delivered since the last reset
  int32_t event_type;
  uint32_t queued;    // deliveries not yet taken
  uint32_t fired;     // deliveries since registration
  HANDLE wake_event;  // auto reset
  uint8_t killed;
  uint32_t waiters;   // threads inside EventGetData or WaitForEvent
  HANDLE lock;
  Cam_Simulator_Delivery ring[CAM_SIMULATOR_EVENT_RING_SIZE];
  uint32_t read_index;
  uint32_t write_index;
  uint32_t magic;

  // Creates the lock and the wake-up event and resets the slot; false when
  // a handle could not be made.
  [[nodiscard]] bool Create();
  // Closes the lock and the event.
  void Destroy();
  // Takes the slot lock (logging a wrong magic first) and releases it.
  void Lock();
  void Unlock();
  // Drains the wake-up event and clears every field; sets the magic. Call
  // with the lock held (or before the slot is shared).
  void Reset();
};

class Cam_Simulator {
 public:
  HANDLE buffer_lock = nullptr;
  Cam_Simulator_Buffer buffers[CAM_SIMULATOR_BUFFER_COUNT] = {};
  CAL_Context* owner = nullptr;
  uint8_t descendant_flag = 0;
  Cam_Simulator_Event events[CAM_SIMULATOR_EVENT_COUNT] = {};
  uint32_t event_counters[4] = {};
  HANDLE generator_thread = nullptr;
  std::atomic<uint8_t> stop_request{0};
  std::atomic<uint32_t> running{0};
  uint32_t current_buffer_id = 0;
  uint32_t next_buffer_id = 0;
  std::atomic<uint32_t> frame_period_ms{CAM_SIMULATOR_DEFAULT_PERIOD_MS};
  uint32_t sequence_number = 0;
  uint32_t pixel_format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::atomic<uint32_t> device_mode_id{0};
  uint64_t announced_count = 0;
  // Wakes the generator out of its wait between frames when a stop is asked.
  HANDLE stop_event = nullptr;
  // Serialises StartGenerator and StopGenerator.
  HANDLE control_lock = nullptr;
  // Held by the generator while it draws a frame, outside the buffer lock,
  // so that reading buffer information and queueing never wait for the
  // pixels; revoking and flushing take it (before the buffer lock) so that
  // no buffer is taken away under the pen.
  HANDLE draw_lock = nullptr;
  // Lost frames, under the buffer lock: with a period of N (0 = none)
  // every N-th generated frame, plus rand() modulo the spread when the
  // spread is not 0, is delivered incomplete. The countdown counts the
  // frames left to the next lost one; 0 starts a new period.
  uint32_t lost_frame_period = 0;
  uint32_t lost_frame_countdown = 0;
  uint32_t lost_frame_spread = 0;

  // ---- buffer table (each under the buffer lock) ----
  [[nodiscard]] GC_ERROR AnnounceBuffer(void* data, uint32_t size, void* user_pointer,
                          BUFFER_HANDLE* handle);
  [[nodiscard]] GC_ERROR AllocAndAnnounceBuffer(uint32_t size, void* user_pointer,
                                  BUFFER_HANDLE* handle);
  [[nodiscard]] GC_ERROR QueueBuffer(BUFFER_HANDLE handle);
  // Frees the entry; refuses a queued entry (-1013). With outputs, hands
  // back the caller's memory (null for memory of the simulator's own) and
  // the user pointer.
  [[nodiscard]] GC_ERROR RevokeBuffer(BUFFER_HANDLE handle, void** data_out = nullptr,
                        void** user_pointer_out = nullptr);
  [[nodiscard]] GC_ERROR FlushBuffer(uint32_t operation);
  Cam_Simulator_Buffer* GetBufferByID(uint32_t id);
  Cam_Simulator_Buffer* GetBufferByHandle(BUFFER_HANDLE handle);

  // ---- generator ----
  [[nodiscard]] GC_ERROR StartGenerator();
  [[nodiscard]] GC_ERROR StopGenerator();
  [[nodiscard]] GC_ERROR SetImageDataFormat(uint32_t pfnc);
  void SetFramePeriod(uint32_t milliseconds);
  // Size of later frames (copied by the sensor side at acquisition start).
  void SetImageSize(uint32_t new_width, uint32_t new_height);
  [[nodiscard]] GC_ERROR GenerateNewImage();
  // Lost-frame period and spread; setting either restarts the countdown.
  void SetLostFramePeriod(uint32_t period);
  void SetLostFrameSpread(uint32_t spread);
  [[nodiscard]] uint32_t GetLostFramePeriod();
  [[nodiscard]] uint32_t GetLostFrameSpread();

  // ---- events ----
  [[nodiscard]] GC_ERROR SignalNewBufferEvent(uint32_t event_type, uint32_t buffer_id);
  void TriggerEventOccours(uint32_t event_type);
  [[nodiscard]] int64_t GetEventCounter(uint32_t event_type);
  // The slot of a handle, or null when the handle is none of the ten.
  Cam_Simulator_Event* GetEventByHandle(EVENT_HANDLE handle);
  // The first registered slot of the new-buffer event, or null.
  Cam_Simulator_Event* FindNewBufferEvent();

  // Snapshot of the sequence number and the announced count.
  [[nodiscard]] uint32_t GetSequenceNumber();
  [[nodiscard]] uint64_t GetAnnouncedCount();

  // ---- drawing into the buffer of the current buffer id ----
  void DrawText(const char* text, uint32_t column, uint32_t row, uint32_t value);
  void DrawBlock(uint32_t cell_x, uint32_t cell_y, uint32_t value);
  void PutPixel(uint32_t x, uint32_t y, uint32_t value);
  // The frame a generation draws into, fixed under the buffer lock before
  // the drawing starts.
  struct Canvas {
    uint8_t* data;
    uint64_t size;
    uint32_t width;
    uint32_t height;
    uint32_t pixel_format;
  };
  static void DrawText(const Canvas& canvas, const char* text, uint32_t column, uint32_t row,
                       uint32_t value);
  static void PutPixel(const Canvas& canvas, uint32_t x, uint32_t y, uint32_t value);

 private:
  void GeneratorLoop();
  // Advances the lost-frame countdown by one frame; true when this frame
  // is lost. Call with the buffer lock held.
  [[nodiscard]] bool NextFrameIsLost();
  static void* ImageGeneratorThread(void* argument);
  void JoinGenerator();
};

// Builds the object (locks, events, members as after construction); false
// when an operating-system handle could not be made.
[[nodiscard]] bool Cam_Simulator_Create(Cam_Simulator* simulator, CAL_Context* owner);
// Stops and joins the generator, frees the memory the simulator allocated
// and closes every handle. The object itself stays for the caller to free.
void Cam_Simulator_Destroy(Cam_Simulator* simulator);
[[nodiscard]] uint8_t Cam_Simulator_GetDescendantFlag(const Cam_Simulator* simulator);

// 1 when the context holds a simulator whose descendant flag is set.
[[nodiscard]] inline uint32_t DAL_IsSimulatorReady(const DAL_Context* ctx) {
  return ctx != nullptr && ctx->cam_simulator != nullptr &&
                 ctx->cam_simulator->descendant_flag != 0
             ? 1u
             : 0u;
}

struct BufferCopy;

// The fixed data-stream information the simulated PCIe and USB3 cameras
// answer (counters zero, the grabbing flag from the context) into *value;
// false for a command they do not implement.
[[nodiscard]] bool DAL_Simulator_FixedStreamInfo(const DAL_Context* ctx, uint32_t iInfoCmd, BufferCopy* value);

// Fills the device table of a generic simulated camera: the defaults, the
// common event and queue handlers, then the simulator's own slots.
void DAL_Simulator_Fill_Handlers(DAL_Context* ctx);

// The simulator's slot handlers.
[[nodiscard]] GC_ERROR DAL_Simulator_DevOpenDataStream(DAL_Context* ctx, const char* sDataStreamID,
                                         DS_HANDLE* phDataStream);
[[nodiscard]] GC_ERROR DAL_Simulator_Initialize(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_Simulator_SendCommand(DAL_Context* ctx, uint16_t request, const void* data,
                                   uint32_t length, void* answer, uint32_t capacity,
                                   uint32_t* answer_length);
[[nodiscard]] GC_ERROR DAL_Simulator_WriteData(DAL_Context* ctx, uint32_t unit, uint32_t address,
                                 const void* data, uint32_t length);
[[nodiscard]] GC_ERROR DAL_Simulator_ReadData(DAL_Context* ctx, uint32_t unit, uint32_t address, void* data,
                                uint32_t length);
[[nodiscard]] GC_ERROR DAL_Simulator_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t address, uint32_t value);
[[nodiscard]] GC_ERROR DAL_Simulator_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t address,
                              uint32_t* value);
[[nodiscard]] GC_ERROR DAL_Simulator_GetCameraSN(DAL_Context* ctx, uint32_t* camera_sn,
                                   uint32_t* camera_user_id);
[[nodiscard]] GC_ERROR DAL_Simulator_AnnounceBuffer(DAL_Context* ctx, void* pBuffer, size_t iSize,
                                      void* pPrivate, BUFFER_HANDLE* phBuffer);
[[nodiscard]] GC_ERROR DAL_Simulator_AllocAndAnnounceBuffer(DAL_Context* ctx, size_t iSize, void* pPrivate,
                                              BUFFER_HANDLE* phBuffer);
[[nodiscard]] GC_ERROR DAL_Simulator_FlushQueue(DAL_Context* ctx, uint32_t iOperation);
[[nodiscard]] GC_ERROR DAL_Simulator_QueueBuffer(DAL_Context* ctx, BUFFER_HANDLE hBuffer);
[[nodiscard]] GC_ERROR DAL_Simulator_RevokeBuffer(DAL_Context* ctx, BUFFER_HANDLE hBuffer, void** ppBuffer,
                                    void** ppPrivate);
[[nodiscard]] GC_ERROR DAL_Simulator_GetBufferInfo(DAL_Context* ctx, BUFFER_HANDLE hBuffer, uint32_t iInfoCmd,
                                     int32_t* piType, void* pBuffer, size_t* piSize);
[[nodiscard]] GC_ERROR DAL_Simulator_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                                         void* pBuffer, size_t* piSize);
[[nodiscard]] GC_ERROR DAL_Simulator_DataStreamClose(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_Simulator_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms);
[[nodiscard]] GC_ERROR DAL_Simulator_RegisterEvent(DAL_Context* ctx, uint32_t iEventID, EVENT_HANDLE* phEvent);
[[nodiscard]] GC_ERROR DAL_Simulator_UnRegisterEvent(DAL_Context* ctx, uint32_t iEventID);
[[nodiscard]] GC_ERROR DAL_Simulator_EventGetInfo(DAL_Context* ctx, EVENT_HANDLE hEvent, int32_t iInfoCmd,
                                    int32_t* piType, void* pBuffer, size_t* piSize);
[[nodiscard]] GC_ERROR DAL_Simulator_EventFlush(DAL_Context* ctx, EVENT_HANDLE hEvent);
[[nodiscard]] GC_ERROR DAL_Simulator_EventKill(DAL_Context* ctx, EVENT_HANDLE hEvent);
[[nodiscard]] GC_ERROR DAL_Simulator_EventGetData(DAL_Context* ctx, EVENT_HANDLE hEvent, void* pBuffer,
                                    size_t* piSize, uint32_t timeout_ms);
[[nodiscard]] GC_ERROR DAL_Simulator_EventGetDataInfo(DAL_Context* ctx, EVENT_HANDLE hEvent,
                                        const void* pInBuffer, size_t iInSize, int32_t iInfoCmd,
                                        int32_t* piType, void* pOutBuffer, size_t* piOutSize);
