// Where the mode records and the common family state sit in the context.
#include "legacy/comModeRecord.h"

#include "legacy/ztSettings.h"

// Both lookups add a fixed byte offset to the camera pointer, so what they return lies inside the
// context and lives only as long as it does.
static_assert(sizeof(ZtModeRecord) == kZtModeRowSize);
static_assert(kZtModeRecordCount == kZtModeTableRows);

ComContextState* comStateOf(_CAMERA* camera) {
  if (camera == nullptr) return nullptr;
  return reinterpret_cast<ComContextState*>(reinterpret_cast<uint8_t*>(camera) +
                                            ztctx::com_state_offset);
}

ZtModeRecord* comModeRecordOf(_CAMERA* camera, uint32_t index) {
  if (camera == nullptr || index >= kZtModeRecordCount) return nullptr;
  // The index is added after the cast, so it steps whole 640-byte records: index 2 lands 1280
  // bytes past the table's start.
  return reinterpret_cast<ZtModeRecord*>(reinterpret_cast<uint8_t*>(camera) +
                                         kZtModeTableOffset) +
         index;
}
