// The ze family's named-pattern search and TG status read (see the header),
// its timing context and the CCD handlers' settings records.
#include "legacy/zeTimingProgram.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "USB30/sensors/SAL_ZE_ICX_Program.h"
#include "legacy/comModeRecord.h"
#include "legacy/tgAccess.h"
#include "legacy/zeFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSettings.h"

// Linear search that returns the index of the first match at or after `from`, or -1 for a null
// argument or no match. A negative `from` starts at row 0, and the row count is clamped to the
// table size, so a bad NamedCount cannot run the loop past Named. To find a repeated name, pass
// the previous hit plus 1.
int32_t ze_FindEntryByName(const TGProgram* program, const char* name, int32_t from) {
  if (program == nullptr || name == nullptr) return -1;
  const int32_t count = std::clamp(program->NamedCount, 0, kIcxNamedRows);
  for (int32_t i = std::max(from, 0); i < count; ++i) {
    // The length bound keeps the compare inside the name field even when a name fills it with no
    // terminator. A mere prefix does not match, because the terminator takes part in the compare.
    if (std::strncmp(program->Named[i].name, name, kIcxNameSize) == 0) return i;
  }
  return -1;
}

// The entry's clocks divided by the program's Clock: 30 clocks against a Clock of 60 give 0.5. A
// missing entry or a zero Clock gives the neutral 1.0. A null program ends there too, since the
// search returns -1 before Clock is read.
double ze_GetEntryRatioByName(const TGProgram* program, const char* name) {
  const int32_t row = ze_FindEntryByName(program, name);
  if (row < 0 || program->Clock == 0.0) return 1.0;
  return program->Named[row].clocks / program->Clock;
}

// Forwards to the camera's TG function table and passes its result on. Without a handle, table or
// read entry it returns 1 and leaves `out` untouched.
extern "C" DWORD ze_ReadTGRegister(ZTDEVICEHANDLE* handle, uint32_t reg, uint32_t length,
                                   void* out) {
  TGFtbl* table = handle != nullptr ? tgFtblOf(handle->camera) : nullptr;
  if (table == nullptr || table->ReadRegister == nullptr) return 1;
  return static_cast<DWORD>(table->ReadRegister(handle, reg, length, out));
}

// ---- the family's timing context (the CCD sensor handlers' programs and record) ----

SAL_ZE_ICX_TimingContext* SAL_ZE_ICX_TimingContextOf(_CAMERA* camera) {
  // Lookup only: the result stays null until SAL_ZE_ICX_MakeTimingContext has stored a block, so
  // callers must check it.
  if (camera == nullptr) return nullptr;
  return static_cast<SAL_ZE_ICX_TimingContext*>(*ztctx::ze_timing_context(camera));
}

// The first call allocates the block and later calls return the same one. A failed allocation
// leaves the place null, so the next call tries again. No constructor runs; every field starts as
// zero bytes.
SAL_ZE_ICX_TimingContext* SAL_ZE_ICX_MakeTimingContext(_CAMERA* camera) {
  if (camera == nullptr) return nullptr;
  void** place = ztctx::ze_timing_context(camera);
  // The last close frees the block with free().
  if (*place == nullptr) *place = std::calloc(1, sizeof(SAL_ZE_ICX_TimingContext));
  return static_cast<SAL_ZE_ICX_TimingContext*>(*place);
}

// `which` runs from 0 to 2. The pointer leads into the context block, so it must not be used after
// that block is freed.
TGProgram* SAL_ZE_ICX_TimingProgram(_CAMERA* camera, int32_t which) {
  SAL_ZE_ICX_TimingContext* context = SAL_ZE_ICX_TimingContextOf(camera);
  if (context == nullptr || which < 0 || which > 2) return nullptr;
  return &context->programs[which];
}

// ---- the CCD handlers' settings records (declared in legacy/zeFamily.h) ----------------

