// The ZV USB camera family's general-purpose handlers: the family's
// data-path table (spec_contexts.spec_context2) with its accessors, the
// subsampling products, the bandwidth call and the GP fill.
//
// The data-path table holds what the user chose through DPUnitSelector,
// DPProcSelector, DPParamSelector and DPParamValue: per unit the processor
// last selected, per unit and processor the parameter last selected, and
// per (unit, processor, parameter) a value, whole numbers kept as floats.
// The family's variants (GPE, 150 GP) derive their readout mode from it.
//
// The table is calloc'd by the family's Initialize (SAL_USB_ZV_GP_
// CreateSpecContext, which first frees an existing one); the camera's close
// frees every spec_contexts block with free(), this one included.
//
// Data-path selections are kept inside units 0-1, processors 0-4 and
// parameters 0-5: the selector and value handlers refuse anything else with
// -1009 before they store it (SAL_USB_ZV_GP_IsDPSelectionValid), and the
// accessors ignore (Set) or answer 0 for (Get) an index outside the table, so
// nothing reaches past its 72 words.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ---- the data-path table ----

inline constexpr uint32_t SAL_USB_ZV_DP_UNITS = 2;
inline constexpr uint32_t SAL_USB_ZV_DP_PROCS = 5;
inline constexpr uint32_t SAL_USB_ZV_DP_PARAMS = 6;

struct SAL_USB_ZV_SpecContext {
  uint32_t proc_selector[SAL_USB_ZV_DP_UNITS];                         // words 0-1
  uint32_t param_selector[SAL_USB_ZV_DP_UNITS][SAL_USB_ZV_DP_PROCS];   // words 2 + 5u + p
  float value[SAL_USB_ZV_DP_UNITS][SAL_USB_ZV_DP_PROCS][SAL_USB_ZV_DP_PARAMS];  // 12 + 30u + 6p + q
};
inline constexpr uint32_t SAL_USB_ZV_SPEC_CONTEXT_SIZE = 288;
static_assert(sizeof(SAL_USB_ZV_SpecContext) == SAL_USB_ZV_SPEC_CONTEXT_SIZE);

// Units, processors, parameters and values of the data-path features.
inline constexpr uint32_t SAL_USB_ZV_DP_UNIT_SENSOR = 0;
inline constexpr uint32_t SAL_USB_ZV_DP_UNIT_FPGA = 1;
inline constexpr uint32_t SAL_USB_ZV_DP_PROC_NONE = 0;
inline constexpr uint32_t SAL_USB_ZV_DP_PROC_CHANNEL_MUXER = 1;
inline constexpr uint32_t SAL_USB_ZV_DP_PROC_PIXEL_SEQUENCER = 2;
inline constexpr uint32_t SAL_USB_ZV_DP_PROC_CHANNEL_1 = 3;
inline constexpr uint32_t SAL_USB_ZV_DP_PROC_CHANNEL_2 = 4;
inline constexpr uint32_t SAL_USB_ZV_DP_PARAM_CHMUX_CHANNEL_SELECTOR = 1;
inline constexpr uint32_t SAL_USB_ZV_DP_PARAM_PIXSEQ_SELECTOR = 4;
inline constexpr uint32_t SAL_USB_ZV_DP_PARAM_CHANNEL_TIMING = 5;
inline constexpr uint32_t SAL_USB_ZV_CHMUX_CHANNEL_1 = 0;
inline constexpr uint32_t SAL_USB_ZV_CHMUX_CHANNEL_2 = 1;
inline constexpr uint32_t SAL_USB_ZV_CHMUX_CHANNEL_1_2 = 2;
inline constexpr uint32_t SAL_USB_ZV_CHMUX_MERGED = 3;
inline constexpr uint32_t SAL_USB_ZV_CHMUX_CMS = 4;
inline constexpr uint32_t SAL_USB_ZV_PIXSEQ_ONE_VALUE = 5;
inline constexpr uint32_t SAL_USB_ZV_PIXSEQ_TWO_VALUES = 6;
inline constexpr uint32_t SAL_USB_ZV_PIXSEQ_FOUR_VALUES = 11;
inline constexpr uint32_t SAL_USB_ZV_CHTIM_HIGH_GAIN = 7;
inline constexpr uint32_t SAL_USB_ZV_CHTIM_LOW_GAIN = 8;

// What DPUnitSelector, DPProcSelector and DPParamSelector hold now.
struct SAL_USB_ZV_DPSelection {
  uint32_t unit, proc, param;
};
SAL_USB_ZV_DPSelection SAL_USB_ZV_GP_CurrentSelection(const SAL_Context* ctx);

// True for unit 0-1, processor 0-4 and parameter 0-5.
[[nodiscard]] bool SAL_USB_ZV_GP_IsDPSelectionValid(uint32_t unit, uint32_t proc, uint32_t param);

