// The ZV USB camera family's own sensor handlers: the image area (Width,
// Height, OffsetX, OffsetY), the payload size, the sensor bit depth, the
// trigger and the acquisition commands, with the family's FPGA register map
// and the layout of the microcontroller's frame leader that they and the
// family's variants rest on.
//
// A ZV camera is a USB controller, a microcontroller and an FPGA. The
// handlers reach the FPGA's 16-bit registers through the device-access
// SetReg and GetReg slots (unit 4, low 16 bits used), the microcontroller's
// leader image through the family's back end (Layers/DAL/DAL_USB_ZV.h) and
// the start and stop commands through the device-access SendCommand slot.
//
// SAL_USB_ZV_Own_Fill_Handlers writes the family's 80 slots; the USB entry
// (SAL_USB_ZV_Fill_Handlers, camera_models/SAL_USB_Route_Fills.h) runs it
// after the USB interface handlers and before the variant fill. It only
// stores function addresses: the entry's caller fills the device-access
// handlers after the entry returns.
#pragma once

#include <cstdint>
#include <cstring>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"

// ---- FPGA registers (unit 4) ----

inline constexpr uint32_t SAL_USB_ZV_REG_FIRMWARE_VERSION = 1;
// Control: bits 3 and 4 stream, bit 1 (cleared with them by the abort's
// first write), bit 14 read only: the camera has line debounce filters.
inline constexpr uint32_t SAL_USB_ZV_REG_CONTROL = 2;
inline constexpr uint32_t SAL_USB_ZV_CONTROL_STREAMING = 0x18;      // bits 3, 4
inline constexpr uint32_t SAL_USB_ZV_CONTROL_ABORT_FIRST = 0x1A;    // bits 1, 3, 4
inline constexpr uint32_t SAL_USB_ZV_CONTROL_ABORT_SECOND = 0x08;   // bit 3
inline constexpr uint32_t SAL_USB_ZV_CONTROL_DEBOUNCE = 1u << 14;
// Lines: line 1's source code (bits 0-2, level bit 8), the inverters of
// line 1 (bit 3) and line 0 (bit 10), the trigger source (bit 12).
inline constexpr uint32_t SAL_USB_ZV_REG_LINES = 3;
inline constexpr uint32_t SAL_USB_ZV_LINES_TRIGGER_SOURCE = 1u << 12;
// Trigger: bit 0 the software trigger, bit 1 the timing mode's trigger,
// bits 3 and 7 the readiness, bits 4-6, 10, 11 line levels, bits 13-15 the
// hardware trigger configuration.
inline constexpr uint32_t SAL_USB_ZV_REG_TRIGGER = 4;
inline constexpr uint32_t SAL_USB_ZV_TRIGGER_SOFTWARE = 1u << 0;
inline constexpr uint32_t SAL_USB_ZV_TRIGGER_TIMING_MODE = 1u << 1;
inline constexpr uint32_t SAL_USB_ZV_TRIGGER_BUSY = 1u << 3;   // with bit 7 clear: not ready
inline constexpr uint32_t SAL_USB_ZV_TRIGGER_READY = 1u << 7;
inline constexpr uint32_t SAL_USB_ZV_TRIGGER_HARDWARE = 0xE000;       // bits 13-15
inline constexpr uint32_t SAL_USB_ZV_TRIGGER_SOURCE_LINE = 0xA000;    // TriggerSource 1
inline constexpr uint32_t SAL_USB_ZV_TRIGGER_SOURCE_ACTIVATED = 0xE000;  // and TriggerActivation 1
inline constexpr uint32_t SAL_USB_ZV_REG_DEBOUNCE_FALLING = 5;  // time / 2
inline constexpr uint32_t SAL_USB_ZV_REG_DEBOUNCE_RISING = 6;   // time / 2
inline constexpr uint32_t SAL_USB_ZV_REG_LINE_SOURCES = 7;      // lines 2, 3, 4: 4 bits each
// Acquisition configuration: bit 5 triggered or timed acquisition.
inline constexpr uint32_t SAL_USB_ZV_REG_ACQUISITION = 96;
inline constexpr uint32_t SAL_USB_ZV_ACQUISITION_TRIGGERED = 1u << 5;
// Control word: framing of a trigger rebuild, start and stop.
inline constexpr uint32_t SAL_USB_ZV_REG_CONTROL_WORD = 98;
inline constexpr uint32_t SAL_USB_ZV_CONTROL_WORD_REBUILD = 1;
inline constexpr uint32_t SAL_USB_ZV_CONTROL_WORD_IDLE = 0;
inline constexpr uint32_t SAL_USB_ZV_CONTROL_WORD_START = 0xA000;
inline constexpr uint32_t SAL_USB_ZV_CONTROL_WORD_STOP = 0x2000;
// Trigger delay in microseconds: bits 0-15 in 104, bits 16-17 in 105.
inline constexpr uint32_t SAL_USB_ZV_REG_TRIGGER_DELAY_LOW = 104;
inline constexpr uint32_t SAL_USB_ZV_REG_TRIGGER_DELAY_HIGH = 105;
inline constexpr uint32_t SAL_USB_ZV_TRIGGER_DELAY_HIGH_MASK = 3;
inline constexpr float SAL_USB_ZV_TRIGGER_DELAY_MAX_US = 262143.0f;  // 2^18 - 1

