// The records the timing profile fills and the common family code reads: a
// mode record (one 640-byte row of the context's mode table), the entries of
// the profile's timing-generator tables and pulse programs, and the block of
// the context that keeps the profile's scalars and tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/w5api.h"
#include "legacy/ztFamilyContext.h"

// ---- mode record ---------------------------------------------------------------
// One mode of a legacy camera. The first seven words are the mode descriptor,
// the first 168 bytes the extended descriptor. Member names are the profile's
// keys ("dsp.LDO" is dsp_LDO).
constexpr size_t kZtModeNameSize = 16;    // program names: at most 15 characters
constexpr size_t kZtModeDescriptionSize = 64;  // at most 62 characters

struct ZtModeRecord {
  int32_t dwCx;
  int32_t dwCy;
  int32_t dwFields;
  int32_t dwBinX;
  int32_t dwBinY;
  int32_t ztMosaic;
  int32_t dwRDO;  // 0x08 8-bit data, 0x10 second-bank record, 0x20 has a second-bank record
  int32_t minCy;  // 32 after a profile starts
  int32_t swBinX;
  int32_t swBinY;
  char description[kZtModeDescriptionSize];
  int32_t Hshift;
  int32_t SynPos;
  int32_t HblackL;
  int32_t HgapL;
  int32_t Horigin;
  int32_t HgapR;
  int32_t HblackR;
  int32_t Htotal;
  int32_t total_lines;  // the word after "Htotal": written by the completion
  int32_t Vskip;
  int32_t VblackT;
  int32_t VgapT;
  int32_t Vorigin;
  int32_t VgapB;
  int32_t VblackB;
  int32_t VdummyB;
  int32_t HgarbL;
  int32_t HgarbR;
  int32_t VgarbT;
  int32_t VgarbB;
  double TG_Freq;
  double TG_FreqNext;  // the word after "TG_Freq" (the ze clock / 4)
  double RP_offs;
  char RP2[kZtModeNameSize];
  char RP1[kZtModeNameSize];
  char RP0[kZtModeNameSize];
  char RPF[kZtModeNameSize];
  char RD[kZtModeNameSize];
  char HSWP[kZtModeNameSize];
  char SWP[kZtModeNameSize];
  int32_t HW_BinY;
  int32_t HW_BinX;
  int32_t RD_BinY;
  int32_t reserved_332;
  double Clamp[4];  // "OBclamp" is Clamp[0]
  double Gain[4];   // "DefGain" is Gain[0]
  double Vsub[4];   // "DefVsub" is Vsub[0]
  int32_t MULT[4];  // "HW_MB" is MULT[0]
  double DefGainOffs;
  int32_t DOTune;
  int32_t reserved_460;
  double saved_gain;  // written by the completion
  double saved_vsub;
  uint8_t reserved_480[8];
  int32_t Dac[4];  // "Dac0" .. "Dac3"
  int32_t dsp_LDO;
  int32_t dsp_LDN;
  int32_t dsp_LBO;
  int32_t dsp_LBN;
  int32_t dsp_RBO;
  int32_t dsp_RBN;
  int32_t dsp_RDO;
  int32_t dsp_RDN;
  int32_t dsp_BL0;
  int32_t dsp_BL1;
  int32_t dsp_BC0;
  int32_t dsp_BC1;
  double dsp_QTH;
  double dsp_black_src;
  double dsp_black_mux;
  int32_t Hsync0;
  int32_t HSSEL;
  int32_t FSEL;
  uint32_t CH_REV;  // 2 after a profile starts
  uint32_t HW_Aux;
  // Per-mode values (not the scalars of the same names).
  int32_t dwSkpX;
  int32_t dwSkpY;
  int32_t Hactive;
  int32_t Vactive;
  int32_t Frequency;
  int32_t VactvStart;
  int32_t HactvStart;
  int32_t defBL;
  int32_t BusyDelay;
  // Written by the completion: max(dwBinX, dwSkpX) and max(dwBinY, dwSkpY).
  uint32_t x_bin_or_skip;
  uint32_t y_bin_or_skip;
};
static_assert(sizeof(ZtModeRecord) == 640);
// The byte places the family drivers and the profile keys agree on.
static_assert(offsetof(ZtModeRecord, dwCx) == 0 && offsetof(ZtModeRecord, dwCy) == 4 &&
              offsetof(ZtModeRecord, dwFields) == 8 && offsetof(ZtModeRecord, dwBinX) == 12 &&
              offsetof(ZtModeRecord, dwBinY) == 16 && offsetof(ZtModeRecord, ztMosaic) == 20 &&
              offsetof(ZtModeRecord, dwRDO) == 24 && offsetof(ZtModeRecord, minCy) == 28 &&
              offsetof(ZtModeRecord, swBinX) == 32 && offsetof(ZtModeRecord, swBinY) == 36 &&
              offsetof(ZtModeRecord, description) == 40);
