// The GPE variant of the ZV USB camera family: readout modes and data path.
//
// The GPE sensors read each pixel through two output channels of different
// gain. How the two are combined, the readout mode, follows from the
// family's data-path table (Layers/SAL/B/SAL_USB_ZV_GP.h): the pixel
// sequence (unit 0, processor 2), the muxer output (unit 1, processor 1)
// and the two channel timings (unit 0, processors 3 and 4). Three modes
// exist, tested in this order:
//  - channel 1+2: pixel sequence 5 (one value) and muxer output 2;
//  - merged: pixel sequence 6 and muxer output 3, or a single channel
//    (muxer output 0 or 1) with the leader's merge bit set;
//  - CMS: pixel sequence 6 and muxer output 4, or a single channel with the
//    leader's CMS bit set.
// Without the device-access SetReg or GetReg a single channel counts as
// merged (and so as CMS too). A table matching none selects no mode.
//
// SAL_USB_ZV_GPE_SetMode applies the mode: it programs the leader's
// readout bits, resets the gain range, keeps the row and column corrections
// as they were, refreshes the black offset and re-reads the exposure. The
// mode also decides the gain range and offset and the pixel formats
// allowed.
//
// Models: sensor types 33/34 (DAL_IsUsbSensorType33or34Model), type 39
// (DAL_IsUsbSensorType39Model) and 887; type 26 models hand the mode to
// their own variant (Layers/SAL/B/SAL_USB_ZV150_GP.h).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"

// ---- the variant's failure forms (shared by its table and timing) ----

// Passes code through; a failure logs the variant file's fixed failure form
// first.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_Expect(int32_t code, const char* function);
// The handler's entry guard: the context, then the output (when named:
// "<name> is zero" when null), then register access (-1003 when needed and
// missing).
[[nodiscard]] int32_t SAL_USB_ZV_GPE_Guard(SAL_Context* ctx, const char* function, bool registers = true,
                             const char* output_name = nullptr, const void* output = nullptr);

// ---- leader fields of the variant ----

// Bytes 16-17 (0x4008): corrections, the channel select code (byte 17 bits
// 4-5) and the sensor low-power mode. Written 2 bytes with flags 0x81.
inline constexpr uint32_t SAL_USB_ZV_GPE_LEADER_CORRECTION = 16;
inline constexpr uint16_t SAL_USB_ZV_GPE_LEADER_CORRECTION_LENGTH = 2;
inline constexpr uint32_t SAL_USB_ZV_GPE_CHANNEL_SELECT_BYTE = 17;
inline constexpr uint8_t SAL_USB_ZV_GPE_CHANNEL_SELECT_SHIFT = 4;
inline constexpr uint8_t SAL_USB_ZV_GPE_CHANNEL_SELECT_MASK = 0x30;
// Control word (0x400E): the merge bit, the CMS bit and the channel timing
// code (byte 31 bits 4-6); the low 4 bits of byte 31 are the format code.
inline constexpr uint32_t SAL_USB_ZV_GPE_MERGE_BYTE = 29;
inline constexpr uint8_t SAL_USB_ZV_GPE_MERGE_BIT = 0x80;
inline constexpr uint32_t SAL_USB_ZV_GPE_CMS_BYTE = 30;
inline constexpr uint8_t SAL_USB_ZV_GPE_CMS_BIT = 0x40;
inline constexpr uint8_t SAL_USB_ZV_GPE_TIMING_SHIFT = 4;
inline constexpr uint8_t SAL_USB_ZV_GPE_TIMING_MASK = 0x70;
inline constexpr uint8_t SAL_USB_ZV_GPE_FORMAT_MASK = 0x0F;
// Gain in hundredths of a dB, 2 bytes at 0x401E with flags 0x81.
inline constexpr uint32_t SAL_USB_ZV_GPE_LEADER_GAIN = 60;
// Absolute sensor offsets X and Y (0x4011, 0x4013).
inline constexpr uint32_t SAL_USB_ZV_GPE_LEADER_ABSOLUTE_X = 34;
inline constexpr uint32_t SAL_USB_ZV_GPE_LEADER_ABSOLUTE_Y = 38;

static_assert(SAL_USB_ZV_LeaderAddress(SAL_USB_ZV_GPE_LEADER_CORRECTION) == 0x4008);
static_assert(SAL_USB_ZV_LeaderAddress(SAL_USB_ZV_GPE_LEADER_GAIN) == 0x401E);
static_assert(SAL_USB_ZV_LeaderAddress(SAL_USB_ZV_GPE_LEADER_ABSOLUTE_X) == 0x4011);
static_assert(SAL_USB_ZV_LeaderAddress(SAL_USB_ZV_GPE_LEADER_ABSOLUTE_Y) == 0x4013);