// Vendor commands of the SendCommand slot, sent without data.
inline constexpr uint16_t SAL_USB_ZV_COMMAND_START = 0xD0;
inline constexpr uint16_t SAL_USB_ZV_COMMAND_STOP = 0xD1;

// ---- the microcontroller's frame leader ----

// The microcontroller addresses its 128-byte leader image in 16-bit words:
// memory address 0x4000 + k is the word at byte 2k. Writes of the fields go
// out from the device context's leader copy with flags 0x81 (apply).
inline constexpr uint16_t SAL_USB_ZV_LEADER_MEMORY = 0x4000;
inline constexpr uint8_t SAL_USB_ZV_LEADER_APPLY = 0x81;

[[nodiscard]] constexpr uint16_t SAL_USB_ZV_LeaderAddress(uint32_t byte) {
  return static_cast<uint16_t>(SAL_USB_ZV_LEADER_MEMORY + byte / 2);
}

// Camera control word, bytes 28-31: byte 29 bit 6 enables triggered
// acquisition; the low 4 bits of byte 31 are the data format code.
inline constexpr uint32_t SAL_USB_ZV_LEADER_CONTROL = 28;
inline constexpr uint16_t SAL_USB_ZV_LEADER_CONTROL_LENGTH = 4;
inline constexpr uint32_t SAL_USB_ZV_LEADER_TRIGGER_BYTE = 29;
inline constexpr uint8_t SAL_USB_ZV_LEADER_TRIGGER_ENABLE = 0x40;
inline constexpr uint32_t SAL_USB_ZV_LEADER_FORMAT_BYTE = 31;
// The 16-bit image-area fields.
inline constexpr uint32_t SAL_USB_ZV_LEADER_WIDTH = 32;
inline constexpr uint32_t SAL_USB_ZV_LEADER_HEIGHT = 36;
inline constexpr uint32_t SAL_USB_ZV_LEADER_OFFSET_X = 40;
inline constexpr uint32_t SAL_USB_ZV_LEADER_OFFSET_Y = 44;
inline constexpr uint16_t SAL_USB_ZV_LEADER_FIELD_LENGTH = 2;

// A handler's edit of the leader copy. The copy mirrors what the camera
// holds: when the write of an edited field fails, the copy gets its bytes
// back, so a later write of the same bytes (the control word is written by
// many handlers, the whole copy by the FPGA update) does not carry a change
// the camera refused, and no getter reads one. Taken() keeps the copy as it
// is once the camera took the write (or the copy was read back from it).
class SAL_USB_ZV_LeaderEdit {
 public:
  explicit SAL_USB_ZV_LeaderEdit(SAL_Context* ctx) : leader_(ctx->DAL_context->zv_leader_template) {
    std::memcpy(saved_, leader_, sizeof saved_);
  }
  ~SAL_USB_ZV_LeaderEdit() {
    if (!taken_) std::memcpy(leader_, saved_, sizeof saved_);
  }
  SAL_USB_ZV_LeaderEdit(const SAL_USB_ZV_LeaderEdit&) = delete;
  SAL_USB_ZV_LeaderEdit& operator=(const SAL_USB_ZV_LeaderEdit&) = delete;