// The table, or null when the context holds none (or one of another size).
SAL_USB_ZV_SpecContext* SAL_USB_ZV_GP_GetSpecContext(const SAL_Context* ctx);
// Frees an existing table, then calloc's a zeroed one into spec_context2
// with size 288; -1021 (size 0, pointer null) when the allocation fails,
// -1009 without a context.
[[nodiscard]] int32_t SAL_USB_ZV_GP_CreateSpecContext(SAL_Context* ctx);

// Accessors. Reading converts the float entry to u32 by truncation toward
// zero, saturating at 0 and 4294967295 (NaN gives 0); writing stores the
// nearest float. Without a table, or for an index outside it, Get answers
// 0 and Set stores nothing.
[[nodiscard]] uint32_t SAL_USB_ZV_GP_GetDPValue(const SAL_Context* ctx, uint32_t unit, uint32_t proc,
                                  uint32_t param);
void SAL_USB_ZV_GP_SetDPValue(SAL_Context* ctx, uint32_t unit, uint32_t proc, uint32_t param,
                              uint32_t value);
// The pixel sequence, entry (0, 2, 4), compared exactly with 5.0, 6.0, 11.0.
[[nodiscard]] bool SAL_USB_ZV_GP_IsPixSeqOneValue(const SAL_Context* ctx);
[[nodiscard]] bool SAL_USB_ZV_GP_IsPixSeqTwoValues(const SAL_Context* ctx);
[[nodiscard]] bool SAL_USB_ZV_GP_IsPixSeqFourValues(const SAL_Context* ctx);
[[nodiscard]] uint32_t SAL_USB_ZV_GP_GetPixSeq(const SAL_Context* ctx);                   // entry (0, 2, 4)
[[nodiscard]] uint32_t SAL_USB_ZV_GP_GetChMux(const SAL_Context* ctx);                    // entry (1, 1, 1)
[[nodiscard]] uint32_t SAL_USB_ZV_GP_GetChannelTiming(const SAL_Context* ctx, uint32_t proc);  // (0, proc, 5)

// Products of the binning and decimation values (u32, wrapping).
// BinningHorizontal x DecimationHorizontal x DecimationVertical x BinningVertical.
[[nodiscard]] uint32_t SAL_USB_ZV_GP_GetSubsamplingProduct(const SAL_Context* ctx);
[[nodiscard]] uint32_t SAL_USB_ZV_GP_GetVerticalSubsampling(const SAL_Context* ctx);    // BinV x DecV
[[nodiscard]] uint32_t SAL_USB_ZV_GP_GetHorizontalSubsampling(const SAL_Context* ctx);  // BinH x DecH

// ---- bandwidth ----

// -1003 without the device-access SetReg or GetReg; sends the bandwidth to
// the microcontroller (command 0xFE, recorded by the device context on
// success), then re-applies ExposureTime.value through the SetExposureTime
// slot, whatever fills it. The first failure is logged and returned (a
// failed exposure leaves the new bandwidth in force). -1009 without a
// context.
[[nodiscard]] int32_t SAL_USB_ZV_SetBandwidth(SAL_Context* ctx, uint32_t bandwidth);

// ---- the GP handlers ----

inline constexpr uint32_t SAL_USB_ZV_GP_SLOT_COUNT = 25;

// Writes exactly the 25 slots below; the family's GPE fill overwrites all
// of them afterwards.
void SAL_USB_ZV_GP_Fill_Handlers(SAL_Context* ctx);

[[nodiscard]] int32_t SAL_USB_ZV_GP_SetPixelFormat(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_USB_ZV_GP_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_USB_ZV_GP_GetBinningHorizontal(SAL_Context* ctx, uint32_t* factor);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetBinningVertical(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_USB_ZV_GP_GetBinningVertical(SAL_Context* ctx, uint32_t* factor);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetDecimationVertical(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_USB_ZV_GP_GetDecimationVertical(SAL_Context* ctx, uint32_t* factor);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetBinningSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetReverseY(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetDPUnitSelector(SAL_Context* ctx, uint32_t unit);
[[nodiscard]] int32_t SAL_USB_ZV_GP_GetDPUnitSelector(SAL_Context* ctx, uint32_t* unit);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetDPProcSelector(SAL_Context* ctx, uint32_t proc);
[[nodiscard]] int32_t SAL_USB_ZV_GP_GetDPProcSelector(SAL_Context* ctx, uint32_t* proc);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetDPParamSelector(SAL_Context* ctx, uint32_t param);
[[nodiscard]] int32_t SAL_USB_ZV_GP_GetDPParamSelector(SAL_Context* ctx, uint32_t* param);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetDPParamValue(SAL_Context* ctx, float value);
[[nodiscard]] int32_t SAL_USB_ZV_GP_GetDPParamValue(SAL_Context* ctx, float* value);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_USB_ZV_GP_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetMultiSlopeMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_USB_ZV_GP_SetGain(SAL_Context* ctx, float gain);
[[nodiscard]] int32_t SAL_USB_ZV_GP_GetGain(SAL_Context* ctx, float* gain);
[[nodiscard]] int32_t SAL_USB_ZV_GP_Initialize(SAL_Context* ctx);
