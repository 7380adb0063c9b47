// The sensor handlers of CCD cameras (SAL type 7): start-up, stream and
// sensor control, the software trigger, bit depth, frame-rate limits and the
// apply step that rebuilds the timing generator's step program and the AFE
// image and loads what changed into the camera.
//
// Every setter ends in SAL_ZE_ICX_ApplyTiming: the new values are already in
// the current settings record when the legacy core calls them.
#pragma once

#include <cstdint>

#include "USB30/sensors/SAL_ZE_ICX_Program.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"

// TG register of the status block, and the tries and pause of the wait for
// a free-running TG.
constexpr uint32_t kIcxTgStatusRegister = 36;
constexpr uint32_t kIcxReadyTries = 101;
constexpr uint32_t kIcxReadyPauseMs = 1;
// TG word space of patterns and steps; address of the base pattern words;
// words per pattern transfer; steps per step transfer.
constexpr uint32_t kIcxTgWordSpace = 8;
constexpr uint32_t kIcxPatternAddress = 0x400;
constexpr uint32_t kIcxPatternChunkWords = 32;
constexpr uint32_t kIcxStepChunk = 4;
constexpr uint32_t kIcxStepSlots = 256;
// End-of-program bit of a step's first word.
constexpr uint32_t kIcxStepEndBit = 1u << 17;

// ---- the sensor object's type-7 operations -----------------------------------

// TG program 0 (catalogue), 1 (template) or 2 (working); null for another
// number. The camera's timing context is made at the first use.
TGProgram* SAL_ZE_ICX_GetTGProgram(SalSensor* sensor, int32_t which);
// The per-camera record (null without memory).
SAL_ZE_ICX_CameraRecord* SAL_ZE_ICX_GetCameraRecord(SalSensor* sensor);
// The settings-record fields: selector 1 the previous record, any other
// value the current one.
SAL_ZE_ICX_Settings* SAL_ZE_ICX_GetSettings(SalSensor* sensor, int32_t selector);
SAL_ZE_ICX_RecordState* SAL_ZE_ICX_GetRecordState(SalSensor* sensor, int32_t selector);
SAL_ZE_ICX_Profile* SAL_ZE_ICX_GetProfile(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_GetNCR(SalSensor* sensor);
// The maximum pixel clock (Hz).
double SAL_ZE_ICX_GetRefFrequency(SalSensor* sensor);
// Reads the TG status block: 1 ready, 0 when the read fails or the low four
// bits of its first byte are all set.
[[nodiscard]] int32_t SAL_ZE_ICX_TGReady(SalSensor* sensor);
// True when the current record's ModeChanged is set, its ProgramValid is 0,
// or its SequenceKind is 0 or 3 while the previous record's is neither.
[[nodiscard]] int32_t SAL_ZE_ICX_NeedsFullReprogram(SalSensor* sensor);
void SAL_ZE_ICX_ClearModeChanged(SalSensor* sensor);
void SAL_ZE_ICX_MarkModeChanged(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_ModeChangedFlag(SalSensor* sensor);
[[nodiscard]] int32_t DataRateHook(SalSensor* sensor);
[[nodiscard]] int32_t BinningHook(SalSensor* sensor);

// ---- handlers -------------------------------------------------------------------

[[nodiscard]] int32_t SAL_ZE_ICX_Reserved(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_EnableSensor(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_DisableDevice(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_DisableSensor(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_StartStream(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_StopStream(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_StartSensor(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_StopSensor(SalSensor* sensor, int32_t zero);
[[nodiscard]] int32_t SAL_ZE_ICX_SetExposure(SalSensor* sensor, uint32_t exposure_us);
[[nodiscard]] int32_t SAL_ZE_ICX_SetGain(SalSensor* sensor, float linear_gain);
[[nodiscard]] int32_t SAL_ZE_ICX_SetDataRate(SalSensor* sensor, int32_t enable, uint32_t bytes_per_second);
[[nodiscard]] int32_t SAL_ZE_ICX_SetSoftwareTrigger(SalSensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZE_ICX_SetOffsetX(SalSensor* sensor, uint32_t offset, uint32_t ring_index);
[[nodiscard]] int32_t SAL_ZE_ICX_SetOffsetY(SalSensor* sensor, uint32_t offset, uint32_t ring_index);
[[nodiscard]] int32_t SAL_ZE_ICX_SetWidth(SalSensor* sensor, uint32_t width);
[[nodiscard]] int32_t SAL_ZE_ICX_SetHeight(SalSensor* sensor, uint32_t height, uint32_t ring_index);
[[nodiscard]] int32_t SAL_ZE_ICX_GetMaxROIIndex(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_ApplyCalibration(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_ApplyMirror(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_SetBinning(SalSensor* sensor, const uint8_t* factors);
[[nodiscard]] int32_t SAL_ZE_ICX_SetBitDepth(SalSensor* sensor, uint32_t bits_per_pixel);
[[nodiscard]] int32_t SAL_ZE_ICX_ApplyMode(SalSensor* sensor);
[[nodiscard]] int32_t SAL_ZE_ICX_GetFrameRateLimits(SalSensor* sensor, float* rate, float* max_rate);
// Waits until the TG can be reprogrammed, rebuilds the program and the AFE
// image and loads the differences: 0, 6 not ready, 5 a selector outside
// frame-rate mode, or the failing step's code.
[[nodiscard]] int32_t SAL_ZE_ICX_ApplyTiming(SalSensor* sensor);

// Slots 0, 3-9, 11-18 and 20-26 of SAL type 7.
void SAL_w5API_InitICXHandlers(SAL_w5API_Handlers* handlers);