  // The camera took the copy as it is now.
  void Taken() { taken_ = true; }
  // A further edit: from here a failure goes back to the copy as it is now.
  void Again() {
    std::memcpy(saved_, leader_, sizeof saved_);
    taken_ = false;
  }

 private:
  uint8_t* leader_;
  uint8_t saved_[sizeof(DAL_Context::zv_leader_template)];
  bool taken_ = false;
};

static_assert(SAL_USB_ZV_LeaderAddress(SAL_USB_ZV_LEADER_CONTROL) == 0x400E);
static_assert(SAL_USB_ZV_LeaderAddress(SAL_USB_ZV_LEADER_WIDTH) == 0x4010);
static_assert(SAL_USB_ZV_LeaderAddress(SAL_USB_ZV_LEADER_HEIGHT) == 0x4012);
static_assert(SAL_USB_ZV_LeaderAddress(SAL_USB_ZV_LEADER_OFFSET_X) == 0x4014);
static_assert(SAL_USB_ZV_LeaderAddress(SAL_USB_ZV_LEADER_OFFSET_Y) == 0x4016);

// Readiness polls of a triggered acquisition start, 10 ms apart.
inline constexpr uint32_t SAL_USB_ZV_READY_POLLS = 20;
inline constexpr uint32_t SAL_USB_ZV_READY_POLL_MS = 10;

// ---- the family's failure forms ----

// Passes code through; a failure logs the fixed failure form of the
// family's file first.
[[nodiscard]] int32_t SAL_USB_ZV_Expect(int32_t code, const char* function);
// The handler's entry guard: the context, then the output (when named:
// "<name> is zero" when null), then register access (-1003 when needed and
// missing).
[[nodiscard]] int32_t SAL_USB_ZV_Guard(SAL_Context* ctx, const char* function, bool registers,
                         const char* output_name = nullptr, const void* output = nullptr);

// ---- the fill ----

// The number of slots the family's fill writes.
inline constexpr uint32_t SAL_USB_ZV_OWN_SLOT_COUNT = 80;

// Writes the family's 80 slots (each once); calls nothing.
void SAL_USB_ZV_Own_Fill_Handlers(SAL_Context* ctx);

// ---- image area ----
//
// Is<F>_Settable: v within F.min..F.max and on F.inc from F.min (-1019 with
// the out-of-range or out-of-increment message). Get<F>, _Min, _Max need
// register access (-1003); _Inc and _Capab (1) do not. Set<F>: register
// access, the range check slot, the leader write with verification, F.value,
// the maxima, the payload size from the leader and, for Width and Height,
// PayloadSize from the device context.

