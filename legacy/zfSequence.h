// The timing-generator sequence of the zf family (and of the families built
// on it): the queued mode descriptor, the sequence builder with its step
// table and AFE program slots, the step appender with its shutter split, the
// sequence compiler, the gain conversion and the mode AFE block.
//
// A descriptor is one mode as the camera is asked to run it: a copy of the
// mode's row of the mode table and the values computed from the request.
// The same record is the mode record of the sensor-layer bridge (the ring of
// 256 records in the context); the bridge keeps its own values in bytes the
// timing-generator families do not use.
//
// The compile is a pure function of the context, the two descriptors and the
// builder: it allocates nothing and writes only the builder, the new
// descriptor's computed values and the context's "Frequency" and timing
// values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/tgModeDescriptor.h"
#include "legacy/w5api.h"
#include "legacy/ztFamilyContext.h"

// The ring of 256 descriptors in the context.
constexpr uint32_t kTgDescriptorRingSize = 256;
static_assert(size_t{kTgDescriptorRingSize} * sizeof(TGModeDescriptor) ==
              ztctx::descriptor_ring_size);
// Descriptor i of the ring (i modulo 256).
TGModeDescriptor* tgRingDescriptor(_CAMERA* camera, uint32_t index);

// ---- the sequence builder --------------------------------------------------------
// A step as the timing generator reads it: words 1 and 2 bits 0-11 the
// running count after the step (24 bits), bits 12-15 the start address of
// the next step's program (bits 0-3 in word 1, 4-7 in word 2); word 3 the
// next step's index (bits 0-7) with its flag bits; word 4 the value word.
struct TGStep {
  uint32_t word[4];
};
static_assert(sizeof(TGStep) == 16);

constexpr uint32_t kTgStepWordRoom = 131;   // step words
constexpr uint32_t kTgStepTimingRoom = 127;  // repeat and run-time rows
constexpr uint32_t kTgStepTimingPitch = 40;
// A compile appends at most this many steps.
constexpr uint32_t kTgMaxSteps = kTgStepTimingRoom;
constexpr uint32_t kTgProgramSlots = 16;
constexpr uint32_t kTgAfeBlockSize = 128;
constexpr uint32_t kTgAfeWords = 24;

struct TGSequenceBuilder {
  uint32_t step_count;
  uint32_t running_count;
  uint32_t slot_write_index;       // program slots, 0-15
  uint32_t sequence_write_pointer; // 0-255
  uint32_t size_ring_index;        // 0-15
  int32_t sequence_sizes[16];      // of the last 16 uploaded sequences
  int32_t last_trigger_mode;
  int32_t last_trigger_negative;
  // The loader's: steps of the head mode that a failed upload already left
  // in the camera's sequence memory (the retry writes the rest).
  uint32_t steps_in_camera;
  TGModeDescriptor* mode;
  ZtProgramEntry* programs;
  uint32_t program_count;
  float timing[4];                 // T0 to T3
  uint8_t program_slots[kTgProgramSlots][kTgAfeBlockSize];
  TGStep steps[kTgStepWordRoom];
  // Per step k: the repeat count (i32) at 40 k and the run time in seconds
  // (f64) at 40 k + 4 (use tgStepRepeat / tgStepRunTime).
  uint8_t step_timing[kTgStepTimingPitch * kTgStepTimingRoom];
  // Set when an append found the step table full: the compile fails.
  uint32_t overflow;
  // The loader's: a digest of the steps counted in steps_in_camera.
  uint64_t steps_in_camera_digest;
  int32_t sht_enabled;
  int32_t sht_target;
  uint32_t split_done;
};
static_assert(offsetof(TGSequenceBuilder, step_count) == 0 &&
              offsetof(TGSequenceBuilder, running_count) == 4 &&
              offsetof(TGSequenceBuilder, slot_write_index) == 8 &&
              offsetof(TGSequenceBuilder, sequence_write_pointer) == 12 &&
              offsetof(TGSequenceBuilder, size_ring_index) == 16 &&
              offsetof(TGSequenceBuilder, sequence_sizes) == 20 &&
              offsetof(TGSequenceBuilder, last_trigger_mode) == 84 &&
              offsetof(TGSequenceBuilder, last_trigger_negative) == 88);
static_assert(offsetof(TGSequenceBuilder, mode) == 96 &&
              offsetof(TGSequenceBuilder, programs) == 104 &&
              offsetof(TGSequenceBuilder, program_count) == 112 &&
              offsetof(TGSequenceBuilder, timing) == 116 &&
              offsetof(TGSequenceBuilder, program_slots) == 132 &&
              offsetof(TGSequenceBuilder, steps) == 2180 &&
              offsetof(TGSequenceBuilder, step_timing) == 4276 &&
              offsetof(TGSequenceBuilder, steps_in_camera_digest) == 9360 &&
              offsetof(TGSequenceBuilder, sht_enabled) == 9368 &&
              offsetof(TGSequenceBuilder, sht_target) == 9372 &&
              offsetof(TGSequenceBuilder, split_done) == 9376);
static_assert(offsetof(TGSequenceBuilder, steps) + sizeof(TGStep) * kTgStepWordRoom ==
              offsetof(TGSequenceBuilder, step_timing));
static_assert(sizeof(TGSequenceBuilder) <= ztctx::dry_run_builder_size &&
              sizeof(TGSequenceBuilder) <= ztctx::load_builder_size);
