// The common fill: the third step of a model's table build. It writes the
// slots of the common handlers and the camera-register members after the
// table; the interface, family and sensor fills that follow may replace any
// of them.
#include "Layers/SAL/B/SAL_Common_DeviceInitToDefaults.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"

namespace {
// The value is exact in a float, and it becomes only the upper end of the bandwidth-based
// frame-rate limit below, not its starting value.
constexpr float kBandwidthLimitMax = 100000000.0f;
}  // namespace

// Only stores function pointers and one feature range: no handler is called and no camera register
// is touched, so it can run before the sensor is initialised. The last fill to write a slot wins,
// so moving this step after the interface, family or sensor fills would undo their replacements. A
// null context returns silently, as there is no code to report it with.
void SAL_Common_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The reference writes straight into the context. Slots not named below keep what an earlier
  // step put there.
  SAL_Handlers& h = ctx->handlers;

  // Firmware version, device id and timestamp.
  h.GetDeviceFirmwareVersion = SAL_Common_GetDeviceFirmwareVersion;
  h.GetDeviceID = SAL_Common_GetDeviceID;
  h.GetTimeStamp = SAL_Common_GetTimestamp;

  // Test pattern generator, image user data, shutter and acquisition modes.
  h.SetTestPatternGeneratorSelector = SAL_Common_SetTestPatternGeneratorSelector;
  h.SetImageUserData = SAL_Common_SetImageUserData;
  h.SetSensorShutterMode = SAL_Common_SetSensorShutterMode;
  h.SetAcquisitionMode = SAL_Common_SetAcquisitionMode;

  // Triggers.
  h.SetTriggerSelector = SAL_Common_SetTriggerSelector;
  h.SetTriggerMode = SAL_Common_SetTriggerMode;
  h.GetTriggerMode = SAL_Common_GetTriggerMode;
  h.TriggerSoftware = SAL_Common_TriggerSoftware;
  h.SetTriggerSource = SAL_Common_SetTriggerSource;
  h.GetTriggerSource = SAL_Common_GetTriggerSource;
  h.SetTriggerActivation = SAL_Common_SetTriggerActivation;
  h.GetTriggerActivation = SAL_Common_GetTriggerActivation;
  h.SetTriggerOverlap = SAL_Common_SetTriggerOverlap;
  h.GetTriggerOverlap = SAL_Common_GetTriggerOverlap;
  h.SetTriggerDelay = SAL_Common_SetTriggerDelay;
  h.GetTriggerDelay = SAL_Common_GetTriggerDelay;

  // Frame rate and acquisition counters.
  h.SetAcquisitionFrameRate = SAL_Common_SetAcquisitionFrameRate;
  h.GetAcquisitionFrameRate = SAL_Common_GetAcquisitionFrameRate;
  h.SetAcquisitionBurstFrameCount = SAL_Common_SetAcquisitionBurstFrameCount;
  h.SetAcquisitionTimingMode = SAL_Common_SetAcquisitionTimingMode;
  h.SetAcquisitionFrameCount = SAL_Common_SetAcquisitionFrameCount;
  h.GetAcquisitionStatus = SAL_Common_GetAcquisitionStatus;
  h.SetAcquisitionStatusSelector = SAL_Common_SetAcquisitionStatusSelector;

  // Digital lines.
  h.SetLineSelector = SAL_Common_SetLineSelector;
  h.SetLineMode = SAL_Common_SetLineMode;
  // Handlers such as SetPixelFormat and SetWidth reach their settable check through its slot, so a
  // later fill that replaces just a check changes what the common setter accepts.
  h.IsLineMode_Settable = SAL_Common_IsLineMode_Settable;
  h.GetLineMode = SAL_Common_GetLineMode;
  h.SetLineInverter = SAL_Common_SetLineInverter;
  h.GetLineInverter = SAL_Common_GetLineInverter;
  h.GetLineStatus = SAL_Common_GetLineStatus;
  h.SetLineSource = SAL_Common_SetLineSource;
  h.GetLineSource = SAL_Common_GetLineSource;
  h.GetLineFormat = SAL_Common_GetLineFormat;
  h.GetLineStatusAll = SAL_Common_GetLineStatusAll;
  h.SetLineDebounceTimeRisingEdge = SAL_Common_SetLineDebounceTimeRisingEdge;
  h.IsLineDebounceTimeRisingEdge_Settable = SAL_Common_IsLineDebounceTimeRisingEdge_Settable;
  h.GetLineDebounceTimeRisingEdge = SAL_Common_GetLineDebounceTimeRisingEdge;
  h.SetLineDebounceTimeFallingEdge = SAL_Common_SetLineDebounceTimeFallingEdge;
  h.IsLineDebounceTimeFallingEdge_Settable = SAL_Common_IsLineDebounceTimeFallingEdge_Settable;
  h.GetLineDebounceTimeFallingEdge = SAL_Common_GetLineDebounceTimeFallingEdge;

  // User outputs.
  h.SetUserOutputSelector = SAL_Common_SetUserOutputSelector;
  h.SetUserOutputValue = SAL_Common_SetUserOutputValue;
  h.GetUserOutputValue = SAL_Common_GetUserOutputValue;
  h.SetUserOutputValueAll = SAL_Common_SetUserOutputValueAll;
  h.GetUserOutputValueAll = SAL_Common_GetUserOutputValueAll;
  h.SetUserOutputValueAllMask = SAL_Common_SetUserOutputValueAllMask;

  // Timestamp reset.
  h.SetTimestampResetSource = SAL_Common_SetTimestampResetSource;
  h.SetTimestampResetMode = SAL_Common_SetTimestampResetMode;
  h.TimestampReset = SAL_Common_TimestampReset;
  h.SetTimestampResetSourceInvert = SAL_Common_SetTimestampResetSourceInvert;

  // Look-up table.
  h.SetLUTEnable = SAL_Common_Set_LUT_Enable;
  h.SetLUTIndex = SAL_Common_Set_LUT_Index;
  h.SetLUTValue = SAL_Common_Set_LUT_Value;

  // Internal features and operations.
  h.SetAcquisitionFrameRateLimitBandwidthBased = SAL_Common_SetAcquisitionFrameRateBandwidthBased;
  h.SetHeaderBlackLevelOffset = SAL_Common_SetHeaderBlackLevelOffset;
  // This handler calls the FillSalHandlers and Initialize slots, and neither is set here. Because
  // the rebuild may run this fill again on a context in use, each assignment has to give the same
  // result when repeated.
  h.DeviceInitToDefaults = SAL_Common_DeviceInitToDefaults;
  h.SetUserHeaderAddr = SAL_Common_SetUserHeaderAddr;
  h.SetUserHeaderDat = SAL_Common_SetUserHeaderDat;
  h.SetColumnCorrection_ColumnCoef = SAL_Common_ColCor_SetColCoef;
  h.SetColumnCorrection_Config = SAL_Common_ColCor_Cfg;
  h.SetRowCorrection_RowCoef = SAL_Common_RowCor_SetRowCoef;
  h.SetRowCorrection_Config = SAL_Common_RowCor_Cfg;

  // ---- image format: pixel format, width and horizontal offset ----
  h.SetWidth = SAL_Common_SetWidth;
  // The height and vertical-offset setters are not among the slots of this group, yet
  // SAL_Common_ForceValidROI calls SetHeight and SetOffsetY after a correction. Another fill has
  // to provide them for a corrected region to reach the sensor.
  h.IsWidth_Settable = SAL_Common_IsWidth_Settable;
  h.SetPixelFormat = SAL_Common_SetPixelFormat;
  h.IsPixelFormat_Settable = SAL_Common_IsPixelFormat_Settable;
  h.SetOffsetX = SAL_Common_SetOffsetX;
  h.IsOffsetX_Settable = SAL_Common_IsOffsetX_Settable;
  // ---- end of image format ----

  // ---- test pattern and acquisition control ----
  h.SetTestPattern = SAL_Common_SetTestPattern;
  h.AcquisitionStart = SAL_Common_AcquisitionStart;
  h.AcquisitionStop = SAL_Common_AcquisitionStop;
  h.AcquisitionAbort = SAL_Common_AcquisitionAbort;
  // ---- end of test pattern and acquisition control ----

  ctx->WriteReg = SAL_Common_WriteReg;
  // The two register accessors are members of the context itself, not of its handler table, so
  // code that copies or compares only the handlers does not cover them.
  ctx->ReadReg = SAL_Common_ReadReg;

  // Running the build again puts the value back to 0, so a limit set earlier does not survive a
  // rebuild. Members of the range that are not assigned here keep what was there before.
  SAL_FeatureRangeF32& limit = ctx->definition.AcquisitionFrameRateLimitBandwidthBased;
  limit.value = 0.0f;
  limit.min = 0.0f;
  limit.max = kBandwidthLimitMax;
}
