// The zt family's entries the library holds so far: its profile chain, its
// sequence builder and its bad-pixel list text.
#include "legacy/ztFamilyEntrySet.h"

#include "legacy/BadPixels.h"
#include "legacy/ztFamily.h"

namespace {

CameraFtbl MakeZtEntries() {
  CameraFtbl table{};
  table.ParseProfile = zt_ParseProfile;
  table.ParseTGProfileText = zt_ParseTGProfileText;
  table.ParseProfileKeys = zt_ParseProfileKeys;
  table.SetMode = zt_SetMode;
  table.WriteBadPixelsListText = zt_WriteBadPixelsListText;
  return table;
}

}  // namespace

const CameraFtbl* ztFamilyEntrySet() {
  static const CameraFtbl entries = MakeZtEntries();
  return &entries;
}