static_assert(ztctx::dry_run_builder_offset % alignof(TGSequenceBuilder) == 0 &&
              ztctx::load_builder_offset % alignof(TGSequenceBuilder) == 0);

[[nodiscard]] inline int32_t tgStepRepeat(const TGSequenceBuilder* builder, uint32_t step) {
  int32_t repeat;
  std::memcpy(&repeat, builder->step_timing + size_t{step} * kTgStepTimingPitch, sizeof(repeat));
  return repeat;
}
inline double tgStepRunTime(const TGSequenceBuilder* builder, uint32_t step) {
  double seconds;
  std::memcpy(&seconds, builder->step_timing + size_t{step} * kTgStepTimingPitch + 4,
              sizeof(seconds));
  return seconds;
}

// The context's two builders: the dry run at set-mode and the loader's.
TGSequenceBuilder* tgDryRunBuilder(_CAMERA* camera);
TGSequenceBuilder* tgLoadBuilder(_CAMERA* camera);

// Step flag bits and value words.
constexpr uint32_t kTgFlagRestartCount = 0x8000;
constexpr uint32_t kTgFlagOutput = 0x0800;
constexpr uint32_t kTgFlagsLineA = 0x31000;
constexpr uint32_t kTgFlagsLineB = 0x21000;
constexpr uint32_t kTgFlagsReadout = 0xC400;
constexpr uint32_t kTgValueReadout = 0x8000;   // + AFE slot
constexpr uint32_t kTgValueShutter = 0xC000;   // + shutter units (12 bits)
constexpr uint32_t kTgValueTrigger = 0x4000;   // + kind x 4096, | trigger step count
constexpr uint32_t kTgValueExtraShutter = 0xCFFF;
constexpr uint32_t kTgValueLastStep = 0x20000;  // set by the loader on the last step

// AFE block trailer mark and word targets.
constexpr uint32_t kTgAfeMark = 0x3039;
constexpr uint32_t kTgAfeBoth = 7;
constexpr uint32_t kTgAfeChannelA = 5;
constexpr uint32_t kTgAfeChannelB = 6;
constexpr uint32_t kTgAfeDac = 4;
constexpr uint32_t kTgAfeLine = 2;

// ---- the model codes that skip lines by reading them --------------------------------
// Models whose profiles carry no sweep program skip lines with their read
// program. The list is product data (legacy/zfReadSkipModels.def); tests
// install their own with zf_SetReadSkipModels (null restores the built-in
// list; answers the number installed, at most kZfReadSkipModelRoom).
constexpr size_t kZfReadSkipModelRoom = 5;
[[nodiscard]] size_t zf_SetReadSkipModels(const uint32_t* codes, size_t count);
[[nodiscard]] bool zf_ModelSkipsByReading(uint32_t model_code);

extern "C" {

// Index of the first program of the builder's table named `name`, or -1.
[[nodiscard]] int32_t zf_FindProgram(const TGSequenceBuilder* builder, const char* name);

// Appends one step that runs `name` `repeat` times; answers its index, or
// the step count when the program is absent or the step table is full (the
// builder's overflow flag is then set). `jump` -1 means the next step.
[[nodiscard]] uint32_t zf_AppendEntry(TGSequenceBuilder* builder, int32_t repeat, const char* name,
                        uint32_t flags, int32_t jump, uint32_t value);

// Appends a run with the shutter pulse placed inside it when it crosses the
// shutter target; answers the index of the last new step, or the step count
// when repeat is 0 or the program is absent.
[[nodiscard]] uint32_t zf_AppendProgram(TGSequenceBuilder* builder, int32_t repeat, const char* name,
                          uint32_t flags, uint32_t split_flags, int32_t jump, uint32_t value);

// Compiles the sequence that goes from `previous` to `next` into `builder`.
// With `emit` set the mode's AFE block is written into the next program
// slot. Answers 0, 11 when the requested bit depth was lowered (the sequence
// is built), 58 (KV_BUFFER_SIZE_TOO_SMALL) when the sequence needs more
// steps than the builder holds (the builder is left empty), 20 without a
// context.
[[nodiscard]] int32_t zf_CompileTGSequence(_CAMERA* camera, const TGModeDescriptor* previous,
                             TGModeDescriptor* next, TGSequenceBuilder* builder, int32_t emit);

// The AFE gain codes of a gain in dB: codes A and B (0-1023) and the range
// (0-3).
void zf_GainToAfeCodes(_CAMERA* camera, double gain_db, uint32_t* code_a, uint32_t* code_b,
                       uint32_t* range);

// Writes the mode's AFE block into the builder's next program slot;
// answers the slot used (0-15).
[[nodiscard]] uint32_t zf_BuildModeAfeBlock(_CAMERA* camera, const TGModeDescriptor* descriptor,
                              TGSequenceBuilder* builder, int32_t trailer_value);

}  // extern "C"

// The data of the AFE's clock-position registers from a high-speed block:
// a triple (H1LOC, H2LOC, HLLOC or RGLOC: bits 0-5 of the first two values
// at bits 0 and 8, bit 0 of the third at bit 16), the "HDS" word (six values
// of 13 bits at shifts 0, 4, ..., 20, ORed) and the "SHLOC" word (three
// values of 6 bits).
[[nodiscard]] uint64_t zf_AfeTriple(const int32_t* loc);
[[nodiscard]] uint64_t zf_AfeHdsWord(const ZtClockEntry& clock);
[[nodiscard]] uint64_t zf_AfeShlocWord(const ZtClockEntry& clock);
