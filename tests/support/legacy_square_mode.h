// One unbinned square mode for tests that choose bad-pixel neighbours: the
// choice queries the current mode, so the context gets the library's mode
// queries and mode record 0 of side x side pixels as the only mode.
#pragma once

#include <cstdint>

#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zfModeQueue.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSettings.h"

namespace kvtest {

inline void InstallSquareMode(_CAMERA* camera, int32_t side) {
  CameraFtbl& table = camera->camera_ftbl;
  table.GetModeEx = zf_GetModeEx;
  table.GetModeDescriptor = com_GetModeDescriptor;
  table.GetModeSkipping = com_GetModeSkipping;
  *ztctx::mode_count(camera) = 1;
  for (uint32_t m = 0; m < 2; ++m) *comModeRecordOf(camera, m) = ZtModeRecord{};
  ztSettingsStateOf(camera)->mode = 0;
  ZtModeRecord& mode = *comModeRecordOf(camera, 0);
  mode.dwBinX = 1;
  mode.dwBinY = 1;
  mode.Htotal = side;
  mode.total_lines = side;
}

}  // namespace kvtest