// ---- gain ranges and offsets (dB) ----

// Added to the user's gain when the mode is not merged and both channel
// timings are 7 (high gain).
inline constexpr float SAL_USB_ZV_GPE_HIGH_GAIN_OFFSET_TYPE33_34 = 18.2f;
inline constexpr float SAL_USB_ZV_GPE_HIGH_GAIN_OFFSET = 12.2f;
// The gain every mode change starts from.
inline constexpr float SAL_USB_ZV_GPE_MODE_GAIN = 2.0f;
// The row correction shifts the image by this many columns on the sensor.
inline constexpr int32_t SAL_USB_ZV_GPE_ROW_CORRECTION_OFFSET_X = 24;
// Absolute offsets the full-resolution update asks for: the camera limits
// them to the full size that fits.
inline constexpr uint16_t SAL_USB_ZV_GPE_FULL_SIZE_REQUEST = 9999;

// ---- readout modes ----

[[nodiscard]] bool SAL_USB_ZV_GPE_IsCMuxCH12Mode(const SAL_Context* ctx);
[[nodiscard]] bool SAL_USB_ZV_GPE_IsCMuxMergedMode(const SAL_Context* ctx);
[[nodiscard]] bool SAL_USB_ZV_GPE_IsCMuxCMSMode(const SAL_Context* ctx);

// Applies the readout mode of the table (see the top of this file). -1003
// without register access; type 26 models answer their own variant's mode.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetMode(SAL_Context* ctx);
// SetMode telling whether the table's mode reached the camera: false when
// it answers a failure before any of the mode's readout bits did (refused
// the table, or the camera refused the leader write that carries them),
// true from there on and when the table selects no mode. A handler that
// changed the table for the mode puts it back when the mode did not reach
// the camera.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetModeReporting(SAL_Context* ctx, bool* mode_taken);
// The readout bits: byte 30 bit 6 := cms, byte 29 bit 7 := merge, byte 31
// bits 4-6 := timing, sent as the control word with flags 0; then byte 17
// bits 4-5 := channel select, sent as 0x4008 with flags 0x81; then
// MultiSlopeMode.value := merge. A failed write is answered at once (the
// leader copy keeps the bits already changed).
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetLL(SAL_Context* ctx, uint32_t cms, uint32_t merge,
                             uint32_t channel_select, uint32_t timing);