[[nodiscard]] int32_t SAL_USB_ZV_IsWidth_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_GetWidth_Capab(SAL_Context* ctx, uint32_t* capability);
[[nodiscard]] int32_t SAL_USB_ZV_GetWidth(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetWidth_Min(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetWidth_Max(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetWidth_Inc(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_SetWidth(SAL_Context* ctx, uint32_t value);

[[nodiscard]] int32_t SAL_USB_ZV_IsHeight_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_GetHeight_Capab(SAL_Context* ctx, uint32_t* capability);
[[nodiscard]] int32_t SAL_USB_ZV_GetHeight(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetHeight_Min(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetHeight_Max(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetHeight_Inc(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_SetHeight(SAL_Context* ctx, uint32_t value);

[[nodiscard]] int32_t SAL_USB_ZV_IsOffsetX_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_GetOffsetX_Capab(SAL_Context* ctx, uint32_t* capability);
[[nodiscard]] int32_t SAL_USB_ZV_GetOffsetX(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetOffsetX_Min(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetOffsetX_Max(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetOffsetX_Inc(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_SetOffsetX(SAL_Context* ctx, uint32_t value);

[[nodiscard]] int32_t SAL_USB_ZV_IsOffsetY_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_GetOffsetY_Capab(SAL_Context* ctx, uint32_t* capability);
[[nodiscard]] int32_t SAL_USB_ZV_GetOffsetY(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetOffsetY_Min(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetOffsetY_Max(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetOffsetY_Inc(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_SetOffsetY(SAL_Context* ctx, uint32_t value);

// The leader writes of the four setters: the low 16 bits of value into the
// field of the leader copy, sent with flags 0x81; with verify, the leader
// read back and its field compared with the whole value (-1019 when they
// differ). -1003 without register access.
[[nodiscard]] int32_t SAL_USB_ZV_SetWidth_(SAL_Context* ctx, uint32_t value, uint32_t verify);
[[nodiscard]] int32_t SAL_USB_ZV_SetHeight_(SAL_Context* ctx, uint32_t value, uint32_t verify);
[[nodiscard]] int32_t SAL_USB_ZV_SetOffsetX_(SAL_Context* ctx, uint32_t value, uint32_t verify);
[[nodiscard]] int32_t SAL_USB_ZV_SetOffsetY_(SAL_Context* ctx, uint32_t value, uint32_t verify);

// ---- payload and bit depth ----

[[nodiscard]] int32_t SAL_USB_ZV_GetPayloadSize(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetPayloadSize_Max(SAL_Context* ctx, uint32_t* value);
// Stores the value once the IsSensorBitDepth_Settable slot accepts it;
// nothing is written to the camera.
[[nodiscard]] int32_t SAL_USB_ZV_SetSensorBitDepth(SAL_Context* ctx, uint32_t value);

// ---- trigger ----

// Accepts 0, 2, 3, 4 and 5 (stored only); others -1009.
[[nodiscard]] int32_t SAL_USB_ZV_SetTriggerSelector(SAL_Context* ctx, uint32_t value);
// Rebuilds the hardware trigger configuration from the mode and the cached
// source and activation: register 98 framing, register 4 bits 13-15, leader
// byte 29 bit 6 and the microcontroller's trigger mode. Any mode other than
// 1 switches the trigger off; the mode is stored as given.
[[nodiscard]] int32_t SAL_USB_ZV_SetTriggerMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_USB_ZV_GetTriggerMode(SAL_Context* ctx, uint32_t* mode);
[[nodiscard]] int32_t SAL_USB_ZV_TriggerSoftware(SAL_Context* ctx);
// Source 0 or 1 into register 3 bit 12; a change rebuilds the trigger.
[[nodiscard]] int32_t SAL_USB_ZV_SetTriggerSource(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_GetTriggerSource(SAL_Context* ctx, uint32_t* value);
// Activation 0 or 1, cached; a change rebuilds the trigger.
[[nodiscard]] int32_t SAL_USB_ZV_SetTriggerActivation(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_GetTriggerActivation(SAL_Context* ctx, uint32_t* value);
// The delay in microseconds, truncated, in registers 104 and 105; not
// cached: the getter reads the registers back.
[[nodiscard]] int32_t SAL_USB_ZV_SetTriggerDelay(SAL_Context* ctx, float delay_us);
[[nodiscard]] int32_t SAL_USB_ZV_GetTriggerDelay(SAL_Context* ctx, float* delay_us);

// ---- acquisition ----

[[nodiscard]] int32_t SAL_USB_ZV_AcquisitionStart(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_USB_ZV_AcquisitionStop(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_USB_ZV_AcquisitionAbort(SAL_Context* ctx);
// Stored only.
[[nodiscard]] int32_t SAL_USB_ZV_SetAcquisitionFrameCount(SAL_Context* ctx, uint32_t value);
// Stored only; 0 is refused (-1009).
[[nodiscard]] int32_t SAL_USB_ZV_SetAcquisitionBurstFrameCount(SAL_Context* ctx, uint32_t value);

// ---- debounce capabilities ----

// Both answer 0.
[[nodiscard]] int32_t SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Capab(SAL_Context* ctx, uint32_t* capability);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Capab(SAL_Context* ctx, uint32_t* capability);