namespace {

// Copies the whole field, then forces a terminator; a name that fills the field loses its last
// character.
void CopyName(char (&to)[kIcxNameSize], const char (&from)[kZtModeNameSize]) {
  static_assert(kIcxNameSize == kZtModeNameSize);
  std::memcpy(to, from, sizeof to);
  to[kIcxNameSize - 1] = '\0';
}

// Rebuilds one settings record from a mode descriptor. Everything except the clamp window is reset
// first, so a field not assigned here holds its default and not the former mode's value.
void FillSettings(const ComContextState* profile, const TGModeDescriptor& record,
                  SAL_ZE_ICX_Settings* settings) {
  const ZtModeRecord& row = record.row;
  // The clamp window is the builder's: it survives the refill.
  int32_t clamp_window[6];
  std::memcpy(clamp_window, settings->ClampWindow, sizeof clamp_window);
  *settings = SAL_ZE_ICX_Settings{};
  std::memcpy(settings->ClampWindow, clamp_window, sizeof clamp_window);
  settings->TG_Freq = row.TG_Freq;
  settings->ModeClock = row.TG_FreqNext;
  settings->RP_offs = row.RP_offs;
  settings->CH_REV = row.CH_REV;
  settings->Vskip = row.Vskip;
  settings->HW_BinY = row.HW_BinY;
  // Total lines of the frame: 10 + 2 + 1000 + 2 + 10 gives 1024.
  settings->VerticalTotal = row.VblackT + row.VgapT + row.dwCy + row.VgapB + row.VblackB;
  settings->FSEL = row.FSEL;
  settings->HSSEL = row.HSSEL;
  settings->SynPos = row.SynPos;
  settings->HW_BinX = row.HW_BinX;
  settings->HW_Aux = row.HW_Aux;
  settings->HW_MB = row.MULT[0];
  CopyName(settings->RD, row.RD);
  CopyName(settings->HSWP, row.HSWP);
  CopyName(settings->SWP, row.SWP);
  CopyName(settings->RP0, row.RP0);
  settings->ReadoutWidth = record.columns;
  settings->SkipSteps = static_cast<int32_t>(record.first_row);
  settings->ReadoutLines = record.rows;
  settings->ExposureSeconds = record.exposure_seconds;
  settings->ExposureUs = record.exposure_us;
  settings->GainDb = record.gain_db;
  // With a profile the value is held within MinVsub and MaxVsub; without one it passes through
  // unchanged.
  settings->VsubSetting =
      profile != nullptr ? std::min(std::max(record.vsub, profile->MinVsub), profile->MaxVsub)
                         : record.vsub;
  settings->ClampSetting = record.clamp;
  settings->OutputBitDepth = static_cast<int32_t>(record.effective_bits);
  settings->ContextId = record.ring_slot;
}

// The calibration row of one gain index as the handlers' 13 words: tap
// gains (MULT), offsets and trims (VGA_GAIN_MULT), then the slot's frequency
// (which the handlers do not read).
void FillCalibrationRow(const ZeCalibrationSlot& slot,
                        decltype(SAL_ZE_ICX_Profile::AfeCalib)& row) {
  // Each group is four words apart, so tap 1 fills words 1, 5 and 9. More than four channels would
  // make the groups overlap.
  for (uint32_t tap = 0; tap < kZeChannels; ++tap) {
    row[tap] = slot.mult[tap];
    row[4 + tap] = slot.offset[tap];
    row[8 + tap] = slot.vga_gain_mult[tap];
  }
  row[12] = static_cast<float>(slot.freq);
}

}  // namespace

void zeLoadAfeValues(_CAMERA* camera) {
  SAL_ZE_ICX_TimingContext* context = SAL_ZE_ICX_TimingContextOf(camera);
  if (context == nullptr) return;
  SAL_ZE_ICX_Profile& profile = context->record.profile;
  const ZtSettingsState* settings = ztSettingsStateOf(camera);
  profile.AfeReg6Value = static_cast<int32_t>(settings->ze_feature_value);
  profile.BlackLevelBypass = settings->ze_feature_switch;
  const uint32_t block = *ztctx::gain_index(camera);
  // The gain index picks the slot, so this must run again after the index changes for the handlers
  // to see the new values.
  if (block < kZeCalibrationSlots) {
    FillCalibrationRow(zeCalibrationSlots(camera)[block], profile.AfeCalib);
    profile.VsubOffset = zeVsubSlots(camera)[block].offset;
  } else {
    // An index outside the slots gets a neutral row: offsets and frequency stay 0 from the
    // initialiser, and only the multipliers need raising to 1.
    ZeCalibrationSlot neutral{};
    std::fill(std::begin(neutral.mult), std::end(neutral.mult), 1.0f);
    std::fill(std::begin(neutral.vga_gain_mult), std::end(neutral.vga_gain_mult), 1.0f);
    FillCalibrationRow(neutral, profile.AfeCalib);
    profile.VsubOffset = 0.0f;
  }
}

void zePrepareSettingsRecords(_CAMERA* camera, const TGModeDescriptor& current,
                              const TGModeDescriptor& previous) {
  // The timing profile's load makes the timing context; without one there
  // are no programs for the handlers to build, and nothing to prepare.
  SAL_ZE_ICX_TimingContext* context = SAL_ZE_ICX_TimingContextOf(camera);
  if (context == nullptr) return;
  SAL_ZE_ICX_CameraRecord& record = context->record;
  const ComContextState* profile = comStateOf(camera);
  // Index 1 holds the previous mode and index 0 the current one, in both settings and state.
  FillSettings(profile, previous, &record.settings[1]);
  FillSettings(profile, current, &record.settings[0]);
  record.state[1] = SAL_ZE_ICX_RecordState{
      .ModeChanged = 0,
      .ProgramValid = previous.reinitialise != 0 ? 0 : 1,
      .SequenceKind = previous.sequence_kind};
  record.state[0] = SAL_ZE_ICX_RecordState{
      .ModeChanged = record.mode_changed,
      .ProgramValid = current.reinitialise != 0 ? 0 : 1,
      .SequenceKind = current.sequence_kind};
  // The flag is handed over once. Clearing it before the copy above would lose the change; leaving
  // it set would report the same change again at the next call.
  record.mode_changed = 0;
  zeLoadAfeValues(camera);
}