// SetLL's steps with the byte 17 bits given: byte17_mask's bits := those of
// byte17_bits (the 150 GP variant clears more of them).
struct SAL_USB_ZV_GPE_ReadoutBits {
  uint32_t cms, merge, timing;
  uint8_t byte17_mask, byte17_bits;
};
[[nodiscard]] int32_t SAL_USB_ZV_GPE_WriteReadoutBits(SAL_Context* ctx, const SAL_USB_ZV_GPE_ReadoutBits& bits,
                                        const char* function);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetCMuxCH12(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetCMuxMerged(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetCMuxCMS(SAL_Context* ctx);

// Shared with the 150 GP variant's mode:
// one mode's operation (*mode_taken := true once it went through, or once
// the copy's readout bits changed before a later step of it failed), then
// ImageOversampling and MultiSlopeMode := the values it implies and
// Gain.value through the SetGain slot;
[[nodiscard]] int32_t SAL_USB_ZV_GPE_ApplyMode(SAL_Context* ctx, int32_t (*set)(SAL_Context*),
                                 uint32_t oversampling, uint32_t multi_slope,
                                 const char* function, bool* mode_taken);
// apply (a mode's choice and operation) with the row and column
// corrections as they were before it (put back after it; a failure of
// apply is answered at once);
using SAL_USB_ZV_GPE_ModeApply = int32_t (*)(SAL_Context* ctx, bool* mode_taken);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_KeepingCorrections(SAL_Context* ctx, SAL_USB_ZV_GPE_ModeApply apply,
                                          const char* function, bool* mode_taken);
// A change of the data-path table made for a mode: the table and the one
// feature value the handler changed with it are kept as they were, and put
// back by Settle when the mode did not reach the camera.
template <typename Value>
class SAL_USB_ZV_GPE_TableChange {
 public:
  SAL_USB_ZV_GPE_TableChange(SAL_USB_ZV_SpecContext* table, Value* value)
      : table_(table), saved_(*table), value_(value), saved_value_(*value) {}
  // The mode's answer: a failure before the mode reached the camera puts
  // the table and the value back. Passes code through.
  [[nodiscard]] int32_t Settle(int32_t code, bool mode_taken) {
    if (code == 0 || mode_taken) return code;
    *table_ = saved_;
    *value_ = saved_value_;
    return code;
  }

 private:
  SAL_USB_ZV_SpecContext* table_;
  SAL_USB_ZV_SpecContext saved_;
  Value* value_;
  Value saved_value_;
};
// the black offset into the device context: MCU word 0x41 when the status
// word's bit 0 says it is ready (0 with the column correction off), else the
// calibration page's "T_OFFS"; with mark_valid a value read clears the
// offset's invalid marker.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_RefreshBlackOffset(SAL_Context* ctx, const char* function,
                                          bool mark_valid);

// ---- data path ----
//
// Selections outside units 0-1, processors 0-4 and parameters 0-5 are
// refused with -1009 before anything is stored, so no handler reaches past
// the table. Without a table (Initialize not run, or its allocation
// failed) the handlers answer -1021.

[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetDPUnitSelector(SAL_Context* ctx, uint32_t unit);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetDPUnitSelector(SAL_Context* ctx, uint32_t* unit);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetDPProcSelector(SAL_Context* ctx, uint32_t proc);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetDPProcSelector(SAL_Context* ctx, uint32_t* proc);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetDPParamSelector(SAL_Context* ctx, uint32_t param);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetDPParamSelector(SAL_Context* ctx, uint32_t* param);
// The value's rules by unit (sensor: 5 to 8, the two channels share one
// timing, fixed merger timings on type 39; FPGA: muxer output 0 to 4 with
// the pixel sequence it needs), then the table and SetMode.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetDPParamValue(SAL_Context* ctx, float value);
// The value handler's steps (settable slots, selection, table, SetMode)
// with a variant's rules for a selection of a processor and parameter other
// than 0; a rule's code other than 0 stops it before anything is stored.
using SAL_USB_ZV_GPE_DPValueRules = int32_t (*)(SAL_Context* ctx, uint32_t unit, uint32_t proc,
                                                uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetDPParamValueByRules(SAL_Context* ctx, float value, const char* function,
                                              SAL_USB_ZV_GPE_DPValueRules rules);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetDPParamValue(SAL_Context* ctx, float* value);

// 1: merged (timings 7 and 8), 0: CMS summing (one shared timing); the
// table is changed and the mode applied. -1003 on types 33/34.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetMultiSlopeMode(SAL_Context* ctx, uint32_t mode);
// Refused while acquisition runs; the value reaches the camera as the
// channel timing code of the merged mode (type 39) and the CMS mode
// (types 33/34).
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetSensorTimingMode(SAL_Context* ctx, uint32_t mode);

// ---- gain (dB) ----

[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetGainSelector(SAL_Context* ctx, uint32_t selector);
// Writes (gain + high-gain offset) x 100 to the leader; Gain.value stays.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetGain(SAL_Context* ctx, float* gain_db);
// The two with a variant's high-gain offset (dB, by the mode).
[[nodiscard]] int32_t SAL_USB_ZV_GPE_WriteGain(SAL_Context* ctx, float gain_db, const char* function,
                                 float (*offset_db)(const SAL_Context*));
[[nodiscard]] int32_t SAL_USB_ZV_GPE_ReadGain(SAL_Context* ctx, float* gain_db, const char* function,
                                float (*offset_db)(const SAL_Context*));

// ---- pixel format and payload ----

// 0 or -10003: the formats the readout mode allows.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetPixelFormat(SAL_Context* ctx, uint32_t format);
// Re-reads the leader; PixelFormat from its format code; the payload range
// from the device's payload size rounded up to 1024 bytes.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_UpdatePixelFormat(SAL_Context* ctx);
// The end of a switch to the merged channel mode: gain range and value 0,
// no oversampling, the format read again (its result not used); 0.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_FinishMergedMode(SAL_Context* ctx);

// ---- corrections and offsets ----

// The correction layer's switches (on: 0 or 1). On type 39 the row switch
// also brings the image to the full size that fits the new absolute
// offset.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetRowCorrection(SAL_Context* ctx, uint32_t on);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetColumnCorrection(SAL_Context* ctx, uint32_t on);
// x: 24 with the row correction on, else 0; y: 0; both 0 with ImageArea 1.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetAbsoluteOffsets(SAL_Context* ctx, int32_t* offset_x, int32_t* offset_y);
// Writes the absolute offsets from the feature layer and a full-size
// request into the leader, reads it back and takes the image area the
// camera settled on.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_FullResolutionUpdateParameters(SAL_Context* ctx);
