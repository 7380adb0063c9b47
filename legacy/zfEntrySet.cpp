// The zf family's entries the library holds so far.
#include "legacy/zfEntrySet.h"

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/zfModeQueue.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztBitmap.h"

extern "C" int32_t zf_GetMeans(_CAMERA* camera, uint32_t x, uint32_t y, uint32_t width,
                               uint32_t height, float* means) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const ZTFRAMEBUFFER* frame = ztFrameBufferOf(ztAcquisitionStateOf(camera)->current_frame);
  if (frame == nullptr) return KV_INVALID_BUFFER;
  return zf_ComputeMeans(frame, x, y, width, height, means);
}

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
  table.GetMeans = zf_GetMeans;
  return table;
}

}  // namespace

const CameraFtbl* zfFamilyEntrySet() {
  static const CameraFtbl entries = MakeZfEntries();
  return &entries;
}
