// Hardware initialisation of an opened legacy camera: identifies its product,
// picks its family by model code from the model table, lets the family fill
// the camera function table, loads and parses the timing profile (a file in
// the install directory or its embedded copy) and starts the camera status
// thread when the family polls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/w5api.h"
#include "legacy/ztFamilyContext.h"

// Room for the model name copied from the product record (text + zero).
constexpr size_t kZtModelNameSize = 4096;

// The identity that initialisation copies into the context.
struct ZtCameraIdentity {
  uint32_t model_code;     // four characters, as read from the camera
  uint32_t cooled;         // from the product record
  uint32_t color_mosaic;   // from the product record
  uint32_t model_id;       // from the product record
  uint32_t debug_copy;     // "ife": savers also write a copy to /tmp
  uint32_t variant_serial; // set by com_IsVariantSerial
  uint8_t reserved[8];
  char model_name[kZtModelNameSize];  // always terminated
};
// Where the identity sits in the context: bytes that no family uses (the
// family context table, legacy/ztFamilyContext.def).
constexpr size_t kZtCameraIdentityOffset = ztctx::camera_identity_offset;
static_assert(sizeof(ZtCameraIdentity) == ztctx::camera_identity_size);
ZtCameraIdentity* ztCameraIdentityOf(_CAMERA* camera);

// How a row picks its profile beyond the model code.
enum ZtModelChoice : uint8_t {
  kZtModelChoiceNone,
  kZtModelChoiceVariantSerial,  // zl: variant serial codes take the "X" file
  kZtModelChoiceSensorVariant,  // za: by the transport's sensor-variant word
};

// Resource ids fixed by the choosing rows.
constexpr uint32_t kZtVariantSerialResource = 132;
constexpr uint32_t kZtSensorVariant7Resource = 128;
constexpr uint32_t kZtSensorVariant5Resource = 103;
constexpr uint32_t kZtSensorVariant3Resource = 101;

typedef int32_t (*ZtFamilyInitFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera) __attribute__((warn_unused_result));

struct ZtModelRow {
  uint32_t codes[3];  // 0: unused place
  const char* profile_file;
  uint32_t resource_id;
  ZtFamilyInitFn initialiser;
  uint32_t family;
  ZtModelChoice choice;
};

struct ZtModelTable {
  const ZtModelRow* rows;
  size_t count;
};

// The built-in table (legacy/ztModelTable.def).
const ZtModelTable* ztBuiltInModelTable();
// Replaces the table (null restores the built-in one) and answers the
// previous; for tests and tools.
const ZtModelTable* ztSetModelTable(const ZtModelTable* table);

// True when the table is empty or has the complete table's form: 29 rows
// for 34 codes with the per-family row and code counts.
[[nodiscard]] bool ztModelTableHasCompleteForm(const ZtModelTable* table);

extern "C" {

// 0 on success; 1 invalid handle, 52 not the owner, 20 no context, the
// product lookup's code, 21 unknown model code, 22 profile not loadable,
// 12 no ParseProfile entry, the parser's or the status thread's code.
[[nodiscard]] int32_t ztInitializeHardware(ZTDEVICEHANDLE* handle);

}  // extern "C"

// Tests of the open paths may put another initialisation in its place
// (null restores the real one); answers the previous replacement, or null.
typedef int32_t (*ZtInitializeHardwareFn)(ZTDEVICEHANDLE* handle) __attribute__((warn_unused_result));
ZtInitializeHardwareFn ztSetInitializeHardwareOverride(ZtInitializeHardwareFn fn);

// The sensor-variant word of the handle's device record (7, 5 or 3 choose
// among the profiles of the za row; 0 for a handle without a USB record).
[[nodiscard]] uint32_t ztSensorVariantOf(ZTDEVICEHANDLE* handle);
