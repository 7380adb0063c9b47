// The timing-generator step program of CCD cameras (SAL type 7): the program
// record with its pattern catalogue, the two ways a step is appended, the
// preparation of the line patterns and the trigger and free-run builders
// with their exposure arithmetic.
//
// The builders are pure functions of the program, the settings records and
// a few camera values, all handed over in SAL_ZE_ICX_Inputs; only the
// exposure limits are published to the sensor object when one is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "legacy/zeTimingProgram.h"

// The members of a settings record the CCD handlers read: the mode record's
// members under their profile names, then the record's own fields.
struct SAL_ZE_ICX_Settings {
  double TG_Freq;                 // read as an unsigned integer
  double ModeClock;               // read as an unsigned integer
  double RP_offs;                 // least exposure, seconds
  uint32_t CH_REV;                // bit 7 four taps, bit 6 two taps
  int32_t Vskip;
  int32_t HW_BinY;
  int32_t VerticalTotal;
  int32_t FSEL;
  int32_t HSSEL;
  int32_t SynPos;
  int32_t HW_BinX;
  uint32_t HW_Aux;
  int32_t HW_MB;
  char RD[kIcxNameSize];
  char HSWP[kIcxNameSize];
  char SWP[kIcxNameSize];
  char RP0[kIcxNameSize];
  uint32_t ReadoutWidth;
  int32_t SkipSteps;
  uint32_t ReadoutLines;
  double ExposureSeconds;
  uint32_t ExposureUs;            // the same exposure as GetExposureUs reports it
  double GainDb;
  double VsubSetting;
  double ClampSetting;
  int32_t OutputBitDepth;
  uint32_t ContextId;
  int32_t ClampWindow[6];
};

// One entry of the clock table: H1LOC, H2LOC, HLLOC, RGLOC, SHLOC (four
// (x, y, p) each), HDS (four of six values), then the entry's clock.
struct IcxClockEntry {
  int32_t w[84];
  double HS_TG_Freq;
};

// The timing profile's tables and scalars the CCD handlers read.
struct SAL_ZE_ICX_Profile {
  IcxClockEntry ClockTable[kIcxTableEntries];
  int32_t PatternTable[kIcxTableEntries][36];  // HTO 0-5, HTE 6-11, ..., working 18-35
  int32_t APatCnt;
  int32_t FieldTable[kIcxTableEntries][26];
  int32_t AFldCnt;
  int32_t PX0pos;
  int32_t HBLKMASK;
  int32_t HCLKMODE;
  int32_t HL_HBLKE;
  int32_t LVDel;
  int32_t DOutPhase[3];
  int32_t AfeReg6Value;
  int32_t BlackLevelBypass;
  float AfeCalib[13];             // the calibration row of the current gain index
  float VsubOffset;               // of the current gain index
  double kVsub;
};

// The reprogram state of one settings record.
struct SAL_ZE_ICX_RecordState {
  int32_t ModeChanged;   // the driver copies the mode-changed flag here
  int32_t ProgramValid;  // 0: the TG holds no program for this record
  int32_t SequenceKind;  // 0 and 3: sequences that need a full load
};

constexpr uint32_t kIcxTgStatusSize = 20;

// The per-camera values of the CCD handlers: settings records 0 (current)
// and 1 (previous), their reprogram state, the timing profile with its
// shutter-handling flag, the camera's mode-changed flag and the TG status
// block of the last status read.
struct SAL_ZE_ICX_CameraRecord {
  SAL_ZE_ICX_Settings settings[2];
  SAL_ZE_ICX_RecordState state[2];
  SAL_ZE_ICX_Profile profile;
  int32_t NCR;
  int32_t mode_changed;
  uint8_t tg_status[kIcxTgStatusSize];
};

// The camera family's timing context of a CCD camera: the catalogue as
// loaded from the timing profile (0), the template every rebuild starts from
// (1) and the working program (2). A block of its own, zero-filled when made,
// which the camera context references from its owner's block that the last
// close frees (the family context table's "ze_timing_context" place).
//
// The camera record appended after the programs holds what the camera
// context has no place for yet: the CCD members of the current and previous
// settings records with their reprogram state, the timing profile's values,
// the mode-changed flag and the TG status block.
struct SAL_ZE_ICX_TimingContext {
  TGProgram programs[3];
  SAL_ZE_ICX_CameraRecord record;
};
constexpr size_t kIcxTimingProgramsSize = sizeof(SAL_ZE_ICX_TimingContext);

