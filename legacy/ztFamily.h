// The zt family's timing-profile chain and its timing-generator sequence:
// the profile parser (set-up words, the fourteen scalar keys, the program
// loader) and the sequence builder of a mode (steps, flags by trigger mode,
// exposure fitting). The chain reaches the camera only through the handle's
// WriteQlet and WriteTGBlock operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "legacy/comModeRecord.h"
#include "legacy/w5api.h"
#include "legacy/ztFamilyContext.h"

struct ZtModeDescriptor;

// ---- camera registers of the zt family (quadlet addresses) -------------------------
constexpr uint32_t kZtRegTgControl = 0x48C0;     // TG control
constexpr uint32_t kZtRegTgIndirect = 0x48C4;    // indirect TG register port: value << 8 | register
constexpr uint32_t kZtRegProgramWords = 0x5400;  // program words, 16-word blocks 32 apart
constexpr uint32_t kZtRegStepTable = 0x5000;     // step tables at 0x5000 and 0x5200
constexpr uint32_t kZtRegStepTable2 = 0x5200;

// ---- the context's places (legacy/ztFamilyContext.def) ------------------------------
constexpr uint32_t kZtMaxPrograms = 32;
constexpr uint32_t kZtMaxProgramWords = 512;
constexpr uint32_t kZtMaxSteps = 127;  // the step-timing table's rows
constexpr double kZtTgClockHz = 24576000.0;

// One step of the sequence: the four words sent to the TG.
struct ZtTgStep {
  uint32_t words[4];
};
static_assert(sizeof(ZtTgStep) == 16);

// The repeat count and the duration of one repetition of each step.
struct ZtTgStepTiming {
  int32_t repeat;
  int32_t reserved;
  double duration;  // seconds
  uint8_t spare[24];
};
static_assert(sizeof(ZtTgStepTiming) == 40);

// One field description (two per context, the active and the inactive).
constexpr size_t kZtFieldDescriptionSize = 128;

// What a field description records of the mode that a sequence reads out; field
// buffers and frame records carry a copy of it.
struct ZtFieldDescription {
  double exposure;          // seconds
  uint32_t mode;
  uint32_t offset_x;
  uint32_t width;
  uint32_t offset_y;
  uint32_t height;
  uint32_t bin_x;
  uint32_t bin_y;           // S
  uint32_t fields;          // P
  uint32_t bits_per_pixel;  // 12
  uint32_t sixth_value;     // the mode descriptor's sixth word
  uint32_t readout_schema;
  uint32_t reserved;        // 0
  uint32_t line_length;     // Htotal, in pixels
  uint32_t start_line;
  uint32_t lines_per_field;
  uint32_t h_divisor;       // 1
  uint32_t bin_y_again;
  uint32_t data_bits;       // 12
  uint32_t unset;           // not written by the sequence builder
  uint32_t field_number;    // written into the copies only
};
static_assert(sizeof(ZtFieldDescription) <= kZtFieldDescriptionSize);
static_assert(ztctx::field_descriptions_size == 2 * kZtFieldDescriptionSize);
inline ZtFieldDescription* ztFieldDescription(_CAMERA* camera, uint32_t index) {
  return reinterpret_cast<ZtFieldDescription*>(ztctx::field_descriptions(camera) +
                                               (index & 1) * kZtFieldDescriptionSize);
}

// Packet geometry of the zt family's image stream.
constexpr uint32_t kZtPacketSize = 4640;
constexpr uint32_t kZtPacketHeaderSize = 32;
constexpr uint32_t kZtPixelsPerPacket = (kZtPacketSize - kZtPacketHeaderSize) * 8 / 12;  // 3072
// The step table's rows (the timing table holds kZtMaxSteps of them).
constexpr uint32_t kZtStepTableRows = 129;
static_assert(ztctx::tg_steps_size == kZtStepTableRows * sizeof(ZtTgStep));

inline ZtTgStep* ztTgSteps(_CAMERA* camera) {
  return reinterpret_cast<ZtTgStep*>(ztctx::tg_steps(camera));
}
inline ZtProgramEntry* ztTgPrograms(_CAMERA* camera) {
  return reinterpret_cast<ZtProgramEntry*>(ztctx::tg_programs(camera));
}
// The timing table starts 4 bytes past an 8-byte boundary, so its rows are
// copied in and out rather than used in place.
inline ZtTgStepTiming ztTgStepTimingAt(_CAMERA* camera, uint32_t row) {
  ZtTgStepTiming timing;
  memcpy(&timing, ztctx::tg_step_timing(camera) + row * sizeof(ZtTgStepTiming), sizeof(timing));
  return timing;
}
inline void ztSetTgStepTiming(_CAMERA* camera, uint32_t row, const ZtTgStepTiming& timing) {
  memcpy(ztctx::tg_step_timing(camera) + row * sizeof(ZtTgStepTiming), &timing, sizeof(timing));
}
static_assert(ztctx::tg_programs_size == kZtMaxPrograms * sizeof(ZtProgramEntry));
static_assert(ztctx::tg_step_timing_size >= kZtMaxSteps * sizeof(ZtTgStepTiming));

// The line buffer of the profile chain: a line keeps 255 characters.
constexpr size_t kZtProfileLineSize = 256;
// zt_LoadTGProgram's refusals: a program header with fewer than two fields,
// or more than kZtMaxPrograms programs or kZtMaxProgramWords words (nothing
// is written to the TG); a handle whose transport lacks WriteQlet or
// WriteTGBlock (nothing is done).
constexpr int32_t kZtLoadRefused = -2;
constexpr int32_t kZtLoadNoTransport = -1;

extern "C" {

// Profile chain (legacy/ztFamilyProfile.cpp).
int32_t zt_ParseProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);
int32_t zt_ParseTGProfileText(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);
int32_t zt_ParseProfileKeys(_CAMERA* camera, const char* line);
int32_t zt_ReadProfileInt(const char* line, int32_t* value);
int32_t zt_LoadTGProgram(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);

// Sequence builder (legacy/ztFamilySequence.cpp).
int32_t zt_AddTGStep(_CAMERA* camera, uint32_t* counter, uint32_t* line_counter,
                     int32_t repeat, const char* name, uint32_t flags, int32_t link,
                     int32_t loop_mark);
int32_t zt_SetMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure_us,
                   uint32_t mode, ZtModeDescriptor* descriptor, uint32_t offset_x,
                   uint32_t offset_y, uint32_t width, uint32_t height);

}  // extern "C"
