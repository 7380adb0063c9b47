// The ze family's driver (cooled CCD cameras on USB 3.0 whose timing
// generator is loaded from the timing profile and whose frames arrive
// framed by a leader and a trailer): hardware set-up from the timing
// profile, the per-frequency calibration in camera memory, the extension
// values, the camera microcontroller's temperatures and cooler, the
// acquisition worker and the frame processing. The entry set that puts
// these handlers into a camera's table is legacy/zeEntrySet.h.
//
// The calibration lives in the context (legacy/ztFamilyContext.def): four
// calibration slots (calibration_slots), four VSUB slots (vsub_slots), one
// per high-speed timing block; the blocks themselves are the profile's
// clock table (hs_blocks, hs_block_count), the current block is gain_index
// and the current channel hs_set_index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/comModeRecord.h"
#include "legacy/tgModeDescriptor.h"
#include "legacy/w5api.h"
#include "legacy/zeTimingProgram.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFrameBuffer.h"

// ---- calibration -------------------------------------------------------------------------
// The four channels of a calibration slot, in order.
enum ZeChannel : int32_t { kZeChannelLB = 0, kZeChannelRB = 1, kZeChannelLT = 2, kZeChannelRT = 3 };
constexpr uint32_t kZeChannels = 4;
constexpr uint32_t kZeCalibrationSlots = 4;

struct ZeCalibrationSlot {
  float mult[kZeChannels];           // MULT_LB .. MULT_RT (1.0 by default)
  float offset[kZeChannels];         // OFFSET_LB .. OFFSET_RT
  float vga_gain_mult[kZeChannels];  // VGA_GAIN_MULT_LB .. VGA_GAIN_MULT_RT
  int32_t freq;                      // Hz
};
static_assert(sizeof(ZeCalibrationSlot) == 52);

struct ZeVsubSlot {
  float offset;
  float absolute;
  int32_t frequency;
};
static_assert(sizeof(ZeVsubSlot) == 12);

// The context's calibration and VSUB slots (four each), and its high-speed
// timing blocks (32; hs_block_count of them in use).
ZeCalibrationSlot* zeCalibrationSlots(_CAMERA* camera);
ZeVsubSlot* zeVsubSlots(_CAMERA* camera);
ZtClockEntry4* zeTimingBlocks(_CAMERA* camera);
// The index of the first timing block in use whose HS_TG_Freq is
// `pixel_clock_hz` / 4 (the timing generator runs at a quarter of the pixel
// clock), or -1 when no block in use runs at that clock.
[[nodiscard]] int32_t zeTimingBlockOfClock(_CAMERA* camera, uint32_t pixel_clock_hz);

// ---- the CCD handlers' settings records -------------------------------------------------
// The family's settings-record preparation: the CCD sensor handlers read the
// current and previous settings records (settings 0 and 1 of the timing
// context's camera record, USB30/sensors/SAL_ZE_ICX_Program.h), and this
// makes them from the legacy core's current and previous mode records each
// time the core hands a record to the sensor layer. It copies the mode row's
// members the handlers read under their profile names ("TG_Freq" and the
// word after it as the mode clock, "RP_offs", "CH_REV", "Vskip", "HW_BinY",
// "HW_BinX", "HW_Aux", "HW_MB" (MULT[0]), "FSEL", "HSSEL", "SynPos", and the
// program names "RD", "HSWP", "SWP", "RP0"), and sets the record's own
// fields: the vertical total ("VblackT" + "VgapT" + "dwCy" + "VgapB" +
// "VblackB"), the sensor readout geometry the core computed (columns as
// the readout width, first row as the skipped steps, rows as the readout
// lines), the exposure, the gain, the Vsub kept within the profile's
// MinVsub..MaxVsub, the clamp, the effective bit depth and the ring slot
// as the context id. The current record's ModeChanged takes the camera's
// mode-changed flag, which is cleared; each record's SequenceKind is its
// mode record's; a record that re-initialises the camera holds no loaded
// program yet (ProgramValid 0), so the handlers reprogram the timing
// generator fully. The clamp window is left to the step-program builder.
// A camera without a timing context (no timing profile loaded) has no
// records to prepare.
void zePrepareSettingsRecords(_CAMERA* camera, const TGModeDescriptor& current,
                              const TGModeDescriptor& previous);

