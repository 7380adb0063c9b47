#include "legacy/zaEntrySet.h"

#include "legacy/comFrames.h"

namespace {

CameraFtbl MakeZaEntries() {
  CameraFtbl table{};
  table.ProcessFrame = za_ProcessFrame;
  return table;
}

}  // namespace

const CameraFtbl* zaFamilyEntrySet() {
  static const CameraFtbl entries = MakeZaEntries();
  return &entries;
}
