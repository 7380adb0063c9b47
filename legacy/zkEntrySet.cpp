/*
 * Builds the zk family's table of entry points once and hands out a shared read-only pointer to
 * it, so that callers reach the profile, extension and other zk_ functions through slots.
 */
#include "legacy/zkEntrySet.h"

#include "legacy/BadPixels.h"
#include "legacy/zkFamily.h"

namespace {

CameraFtbl MakeZkEntries() {
  // Value-initialized, so a slot not assigned below is null. ExtentionHook1 to 3, which
  // zk_SetExtention calls for the debounce ids 1048 to 1051, are among those not set here.
  CameraFtbl table{};
  table.SaveCameraProfile = zk_SaveCameraProfile;
  table.ParseProfile = ParseProfileNFFS;
  table.ParseProfileNFFS = zk_ParseProfileNFFS;
  table.SetLED = zk_SetLED;
  table.PingTrigger = zk_PingTrigger;
  table.SetSWTriggerValue = zk_SetSWTriggerValue;
  table.ResetCamera = zk_ResetCamera;
  table.SetExtention = zk_SetExtention;
  table.GetExtention = zk_GetExtention;
  // The double pair covers far fewer ids than the integer pair: set takes 1090 to 1093, get also
  // 1096 and 1097, and other ids answer KV_INVALID_ARG.
  table.SetExtentionDouble = zk_SetExtentionDouble;
  table.GetExtentionDouble = zk_GetExtentionDouble;
  table.SetMode = zk_SetMode;
  table.SetExposure = zk_SetExposure;
  table.SetOffsetX = zk_SetOffsetX;
  table.SetOffsetY = zk_SetOffsetY;
  table.SetWidth = zk_SetWidth;
  table.SetHeight = zk_SetHeight;
  table.SetGainAsync = zk_SetGain;
  table.SetModeEx = zk_SetModeEx;
  table.IsSetModeComplete = zk_IsSetModeComplete;
  table.GetTemperatureEx = zk_GetTemperatureEx;
  table.GetImageSensorTemperatureRaw = zk_GetImageSensorTemperatureRaw;
  table.WorkerFrameHook = zk_WorkerFrameHook;
  table.GetFactoryInfo = zk_GetFactoryInfo;
  table.ReadRegEx = zk_ReadRegEx;
  table.WriteRegEx = zk_WriteRegEx;
  table.SetLUTpoint = zk_SetLUTpoint;
  table.SetLUTenable = zk_SetLUTenable;
  table.GetDeviceUserID = zk_GetDeviceUserID;
  table.SetDeviceUserID = zk_SetDeviceUserID;
  table.FramesCounters = zk_FramesCounters;
  table.CalculateBlackLevel = zk_CalculateBlackLevel;
  table.Process = zk_Process;
  table.GetInputImageFeatures = zk_GetInputImageFeatures;
  table.UpdateFrame = zk_UpdateFrame;
  table.UpdateBayerFrame = zk_UpdateBayerFrame;
  table.UpdateFrameShading = zk_UpdateFrameShading;
  table.GetTimestamp = zk_GetTimestamp;
  table.SetAcquisitionBufferSize = zk_SetAcquisitionBufferSize;
  table.WorkerThread = zk_WorkerThread;
  table.BusSpeedThread = zk_BusSpeedThread;
  table.CorrectBadPixels = zk_CorrectBadPixels;
  return table;
}

}  // namespace

const CameraFtbl* zkFamilyEntrySet() {
  // Initialized on the first call, once even with concurrent callers; the static keeps ownership,
  // so the pointer must not be freed.
  static const CameraFtbl entries = MakeZkEntries();
  return &entries;
}