// The AFE values the CCD handlers read from the camera beside the settings
// records, into the timing context's profile: AFE register 6 and the
// black-level bypass (the settings' two ze sensor features, 128 and 0 once
// the timing profile is loaded), and the calibration row and the Vsub offset
// of the current gain index (the timing block: its calibration and VSUB
// slots; a block beyond the four slots has no calibration: multipliers 1,
// offsets 0). The settings-record preparation runs it each time, so a
// changed feature, calibration or block reaches the next apply. Nothing
// without a timing context.
constexpr uint32_t kZeAfeReg6Default = 128;
void zeLoadAfeValues(_CAMERA* camera);

// ---- the camera-memory records (the area of the zk family) --------------------------------
constexpr uint16_t kZeRecordCalibration = 9;
constexpr uint16_t kZeRecordVsub = 10;
constexpr uint16_t kZeRecordTimingBlocks = 11;
constexpr uint16_t kZeRecordCalibrationLength = 56;
constexpr uint16_t kZeRecordVsubLength = 16;
constexpr uint32_t kZeMaxTimingBlocks = 32;

// ---- the camera microcontroller (commands of SAL_FX3_MCU_SendCommand) -----------------------
// Command 18 converts one Pt1000 sensor: parameter words {sensor code,
// phase}; phase 0 starts the conversion, phase 1 polls it (the answer word
// at byte 8 turns negative once the result is ready), phase 2 reads the
// result (a signed 16-bit word at byte 8).
constexpr uint16_t kZeMcuConvert = 18;
constexpr uint16_t kZeMcuChipSensor = 48104;
constexpr uint16_t kZeMcuHousingSensor = 44008;
constexpr uint16_t kZeConvertStart = 0;
constexpr uint16_t kZeConvertPoll = 1;
constexpr uint16_t kZeConvertRead = 2;
constexpr uint32_t kZeConvertPolls = 10;
// Command 19 switches the cooler (parameter word 1 on, 0 off); command 20
// applies the drive register.
constexpr uint16_t kZeMcuCoolerSwitch = 19;
constexpr uint16_t kZeMcuCoolerApply = 20;
// The microcontroller's cooler registers (8-bit values): command 21 reads
// one (parameter word: the register; answer word at byte 8: its value),
// command 22 writes one (parameter words: the register, the value).
constexpr uint16_t kZeMcuReadRegister = 21;
constexpr uint16_t kZeMcuWriteRegister = 22;
constexpr uint8_t kZeRegCoolerDrive = 64;     // 255 no drive
constexpr uint8_t kZeRegCoolerLimit = 128;
constexpr uint8_t kZeRegCoolerControl = 228;  // bit 1 cooling on, bit 0 off
// Reads or writes one microcontroller register: 0, or 3 (the command's
// failure).
[[nodiscard]] int32_t zeReadMcuRegister(ZTDEVICEHANDLE* handle, uint8_t reg, uint8_t* value);
[[nodiscard]] int32_t zeWriteMcuRegister(ZTDEVICEHANDLE* handle, uint8_t reg, uint8_t value);
// The temperature in degrees Celsius of a Pt1000 conversion result r.
double zeTemperatureOfConversion(int16_t r);

// ---- the frame stream ----------------------------------------------------------------------
// A frame starts with a leader packet: u32 0x4C563355 ("U3VL"), then at
// byte 8 the 64-bit block id (bits 48-55 the field flags, bits 56-63, byte
// 15, the mode index), at byte 20 the 64-bit timestamp in nanoseconds. The
// payload follows, then a 32-bit trailer: 0x54563355 ("U3VT") or
// 0x55335649.
constexpr uint32_t kZeLeaderMagic = 0x4C563355;
constexpr uint32_t kZeTrailerMagic = 0x54563355;
constexpr uint32_t kZeTrailerAlternate = 0x55335649;
constexpr uint32_t kZeLeaderBlockId = 8;
constexpr uint32_t kZeLeaderMode = 15;
constexpr uint32_t kZeLeaderTimestamp = 20;
constexpr uint32_t kZeTransferHeaderSize = 52;
constexpr uint32_t kZeFieldRecordBytes = 1456;
// Field flags: the tap streams of a field.
constexpr uint32_t kZeFieldTwoTapStreams = 0x40;
constexpr uint32_t kZeFieldFourTapStreams = 0x80;
constexpr uint32_t kZeRingSize = 4;

