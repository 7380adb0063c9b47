// The landed places of the family context table: each answers the field that
// keeps the value.
#include "legacy/ztFamilyContext.h"

#include <type_traits>

#include "legacy/ztAcquisition.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"

// The blocks of the table are the blocks the library places, each within
// its room.
static_assert(kZtAcquisitionStateOffset == ztctx::acquisition_state_offset);
static_assert(sizeof(ZtAcquisitionState) <= ztctx::acquisition_state_size);
static_assert(kZtSettingsStateOffset == ztctx::settings_state_offset);
static_assert(sizeof(ZtSettingsState) <= ztctx::settings_state_size);
static_assert(kZtProfileStateOffset == ztctx::profile_state_offset);
static_assert(sizeof(ZtProfileState) <= ztctx::profile_state_size);
static_assert(offsetof(_CAMERA, v3api_state) == ztctx::v3_state_offset);
static_assert(sizeof(_CAMERA::v3api_state) == ztctx::v3_state_size);
static_assert(kZtCameraIdentityOffset == ztctx::camera_identity_offset);
static_assert(sizeof(ZtCameraIdentity) == ztctx::camera_identity_size);
static_assert(kZtModeTableOffset == ztctx::mode_rows_offset);
static_assert(size_t{kZtModeTableRows} * kZtModeRowSize == ztctx::mode_rows_size);

namespace ztctx {

// A landed place has the type and the width of the field that keeps it.
#define ZT_CTX_LANDED(name, offset, type, count, families, target)                      \
  type* name(_CAMERA* camera) {                                                         \
    using Kept = std::remove_pointer_t<decltype(target)>;                               \
    static_assert(sizeof(Kept) == sizeof(type) * (count), #name ": width differs");     \
    static_assert(std::is_same_v<std::remove_all_extents_t<Kept>, type>,                \
                  #name ": type differs");                                              \
    if (camera == nullptr) return nullptr;                                              \
    return reinterpret_cast<type*>(target);                                             \
  }
#include "legacy/ztFamilyContext.def"

}  // namespace ztctx
