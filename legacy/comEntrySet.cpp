// The common functions the family initialisers install (the entries marked
// common in legacy/ztCameraFtblWrites.def).
#include "legacy/comEntrySet.h"

#include "legacy/BadPixels.h"
#include "legacy/comFrames.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"

namespace {

// Fills a value-initialised table with the shared functions, so that an entry not assigned here is
// empty rather than garbage; comEntrySet keeps the one result and hands out its address.
CameraFtbl MakeCommonEntries() {
  CameraFtbl table{};
  table.ParseProfileKeys = com_ParseModeTable;
  table.ParseTGProfileText = com_ParseTGProfileText;
  table.IsSetModeComplete = com_IsSetModeComplete;
  table.GetModeDescriptor = com_GetModeDescriptor;
  table.GetModeDescriptorEx = com_GetModeDescriptorEx;
  table.GetCurrentModeDescriptorEx = com_GetCurrentModeDescriptorEx;
  table.GetModeSkipping = com_GetModeSkipping;
  table.GetGainInfo = com_GetGainInfo;
  table.GetFieldInfo = com_GetFieldInfo;
  table.IsFrameComplete = com_IsFrameComplete;
  table.RetrieveFrame = com_RetrieveFrame;
  table.RetrieveFrameEx = com_RetrieveFrameEx;
  table.RetrieveFrameBayerEx = com_RetrieveFrameBayerEx;
  table.RetrieveFramePlaneEx = com_RetrieveFramePlaneEx;
  table.RetrieveBitmapAdv = com_RetrieveBitmapAdv;
  // Works from the handle's EEPROM size alone: a capacity of 100 answers 98, while 2 or less, or a
  // handle without a device, answers 0.
  table.GetMaxBPLSize = za_GetMaxBPLSize;
  return table;
}

}  // namespace

const CameraFtbl* comEntrySet() {
  // Built on the first call, with concurrent first callers waiting for it; callers share this one
  // read-only table and must not free it.
  static const CameraFtbl entries = MakeCommonEntries();
  return &entries;
}
