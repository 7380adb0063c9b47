// The timing-generator step program of the ze family's CCD cameras: the
// program record (named patterns, pattern words, step words and their
// bookkeeping, AFE pages) that the family's timing context holds three of
// (catalogue, template, working copy), the named-pattern search the CCD
// sensor handlers use, and the family's TG status read.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

constexpr int32_t kIcxNameSize = 16;
constexpr int32_t kIcxNamedRows = 32;
constexpr int32_t kIcxPatternWords = 512;
constexpr int32_t kIcxSteps = 129;
constexpr int32_t kIcxAfePages = 8;
constexpr int32_t kIcxAfePageSize = 256;
constexpr int32_t kIcxTableEntries = 32;
// Pattern words: the end marker, and the clock count of a word.
constexpr uint32_t kIcxPatternEnd = 0xFFFFF;
constexpr uint32_t kIcxCountMask = 0xFFF;
// The most microseconds an exposure limit reports.
constexpr uint32_t kIcxMaxExposureUs = 0x7FFFFFFF;

// One named pattern: name, TG pattern address in 8-byte units (word index =
// (start - 256) x 2), length in words and duration in TG clocks.
struct IcxNamedRow {
  char name[kIcxNameSize];
  uint32_t start;
  int32_t length;
  int32_t clocks;
};

// Bookkeeping of one appended step.
struct IcxStepInfo {
  double end_time;
  char name[kIcxNameSize];
  int32_t total;
  int32_t repeat;
  double duration;
};

struct TGProgram {
  double Time;
  int32_t StepCount;
  int32_t Total;
  int32_t SplitFlagA;
  int32_t SplitFlagB;
  int32_t Page;
  int32_t StepSlot;
  int32_t Reserved;
  int32_t PatternIndex;
  int32_t PatternsChanged;
  double Clock;
  int32_t NamedCount;
  int32_t BaseWords;
  int32_t VariantCount;
  int32_t VariantWords;
  int32_t VariantUsed;
  IcxNamedRow Named[kIcxNamedRows];  // the last four in use are the variant rows
  uint32_t PatternWords[kIcxPatternWords];
  uint32_t StepWords[kIcxSteps][4];
  IcxStepInfo StepInfo[kIcxSteps];
  uint8_t AfePages[kIcxAfePages][kIcxAfePageSize];
  uint16_t AfeImageLength;
  float FrameTime[4];
  int32_t SplitEnabled;
  int32_t SplitPosition;
  int32_t SplitDone;
};

static_assert(sizeof(IcxNamedRow) == 28);

// Index of the first named pattern at or after `from` called `name` (the
// full 16 characters compared), -1 when there is none or no program.
[[nodiscard]] int32_t ze_FindEntryByName(const TGProgram* program, const char* name, int32_t from = 0);
// That pattern's duration in seconds (its clocks over the program's clock),
// 1.0 when there is no such pattern or the program has no clock.
double ze_GetEntryRatioByName(const TGProgram* program, const char* name);

extern "C" {

// The ze family's TG register read: length bytes from TG register reg
// through the read operation of the camera's TG access table (0, or the
// transport's code; 1 when the table holds no read).
[[nodiscard]] DWORD ze_ReadTGRegister(ZTDEVICEHANDLE* handle, uint32_t reg, uint32_t length, void* out);

}  // extern "C"
