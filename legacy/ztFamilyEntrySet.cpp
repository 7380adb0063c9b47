// The zt family's entries: the profile chain and sequence builder, the
// status poll, the settings handlers, the frame, pixel and bitmap handlers,
// the acquisition worker, the bad-pixel correction, list text and saving.
#include "legacy/ztFamilyEntrySet.h"

#include "legacy/BadPixels.h"
#include "legacy/ztFamily.h"
#include "legacy/ztProfile.h"

namespace {

// Value-initialising the table first means a slot with no assignment below holds an empty value,
// not an indeterminate one.
CameraFtbl MakeZtEntries() {
  CameraFtbl table{};
  table.PollStatus = zt_PollStatus;
  table.SaveCameraProfile = zt_SaveCameraProfile;
  table.ParseProfileKeys = zt_ParseProfileKeys;
  table.ParseTGProfileText = zt_ParseTGProfileText;
  table.ParseProfile = zt_ParseProfile;
  table.ResetHardware = zt_ResetHardware;
  table.SetGain = zt_SetGain;
  table.GetGainInfo = zt_GetGainInfo;
  table.SetLED = zt_SetLED;
  table.PingTrigger = zt_PingTrigger;
  table.ResetCamera = zt_ResetCamera;
  table.CalculateBlackLevel = zt_CalculateBlackLevel;
  table.SetExtention = zt_SetExtention;
  table.GetExtention = zt_GetExtention;
  table.GetModeDescriptor = zt_GetModeDescriptor;
  table.ApplyDefaultGain = zt_ApplyDefaultGain;
  table.SetMode = zt_SetMode;
  // This slot and the Bayer and shading ones share one routine and differ only in how a field's
  // lines are woven into the frame.
  table.UpdateFrame = UpdateFrameBuffer;
  table.UpdateBayerFrame = UpdateBayerFrameBuffer;
  table.ProcessFrame = zt_ProcessFrame;
  table.RetrieveBitmapAdv = zt_RetrieveBitmapAdv;
  // With 2 fields per frame, field number 5 gives 5 % 2 + 1 = 2, so the frame counts as complete;
  // field 4 gives 1 and does not.
  table.IsFrameComplete = zt_IsFrameComplete;
  table.RetrieveFrame = zt_RetrieveFrame;
  // Calls back through the context's RetrieveFrame slot, so replacing that entry changes this one
  // too; the Bayer variant fills the request directly.
  table.RetrieveFrameEx = zt_RetrieveFrameEx;
  table.RetrieveFrameBayerEx = zt_RetrieveFrameBayerEx;
  table.RetrieveFramePlaneEx = zt_RetrieveFramePlaneEx;
  table.GetRawPixel = zt_GetRawPixel;
  table.GetRawPixelEx = zt_GetRawPixelEx;
  table.GetMeans = zt_GetMeans;
  // Takes ztParseProfile, a different function from the zt_ParseProfile in the ParseProfile slot.
  table.ParseProfileFFS = ztParseProfile;
  table.GetFieldInfo = zt_GetFieldInfo;
  table.WriteBadPixelsListText = zt_WriteBadPixelsListText;
  table.UpdateFrameShading = UpdateFrameBufferShading;
  table.WorkerThread = zt_WorkerThread;
  table.CorrectBadPixels = zt_CorrectBadPixels;
  table.SaveBadPixelsList = zt_SaveBadPixelsList;
  return table;
}

}  // namespace

const CameraFtbl* ztFamilyEntrySet() {
  // Built once, on the first call; every caller gets the same read-only table, valid until program
  // exit.
  static const CameraFtbl entries = MakeZtEntries();
  return &entries;
}
