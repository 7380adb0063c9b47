// The zf family's entries the library holds so far.
#include "legacy/zfEntrySet.h"

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/zfFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztBitmap.h"

// Gathers the zf handlers into one constant table, through which callers reach the family by entry
// instead of by function name. The table is filled on the first request and the same address is
// returned from then on. The mean computation defined here is itself one of the entries: it
// resolves the camera's current frame and leaves the arithmetic to the frame-level routine.
extern "C" int32_t zf_GetMeans(_CAMERA* camera, uint32_t x, uint32_t y, uint32_t width,
                               uint32_t height, float* means) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const ZTFRAMEBUFFER* frame = ztFrameBufferOf(ztAcquisitionStateOf(camera)->current_frame);
  // Checked before the rectangle, so without a frame the answer is this code whatever the
  // coordinates are.
  if (frame == nullptr) return KV_INVALID_BUFFER;
  return zf_ComputeMeans(frame, x, y, width, height, means);
}

namespace {

// The family's own entries; the common ones (marked so in
// legacy/ztCameraFtblWrites.def) come from the common set, and
// CalculateBlackLevel stays empty.
CameraFtbl MakeZfEntries() {
  // The empty braces null the entries not assigned below, so an unset one can be told from a
  // handler.
  CameraFtbl table{};
  table.PollStatus = zf_LoadTG;
  table.SaveCameraProfile = zf_SaveCameraProfile;
  table.ParseTGProfileText = zf_ParseTGProfileText;
  table.ParseProfile = zf_ParseProfile;
  table.ResetHardware = zf_ResetHardware;
  table.SetLED = zf_SetLED;
  table.PingTrigger = zf_PingTrigger;
  table.ResetCamera = zf_ResetCamera;
  table.SetExtention = zf_SetExtention;
  table.GetExtention = zf_GetExtention;
  table.GetExtentionDouble = zf_GetExtentionDouble;
  table.SetMode = zf_SetMode;
  table.SetModeEx = zf_SetModeEx;
  table.GetModeEx = zf_GetModeEx;
  table.IsReady = zf_IsReady;
  table.Process = zf_Process;
  table.GetInputImageFeatures = zf_GetInputImageFeatures;
  table.UpdateFrame = zf_UpdateFrame;
  table.UpdateBayerFrame = zf_UpdateBayerFrame;
  table.UpdateFrameShading = zf_UpdateFrameShading;
  table.ProcessFrame = zf_ProcessFrame;
  table.RetrieveBitmapDn = zf_RetrieveBitmapDn;
  // Works on the status block that the PollStatus entry read just before, so the status poll has
  // to come first.
  table.PollCooler = zf_PollCooler;
  table.SetCooling = zf_SetCooling;
  // Drops the fraction toward zero: a housing at 41.9 degrees is answered as 41.
  table.GetTemperature = zf_GetTemperature;
  table.GetTemperatureEx = zf_GetTemperatureEx;
  table.CalibrateTemperature = zf_CalibrateTemperature;
  table.CalibrateTemperature2P = zf_CalibrateTemperature2P;
  table.GetRawPixel = zf_GetRawPixel;
  table.GetRawPixelEx = zf_GetRawPixelEx;
  table.GetMeans = zf_GetMeans;
  table.GetTimestamp = zf_GetTimestamp;
  table.ParseProfileFFS = zf_ParseProfileFFS;
  table.WriteBadPixelsListText = zf_WriteBadPixelsListText;
  table.WorkerFrameHook = zf_WorkerFrameHook;
  table.GetFactoryInfo = zf_GetFactoryInfo;
  table.SetGPIO = zf_SetGPIO;
  table.GetGPIO = zf_GetGPIO;
  table.WorkerThread = zf_WorkerThread;
  table.CorrectBadPixels = zf_CorrectBadPixels;
  return table;
}

}  // namespace

const CameraFtbl* zfFamilyEntrySet() {
  // Initialised once even when threads race for the first call, and alive until the program ends,
  // so callers may keep the pointer.
  static const CameraFtbl entries = MakeZfEntries();
  return &entries;
}