// The camera's timing context (null when it has none).
SAL_ZE_ICX_TimingContext* SAL_ZE_ICX_TimingContextOf(_CAMERA* camera);
// Makes the camera's timing context when it has none yet and answers it
// (null when no memory).
SAL_ZE_ICX_TimingContext* SAL_ZE_ICX_MakeTimingContext(_CAMERA* camera);
// TG program 0, 1 or 2 of the camera's timing context; null for any other
// number or without a timing context.
TGProgram* SAL_ZE_ICX_TimingProgram(_CAMERA* camera, int32_t which);

// What one build reads besides the program, and what it publishes.
struct SAL_ZE_ICX_Inputs {
  SalSensor* sensor;              // null: the exposure limits are only kept here
  const TGProgram* catalogue;
  SAL_ZE_ICX_Settings* A;         // current record (its clamp window is written)
  const SAL_ZE_ICX_Settings* B;   // previous record
  SAL_ZE_ICX_Profile* profile;
  uint32_t BandwidthMbps;
  double RefFrequency;            // the camera's maximum pixel clock, Hz
  int32_t NCR;                    // the profile asks for the shutter handling
  int32_t FullReprogram;          // the TG is reprogrammed fully
  // Published by the builders.
  uint32_t PublishedExposureUs;
  uint32_t ExposureMinUs;
  uint32_t ExposureMaxUs;
};

// Appends one step; answers its index, or StepCount when the name is not
// named or the step cannot be held (a full program, a next or control step
// beyond the program): nothing changes then.
[[nodiscard]] int32_t SAL_ZE_ICX_AppendStep(TGProgram* program, int32_t repeat, const char* name,
                              uint32_t flags, int32_t next, uint32_t control);
// Appends a run, inserting "SHT" and split_name at SplitPosition when
// enabled; answers the index of the last step appended.
[[nodiscard]] int32_t SAL_ZE_ICX_AppendStepSplit(TGProgram* program, int32_t repeat, const char* name,
                                   const char* split_name, uint32_t flags, int32_t next,
                                   uint32_t control, int32_t half);
[[nodiscard]] int32_t SAL_ZE_ICX_AppendStepIfAny(TGProgram* program, int32_t repeat, const char* name,
                                   uint32_t flags, int32_t next, uint32_t control);

// The four variant rows and their words: 0, or 1 when a row or the variant
// slot would lie beyond the pattern memory (nothing changed).
[[nodiscard]] int32_t SAL_ZE_ICX_PreparePatterns(SAL_ZE_ICX_Inputs* in, TGProgram* program);
// Stretches the line pair rows[0..1] (words[0, first_end) and
// [first_end, second_end)) so that it cannot outrun the data rate.
void SAL_ZE_ICX_FitLineToDataRate(const SAL_ZE_ICX_Inputs* in, IcxNamedRow* rows,
                                  uint32_t* words, int32_t first_end, int32_t second_end,
                                  const SAL_ZE_ICX_Settings* record);
// Free run: the readout-shift patterns grow by the largest HTO offset.
[[nodiscard]] int32_t SAL_ZE_ICX_ExtendReadoutShift(SAL_ZE_ICX_Inputs* in, TGProgram* program);
// Scales the fixed patterns to the mode's clock: 0, or 1 when a row's words
// lie beyond the pattern memory (rows before it are scaled).
[[nodiscard]] int32_t SAL_ZE_ICX_ScalePatterns(const SAL_ZE_ICX_Inputs* in, TGProgram* program);

// The builders: 0, or 1 when the patterns could not be prepared.
[[nodiscard]] int32_t SAL_ZE_ICX_BuildTriggerProgram(SAL_ZE_ICX_Inputs* in, TGProgram* program);
[[nodiscard]] int32_t SAL_ZE_ICX_BuildFreeRunProgram(SAL_ZE_ICX_Inputs* in, TGProgram* program);