// The payload bytes of a frame of width x height pixels with `bits` bits
// per pixel (8 or less: 16-bit words too), packed or not: width x height x
// 2; packed 12 bits x 1.5 raised to a multiple of 24, 14 bits x 1.75, 10
// bits x 1.25 raised to a multiple of 20.
[[nodiscard]] uint32_t zeExpectedPayload(uint32_t width, uint32_t height, uint32_t bits, bool packed);

extern "C" {

// ---- hardware set-up and the timing profile (zeProfile.cpp) --------------------------------
[[nodiscard]] int32_t ze_ParseProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);
// Resets the profile state, parses the text line by line through the
// ParseProfileKeys slot, completes the modes, reorders the programs and
// derives the mode table; fills the timing context's three programs.
[[nodiscard]] int32_t ze_ParseProfileText(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);
void ze_ResetProfile(_CAMERA* camera);
void ze_DeriveModeTable(_CAMERA* camera);
[[nodiscard]] int32_t ze_ParseProfileFFS(ZTDEVICEHANDLE* handle, const char* text);
[[nodiscard]] int32_t ze_LoadBadPixelsList(ZTDEVICEHANDLE* handle, _CAMERA* camera);

// ---- the camera-memory calibration (zeCameraProfile.cpp) -----------------------------------
[[nodiscard]] int32_t ze_ParseProfileNFFS(ZTDEVICEHANDLE* handle, const char* text);
[[nodiscard]] int32_t ze_SaveCameraProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, char* text);

// ---- extensions, registers, temperatures, cooler, timestamp (zeSettings.cpp) ---------------
[[nodiscard]] int32_t ze_SetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t value);
[[nodiscard]] int32_t ze_GetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t* value);
[[nodiscard]] int32_t ze_SetExtentionDouble(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, double value);
[[nodiscard]] int32_t ze_GetExtentionDouble(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id,
                              double* value);
[[nodiscard]] int32_t ze_ReadRegEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t unit, uint32_t address,
                     uint8_t* out);
[[nodiscard]] int32_t ze_WriteRegEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t unit, uint32_t address,
                      uint32_t value);
[[nodiscard]] int32_t ze_GetTemperatureEx(ZTDEVICEHANDLE* handle, float* housing, float* chip);
[[nodiscard]] int32_t ze_PollCooler(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t ze_PollTG(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t ze_GetTimestamp(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* seconds,
                        uint32_t* microseconds);
[[nodiscard]] int32_t ze_CalculateBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord* frame);

// ---- acquisition worker (zeWorker.cpp) -------------------------------------------------------
// (Re)allocates and fills the field record at *entry for the leader at
// `leader`: 0, or 15 without memory (or an unknown mode).
[[nodiscard]] int32_t ze_PrepareFieldBuffer(_CAMERA* camera, ZtFieldRecord** entry, const uint8_t* leader);
void* ze_WorkerThread(void* handle);

// ---- frames (zeFrames.cpp) ------------------------------------------------------------------
[[nodiscard]] int32_t ze_GetInputImageFeatures(_CAMERA* camera, ZtInputImageFeatures* features,
                                 TGModeDescriptor* descriptor, uint32_t flags);
// The pixel format of `bits` (10, 12, 14) and Bayer phase (0 mono, 1 RG, 4
// BG, 5 GR, 6 GB) for 1, 2 or 4 taps; 0 for another depth, phase or tap count.
[[nodiscard]] uint32_t ze_SelectInputPixelFormat(uint32_t bits, uint32_t phase, uint32_t taps);
[[nodiscard]] int32_t ze_Process(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord** frame,
                   ZtFieldRecord* field, void* request);
[[nodiscard]] int32_t ze_UpdateFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field);
[[nodiscard]] int32_t ze_RetrieveBitmapAdv(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETBITMAP* bitmap,
                             ZTGETBITMAPOPT* option);

}  // extern "C"
