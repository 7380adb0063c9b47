/*
 * Fills one table with the ze family's handlers on first request and gives every caller a pointer
 * to that same read-only table.
 */
#include "legacy/zeEntrySet.h"

#include "legacy/zeFamily.h"

namespace {

CameraFtbl MakeZeEntries() {
  // The empty braces matter: a slot not assigned below gets its initial value, not an
  // indeterminate one.
  CameraFtbl table{};
  table.WorkerThread = ze_WorkerThread;
  table.ParseProfileFFS = ze_ParseProfileFFS;
  table.UpdateFrame = ze_UpdateFrame;
  table.RetrieveBitmapAdv = ze_RetrieveBitmapAdv;
  table.SaveCameraProfile = ze_SaveCameraProfile;
  table.GetExtentionDouble = ze_GetExtentionDouble;
  table.SetExtentionDouble = ze_SetExtentionDouble;
  table.ParseProfile = ze_ParseProfile;
  table.PollTG = ze_PollTG;
  table.GetTemperatureEx = ze_GetTemperatureEx;
  table.SetExtention = ze_SetExtention;
  table.GetExtention = ze_GetExtention;
  table.ParseProfileNFFS = ze_ParseProfileNFFS;
  table.GetTimestamp = ze_GetTimestamp;
  table.PollCooler = ze_PollCooler;
  table.CalculateBlackLevel = ze_CalculateBlackLevel;
  table.GetInputImageFeatures = ze_GetInputImageFeatures;
  table.Process = ze_Process;
  table.WriteRegEx = ze_WriteRegEx;
  table.ReadRegEx = ze_ReadRegEx;
  return table;
}

}  // namespace

const CameraFtbl* zeFamilyEntrySet() {
  // Built once, on the first call, even when threads race to it; the table has static storage, so
  // callers must not free the pointer.
  static const CameraFtbl entries = MakeZeEntries();
  return &entries;
}