static_assert(offsetof(ZtModeRecord, Hshift) == 104 && offsetof(ZtModeRecord, SynPos) == 108 &&
              offsetof(ZtModeRecord, HblackL) == 112 && offsetof(ZtModeRecord, HgapL) == 116 &&
              offsetof(ZtModeRecord, Horigin) == 120 && offsetof(ZtModeRecord, HgapR) == 124 &&
              offsetof(ZtModeRecord, HblackR) == 128 && offsetof(ZtModeRecord, Htotal) == 132 &&
              offsetof(ZtModeRecord, Vskip) == 140 && offsetof(ZtModeRecord, VblackT) == 144 &&
              offsetof(ZtModeRecord, VgapT) == 148 && offsetof(ZtModeRecord, Vorigin) == 152 &&
              offsetof(ZtModeRecord, VgapB) == 156 && offsetof(ZtModeRecord, VblackB) == 160 &&
              offsetof(ZtModeRecord, VdummyB) == 164 && offsetof(ZtModeRecord, HgarbL) == 168 &&
              offsetof(ZtModeRecord, HgarbR) == 172 && offsetof(ZtModeRecord, VgarbT) == 176 &&
              offsetof(ZtModeRecord, VgarbB) == 180);
static_assert(offsetof(ZtModeRecord, TG_Freq) == 184 && offsetof(ZtModeRecord, RP_offs) == 200 &&
              offsetof(ZtModeRecord, RP2) == 208 && offsetof(ZtModeRecord, RP1) == 224 &&
              offsetof(ZtModeRecord, RP0) == 240 && offsetof(ZtModeRecord, RPF) == 256 &&
              offsetof(ZtModeRecord, RD) == 272 && offsetof(ZtModeRecord, HSWP) == 288 &&
              offsetof(ZtModeRecord, SWP) == 304 && offsetof(ZtModeRecord, HW_BinY) == 320 &&
              offsetof(ZtModeRecord, HW_BinX) == 324 && offsetof(ZtModeRecord, RD_BinY) == 328 &&
              offsetof(ZtModeRecord, Clamp) == 336 && offsetof(ZtModeRecord, Gain) == 368 &&
              offsetof(ZtModeRecord, Vsub) == 400 && offsetof(ZtModeRecord, MULT) == 432 &&
              offsetof(ZtModeRecord, DefGainOffs) == 448 && offsetof(ZtModeRecord, DOTune) == 456 &&
              offsetof(ZtModeRecord, Dac) == 488);
// The extended descriptor: the record's first 168 bytes, the layout words
// through "Vorigin" included.
constexpr size_t kZtModeDescriptorExSize = 168;
static_assert(offsetof(ZtModeRecord, Vorigin) + 4 <= kZtModeDescriptorExSize);

constexpr uint32_t kZtModeRecordCount = 64;
constexpr int32_t kZtRdo8Bit = 0x08;
constexpr int32_t kZtRdoSecondBank = 0x10;
constexpr int32_t kZtRdoHasSecondBank = 0x20;

// ---- the profile's timing-generator tables ---------------------------------------
constexpr uint32_t kZtProfileTableEntries = 32;

// Pattern entry (index "APatCnt"): 36 words; the profile fills HTO, HTE, CT
// and PT, the rest are working words of the CCD timing code.
struct ZtPatternEntry {
  int32_t HTO[6];
  int32_t HTE[6];
  int32_t CT[3];
  int32_t reserved_15;
  int32_t PT[2];
  int32_t working[18];
};
static_assert(sizeof(ZtPatternEntry) == 36 * 4);

// Field entry (index "AFldCnt").
struct ZtFieldEntry {
  int32_t SCP[9];
  int32_t SEL[9];
  int32_t PBM[6];
  int32_t HSyn0[2];
};
static_assert(sizeof(ZtFieldEntry) == 26 * 4);

