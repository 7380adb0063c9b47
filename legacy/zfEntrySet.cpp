// The zf family's entries the library holds so far.
#include "legacy/zfEntrySet.h"

#include "legacy/zfModeQueue.h"

namespace {

CameraFtbl MakeZfEntries() {
  CameraFtbl table{};
  table.PollStatus = zf_LoadTG;
  table.ParseTGProfileText = zf_ParseTGProfileText;
  table.PingTrigger = zf_PingTrigger;
  table.SetMode = zf_SetMode;
  table.SetModeEx = zf_SetModeEx;
  table.GetModeEx = zf_GetModeEx;
  table.IsReady = zf_IsReady;
  table.SetGPIO = zf_SetGPIO;
  table.GetGPIO = zf_GetGPIO;
  return table;
}

}  // namespace

const CameraFtbl* zfFamilyEntrySet() {
  static const CameraFtbl entries = MakeZfEntries();
  return &entries;
}
