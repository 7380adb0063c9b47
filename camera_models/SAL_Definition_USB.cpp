// The USB cameras' definition fills, expanded from the generated rows of
// camera_models/usb_camera_definitions.csv.
#include "camera_models/SAL_Definition_USB.h"

#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_ModelDefinitions.h"

namespace {

// The option lists, one constant array per enumeration per definition.
#define USB_DEF_BEGIN(n)
#define USB_DEF_END(n)
#define USB_DEF_TEXT(n, member, text)
#define USB_DEF_PLACEHOLDER(n, member)
#define USB_DEF_FLAG(n, member)
#define USB_DEF_RANGE_U32(n, member, value, min, max, inc)
#define USB_DEF_RANGE_U64(n, member, value, min, max, inc)
#define USB_DEF_RANGE_F32(n, member, value, min, max)
#define USB_DEF_ENUM(n, member, value, ...) \
  constexpr uint32_t kCodes_##n##_##member[] = {__VA_ARGS__};
#include "camera_models/sal_usb_camera_definition_rows.gen.h"
#undef USB_DEF_BEGIN
#undef USB_DEF_END
#undef USB_DEF_TEXT
#undef USB_DEF_PLACEHOLDER
#undef USB_DEF_FLAG
#undef USB_DEF_RANGE_U32
#undef USB_DEF_RANGE_U64
#undef USB_DEF_RANGE_F32
#undef USB_DEF_ENUM

// The rows of each definition, counted against the members the generator
// counted for it.
#define USB_DEF_BEGIN(n) constexpr uint32_t kRows_##n = 0
#define USB_DEF_END(n) ;
#define USB_DEF_ROW(...) +1
#define USB_DEF_TEXT USB_DEF_ROW
#define USB_DEF_PLACEHOLDER USB_DEF_ROW
#define USB_DEF_FLAG USB_DEF_ROW
#define USB_DEF_RANGE_U32 USB_DEF_ROW
#define USB_DEF_RANGE_U64 USB_DEF_ROW
#define USB_DEF_RANGE_F32 USB_DEF_ROW
#define USB_DEF_ENUM USB_DEF_ROW
#include "camera_models/sal_usb_camera_definition_rows.gen.h"
#undef USB_DEF_BEGIN
#undef USB_DEF_END
#undef USB_DEF_TEXT
#undef USB_DEF_PLACEHOLDER
#undef USB_DEF_FLAG
#undef USB_DEF_RANGE_U32
#undef USB_DEF_RANGE_U64
#undef USB_DEF_RANGE_F32
#undef USB_DEF_ENUM
#undef USB_DEF_ROW
#define USB_DEF_CHECK_ROWS(n, column, members) \
  static_assert(kRows_##n == (members), "definition " #n ": rows out of step with the table");
KV_USB_DEFINITIONS(USB_DEF_CHECK_ROWS)
#undef USB_DEF_CHECK_ROWS

// These models are reached through the USB route fills only: no model
// definition kept with the other camera lines serves them and no row of the
// camera device definition table names them.
#define USB_DEF_CHECK_ELSEWHERE(model_id, n, column)     \
  static_assert(SAL_DefinitionIdForModel(model_id) == 0, \
                "model " #model_id " also has a model definition record");
KV_USB_DEFINITION_ROUTES(USB_DEF_CHECK_ELSEWHERE)
#undef USB_DEF_CHECK_ELSEWHERE

[[nodiscard]] constexpr bool HasDeviceTableRow(uint32_t model_id) {
  bool found = false;
#define USB_DEF_TABLE_ROW(model, sensor, lines, iface, tal, controller, select, lens, flash) \
  found = found || (model) == model_id;
  KV_CAMERA_DEVICE_ROWS(USB_DEF_TABLE_ROW)
#undef USB_DEF_TABLE_ROW
  return found;
}
#define USB_DEF_CHECK_NO_ROW(model_id, n, column) \
  static_assert(!HasDeviceTableRow(model_id), "model " #model_id " has a device table row");
KV_USB_DEFINITION_ROUTES(USB_DEF_CHECK_NO_ROW)
#undef USB_DEF_CHECK_NO_ROW

}  // namespace

// The fills: a straight sequence of stores each.
#define USB_DEF_BEGIN(n)                                \
  void SAL_FillCameraDefinition_##n(SAL_Context* ctx) { \
    if (ctx == nullptr) return;                         \
    SAL_CameraDefinition& d = ctx->definition;
#define USB_DEF_END(n) }
#define USB_DEF_TEXT(n, member, text) SAL_DefineText(d.member, text);
#define USB_DEF_PLACEHOLDER(n, member) SAL_DefinePlaceholder(d.member);
#define USB_DEF_FLAG(n, member) SAL_DefineAvailable(d.member);
#define USB_DEF_RANGE_U32(n, member, value, min, max, inc) \
  SAL_DefineRange(d.member, uint32_t{value}, uint32_t{min}, uint32_t{max}, uint32_t{inc});
#define USB_DEF_RANGE_U64(n, member, value, min, max, inc) \
  SAL_DefineRange(d.member, uint64_t{value}, uint64_t{min}, uint64_t{max}, uint64_t{inc});
#define USB_DEF_RANGE_F32(n, member, value, min, max) SAL_DefineRange(d.member, value, min, max);
#define USB_DEF_ENUM(n, member, value, ...) SAL_DefineEnum(d.member, value, kCodes_##n##_##member);
#include "camera_models/sal_usb_camera_definition_rows.gen.h"
#undef USB_DEF_BEGIN
#undef USB_DEF_END
#undef USB_DEF_TEXT
#undef USB_DEF_PLACEHOLDER
#undef USB_DEF_FLAG
#undef USB_DEF_RANGE_U32
#undef USB_DEF_RANGE_U64
#undef USB_DEF_RANGE_F32
#undef USB_DEF_ENUM
