/*
 * Builds two constant tables of handler pointers, one with the za family's handlers and one with
 * just the frame updates that zy replaces. Each accessor fills its table on the first call and
 * returns the same address from then on.
 */
#include "legacy/zaEntrySet.h"

#include "legacy/BadPixels.h"
#include "legacy/comFrames.h"
#include "legacy/zaFamily.h"

namespace {

// The family's own entries; the common ones (marked so in
// legacy/ztCameraFtblWrites.def) come from the common set.
CameraFtbl MakeZaEntries() {
  // The empty braces null the handler slots, so one not assigned below reads as empty instead of
  // holding garbage.
  CameraFtbl table{};
  table.ParseProfile = za_ParseProfile;
  table.SetLED = za_SetLED;
  table.SetTS_RST = za_SetTS_RST;
  table.PingTrigger = za_PingTrigger;
  table.ResetCamera = za_ResetCamera;
  table.CalculateBlackLevel = za_CalculateBlackLevel;
  table.SetExtention = za_SetExtention;
  table.GetExtention = za_GetExtention;
  table.GetExtentionDouble = za_GetExtentionDouble;
  table.SetMode = za_SetMode;
  table.SetExposure = za_SetExposure;
  table.SetModeEx = za_SetModeEx;
  table.IsSetModeComplete = za_IsSetModeComplete;
  table.IsReady = za_IsReady;
  table.Process = za_Process;
  table.GetInputImageFeatures = za_GetInputImageFeatures;
  table.UpdateFrame = za_UpdateFrame;
  table.UpdateBayerFrame = za_UpdateBayerFrame;
  table.ProcessFrame = za_ProcessFrame;
  table.GetTemperatureEx = za_GetTemperatureEx;
  table.ReadBadPixelsListText = za_ReadBadPixelsListText;
  table.WriteBadPixelsListText = za_WriteBadPixelsListText;
  table.GetTimestamp = za_GetTimestamp;
  table.WorkerFrameHook = za_WorkerFrameHook;
  table.GetFactoryInfo = za_GetFactoryInfo;
  table.UpdateFrameShading = za_UpdateFrameShading;
  table.ReadReg = za_ReadReg;
  table.ReadRegEx = za_ReadRegEx;
  table.WriteRegEx = za_WriteRegEx;
  table.SetGPIO = za_SetGPIO;
  table.GetGPIO = za_GetGPIO;
  table.SetAcquisitionBufferSize = za_SetAcquisitionBufferSize;
  // This handler and the next take and return void*, the shape of a thread start routine, so they
  // give no int32_t status.
  table.WorkerThread = za_WorkerThread;
  table.BusSpeedThread = za_BusSpeedThread;
  table.CorrectBadPixels = za_CorrectBadPixels;
  table.SaveBadPixelsList = za_SaveBadPixelsList;
  return table;
}

// Sets two slots and leaves the others null, so this table cannot drive a camera alone; Process,
// for one, is empty here.
CameraFtbl MakeZyEntries() {
  CameraFtbl table{};
  table.UpdateFrame = zy_UpdateFrame;
  table.UpdateBayerFrame = zy_UpdateBayerFrame;
  return table;
}

}  // namespace

// The local static is initialized once, even with concurrent first calls, and the caller must not
// free it.
const CameraFtbl* zaFamilyEntrySet() {
  static const CameraFtbl entries = MakeZaEntries();
  return &entries;
}

const CameraFtbl* zyFamilyEntrySet() {
  static const CameraFtbl entries = MakeZyEntries();
  return &entries;
}