// Clock entry (index "HScnt").
struct ZtClockEntry {
  int32_t H1LOC[3];
  int32_t H2LOC[3];
  int32_t HLLOC[3];
  int32_t RGLOC[3];
  int32_t SHLOC[3];
  int32_t HDS[6];
  int32_t HS[2];
};
static_assert(sizeof(ZtClockEntry) == 23 * 4);

// Four-channel clock entry (index "HScnt"): the context's high-speed timing
// table ("hs_blocks"), channels LB, RB, LT, RT.
struct ZtClockEntry4 {
  int32_t H1LOC[4][3];
  int32_t H2LOC[4][3];
  int32_t HLLOC[4][3];
  int32_t RGLOC[4][3];
  int32_t SHLOC[4][3];
  int32_t HDS[4][6];
  double HS_TG_Freq;
};
static_assert(sizeof(ZtClockEntry4) == 344 && offsetof(ZtClockEntry4, HS_TG_Freq) == 336);
static_assert(sizeof(ZtClockEntry4) * kZtProfileTableEntries == ztctx::hs_blocks_size);

// ---- pulse programs ---------------------------------------------------------------
struct ZtProgramEntry {
  char name[kZtModeNameSize];
  uint32_t start;  // TG address: 256 + (pulse words before it) / 2
  int32_t words;
  int32_t period;
};
static_assert(sizeof(ZtProgramEntry) == 28);
constexpr uint32_t kZtPulseWords = 640;  // 2,560 bytes

// ---- what the common family code keeps in the context -------------------------------
// The profile's scalars and tables that have no other place in the context,
// the pulse programs (the ze family has its own table and buffer) and the
// processing scratch buffer. Values the context keeps elsewhere are read and
// written there: "ModeCnt" (mode_count), "tHousingMax"
// (housing_max_temperature), "dwIsoChunkSel" (chunk_select), "Frequency"
// (frequency), the colour matrix (the context's 4 x 4 colour matrix, rows
// and columns 0 to 2), "WBR", "WBG", "WBB" (the context's white balance),
// "TADJ_*", "PTD000", "PTD255", "PTBL_V", "PTBL_T" (their places), "HScnt"
// (hs_block_count) and the four-channel clock table (hs_blocks).
struct ComContextState {
  char Sensor[16];
  uint64_t Mosaic;
  int32_t Fields;
  int32_t Vfield;
  int32_t Hfield;
  int32_t Hactive;
  int32_t Vactive;
  int32_t MinGap;
  int32_t NCR;
  int32_t AFE;
  int32_t GainCnt;
  int32_t RefFrequency;
  int32_t VactvStart;
  int32_t reserved_68;
  double MinVsub;
  double MaxVsub;
  double MinGain;
  double MaxGain;
  double kVsub;
  uint32_t HCLKMODE;
  uint32_t HBLKMASK;
  uint32_t HL_HBLKE;
  int32_t PX0pos;
  int32_t LVDel;
  int32_t DOutPhase[3];
  int32_t APatCnt;  // -1 after a profile starts
  int32_t AFldCnt;  // -1 after a profile starts
  ZtPatternEntry patterns[kZtProfileTableEntries];
  ZtFieldEntry field_table[kZtProfileTableEntries];
  ZtClockEntry clocks[kZtProfileTableEntries];
  // Pulse programs: the table, its entry count, the words and the write
  // position (in words) in the buffer in use (the ze buffer for the ze
  // family).
  ZtProgramEntry programs[kZtProfileTableEntries];
  uint32_t program_count;
  uint32_t pulse_words[kZtPulseWords];
  uint32_t pulse_position;
  ZtProgramEntry ze_programs[kZtProfileTableEntries];
  uint32_t ze_program_count;
  uint32_t ze_pulse_words[kZtPulseWords];
  // The processing scratch buffer (32-byte aligned; freed with the context).
  void* process_buffer;
  uint32_t process_buffer_size;
  // Three further AFE words (40-bit values) that the zf family's mode AFE
  // block carries as they stand; no operation of the family sets them.
  uint64_t afe_words[3];
};
static_assert(sizeof(ComContextState) <= ztctx::com_state_size);
ComContextState* comStateOf(_CAMERA* camera);

// Mode record i of the context's mode table (null beyond the 64 records).
ZtModeRecord* comModeRecordOf(_CAMERA* camera, uint32_t index);
