// Stand-ins for the AR1820HS camera's handlers of the image format (image
// area, pixel format, binning and decimation, test patterns, bit depth,
// mirroring), gain and look-up table, and of its lines, user outputs,
// timestamps, image headers and device information. They are not
// implemented until the image-format, gain, LUT, lines, timestamps and
// device-information handlers are written: each answers -1003 ("not
// implemented") and touches nothing. The camera's fill
// (SAL_AR1820HS_Own_Fill_Handlers) stores them in their slots, and
// Initialize calls the look-up table, line, trigger-pattern and binning
// ones, so an open with sensor initialisation on stops at the first of them
// meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Handlers taking one u32 value (setters and settable checks).
#define SAL_AR1820HS_STAND_IN_SETTERS(X)                                                    \
  X(SetDeviceFirmwareVersionSelector) X(SetWidth) X(IsWidth_Settable) X(SetHeight)          \
  X(IsHeight_Settable) X(SetOffsetX) X(IsOffsetX_Settable) X(SetOffsetY)                    \
  X(IsOffsetY_Settable) X(SetPixelFormat) X(SetBinningHorizontal) X(SetBinningVertical)     \
  X(SetDecimationHorizontal) X(SetDecimationVertical) X(SetBinningSelector)                 \
  X(SetDecimationSelector) X(SetBinningHorizontalPattern) X(SetBinningVerticalPattern)      \
  X(SetDecimationHorizontalPattern) X(SetDecimationVerticalPattern) X(SetTestPattern)       \
  X(SetTestPatternGeneratorSelector) X(SetSensorBitDepth) X(SetReverseX) X(SetReverseY)     \
  X(SetGainSelector) X(Set_LUT_Enable) X(Set_LUT_Index) X(Set_LUT_Value)                    \
  X(SetImageUserData) X(SetLineSelector) X(SetLineMode) X(IsLineMode_Settable)              \
  X(SetLineInverter) X(SetLineSource) X(SetUserOutputSelector) X(SetUserOutputValue)        \
  X(SetUserOutputValueAll) X(SetUserOutputValueAllMask) X(SetTimestampResetSource)          \
  X(SetTimestampResetMode) X(SetTimestampResetSourceInvert) X(SetHeaderBlackLevelOffset)    \
  X(SetUserHeaderAddr) X(SetUserHeaderDat)

// Getters of one u32 value.
#define SAL_AR1820HS_STAND_IN_GETTERS(X)                                                    \
  X(GetPixelFormat) X(GetBinningHorizontal) X(GetBinningVertical)                           \
  X(GetDecimationHorizontal) X(GetDecimationVertical) X(GetBinningHorizontalPattern)        \
  X(GetBinningVerticalPattern) X(GetDecimationHorizontalPattern)                            \
  X(GetDecimationVerticalPattern) X(GetLineMode) X(GetLineInverter) X(GetLineStatus)        \
  X(GetLineSource) X(GetLineFormat) X(GetLineStatusAll) X(GetUserOutputValue)               \
  X(GetUserOutputValueAll)

// Getters of a text into the caller's buffer.
#define SAL_AR1820HS_STAND_IN_TEXT_GETTERS(X) \
  X(GetDeviceFirmwareVersion) X(GetDeviceID) X(GetDeviceUserID) X(GetDeviceVersion)

// Commands: TimestampReset, and the defaults of every camera line that
// Initialize sets.
#define SAL_AR1820HS_STAND_IN_COMMANDS(X) X(TimestampReset) X(InitializeAllCameraLines)

#define SAL_AR1820HS_DECLARE_SETTER(name) \
  int32_t SAL_AR1820HS_##name##_StandIn(SAL_Context* ctx, uint32_t value);
#define SAL_AR1820HS_DECLARE_GETTER(name) \
  int32_t SAL_AR1820HS_##name##_StandIn(SAL_Context* ctx, uint32_t* value);
#define SAL_AR1820HS_DECLARE_TEXT_GETTER(name) \
  int32_t SAL_AR1820HS_##name##_StandIn(SAL_Context* ctx, char* buffer, size_t length);
#define SAL_AR1820HS_DECLARE_COMMAND(name) int32_t SAL_AR1820HS_##name##_StandIn(SAL_Context* ctx);

SAL_AR1820HS_STAND_IN_SETTERS(SAL_AR1820HS_DECLARE_SETTER)
SAL_AR1820HS_STAND_IN_GETTERS(SAL_AR1820HS_DECLARE_GETTER)
SAL_AR1820HS_STAND_IN_TEXT_GETTERS(SAL_AR1820HS_DECLARE_TEXT_GETTER)
SAL_AR1820HS_STAND_IN_COMMANDS(SAL_AR1820HS_DECLARE_COMMAND)

#undef SAL_AR1820HS_DECLARE_SETTER
#undef SAL_AR1820HS_DECLARE_GETTER
#undef SAL_AR1820HS_DECLARE_TEXT_GETTER
#undef SAL_AR1820HS_DECLARE_COMMAND

int32_t SAL_AR1820HS_SetGain_StandIn(SAL_Context* ctx, float value);
int32_t SAL_AR1820HS_SetDeviceUserID_StandIn(SAL_Context* ctx, const char* text, size_t length);
int32_t SAL_AR1820HS_GetTimestamp_StandIn(SAL_Context* ctx, uint64_t* value);
