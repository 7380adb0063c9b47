// The zt family's entries the library holds so far: its profile chain and
// its sequence builder.
#include "legacy/ztFamilyEntrySet.h"

#include "legacy/ztFamily.h"

namespace {

CameraFtbl MakeZtEntries() {
  CameraFtbl table{};
  table.ParseProfile = zt_ParseProfile;
  table.ParseTGProfileText = zt_ParseTGProfileText;
  table.ParseProfileKeys = zt_ParseProfileKeys;
  table.SetMode = zt_SetMode;
  return table;
}

}  // namespace

const CameraFtbl* ztFamilyEntrySet() {
  static const CameraFtbl entries = MakeZtEntries();
  return &entries;
}
