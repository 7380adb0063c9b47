// The layout of the shared camera context as the family drivers and the
// blocks of the library use it: one table (legacy/ztFamilyContext.def) of
// every byte place, expanded here into offsets, typed accessors, the row list
// that tests walk and compile-time checks that no two places share a byte.
//
// A family value that the acquisition, settings, profile or identity state
// keeps already has no second copy: its row is "landed" and its accessor
// answers the kept field. Synchronisation objects are named `_CAMERA` fields;
// which object plays which role (field queue, field ready, new mode, ...)
// depends on the family, also from the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/tgAccess.h"
#include "legacy/w5api.h"

struct ZtFieldRecord;
struct ZtFrameRecord;
struct ZtBitmapContext;

// Family masks: bit n for family number n (0 zt, 1 zf and zl, 2 za, 3 zy,
// 5 zk, 6 ze); any other family number counts as ZT_FAM_UNKNOWN.
constexpr uint32_t ZT_FAM_ZT = 1u << 0;
constexpr uint32_t ZT_FAM_ZF = 1u << 1;
constexpr uint32_t ZT_FAM_ZA = 1u << 2;
constexpr uint32_t ZT_FAM_ZY = 1u << 3;
constexpr uint32_t ZT_FAM_ZK = 1u << 5;
constexpr uint32_t ZT_FAM_ZE = 1u << 6;
constexpr uint32_t ZT_FAM_UNKNOWN = 1u << 31;
// The families whose own layout names no object for a role.
constexpr uint32_t ZT_FAM_OTHERS = ZT_FAM_ZA | ZT_FAM_ZY | ZT_FAM_ZK | ZT_FAM_UNKNOWN;
constexpr uint32_t ZT_FAM_ALL =
    ZT_FAM_ZT | ZT_FAM_ZF | ZT_FAM_ZA | ZT_FAM_ZY | ZT_FAM_ZK | ZT_FAM_ZE | ZT_FAM_UNKNOWN;

[[nodiscard]] constexpr uint32_t ztFamilyBit(uint32_t family) {
  switch (family) {
    case 0: case 1: case 2: case 3: case 5: case 6:
      return 1u << family;
    default:
      return ZT_FAM_UNKNOWN;
  }
}

// Roles of the context's mutexes and events.
enum ZtObjectRole : uint8_t {
  kZtRoleFieldQueue,        // guards the field queue's indexes
  kZtRoleTgLoadLock,        // held while a mode is loaded into the TG (up to 5000 ms)
  kZtRoleFrameRingLock,     // the worker's frame-ring lock
  kZtRoleFieldReady,        // set when a field is queued
  kZtRoleNewMode,           // set when a new mode is in effect
  kZtRoleSetModeComplete,   // set when the requested mode is in effect
  kZtRoleCount,
};

enum class ZtCtxKind : uint8_t { kField, kLanded, kBlock, kObject };

struct ZtCtxRow {
  const char* name;
  size_t offset;   // for landed rows: the place the family's layout gave
  size_t size;
  ZtCtxKind kind;
  uint32_t families;  // 0 for blocks
  ZtObjectRole role;  // objects only
};

// Offsets and sizes: ztctx::<name>_offset, ztctx::<name>_size.
namespace ztctx {
#define ZT_CTX_FIELD(name, offset, type, count, families) \
  constexpr size_t name##_offset = offset;                \
  constexpr size_t name##_size = sizeof(type) * (count);
#define ZT_CTX_BLOCK(name, offset, size) \
  constexpr size_t name##_offset = offset;  \
  constexpr size_t name##_size = size;
#include "legacy/ztFamilyContext.def"

// Typed accessors: the first value of the place (or of the kept field).
#define ZT_CTX_FIELD(name, offset, type, count, families)                        \
  inline type* name(_CAMERA* camera) {                                           \
    static_assert((offset) % alignof(type) == 0, #name " is not aligned");     \
    static_assert((offset) + sizeof(type) * (count) <= kCameraContextSize,     \
                  #name " lies beyond the context");                             \
    return reinterpret_cast<type*>(reinterpret_cast<uint8_t*>(camera) + (offset)); \
  }
#define ZT_CTX_LANDED(name, offset, type, count, families, target) \
  type* name(_CAMERA* camera);
#include "legacy/ztFamilyContext.def"
}  // namespace ztctx

// Every row of the table, in table order.
inline constexpr ZtCtxRow kZtCtxRows[] = {
#define ZT_CTX_FIELD(name, offset, type, count, families) \
  {#name, offset, sizeof(type) * (count), ZtCtxKind::kField, families, kZtRoleCount},
#define ZT_CTX_LANDED(name, offset, type, count, families, target) \
  {#name, offset, sizeof(type) * (count), ZtCtxKind::kLanded, families, kZtRoleCount},
#define ZT_CTX_BLOCK(name, offset, size) \
  {#name, offset, size, ZtCtxKind::kBlock, 0, kZtRoleCount},
#define ZT_CTX_OBJECT(name, offset, member, role, families) \
  {#name, offset, sizeof(HANDLE), ZtCtxKind::kObject, families, role},
#include "legacy/ztFamilyContext.def"
};
inline constexpr size_t kZtCtxRowCount = sizeof(kZtCtxRows) / sizeof(kZtCtxRows[0]);

// Objects are named fields of `_CAMERA` at the row's offset.
#define ZT_CTX_OBJECT(name, offset, member, role, families)             \
  static_assert(offsetof(_CAMERA, member) == (offset), #name " moved"); \
  static_assert(sizeof(_CAMERA::member) == sizeof(HANDLE));
#include "legacy/ztFamilyContext.def"

// The named fields of `_CAMERA` (its reserved runs excluded; the
// third-generation state is the v3_state block).
struct ZtCtxNamedField {
  const char* name;
  size_t offset;
  size_t size;
};
#define ZT_CAMERA_NAMED_FIELDS(X)                                                            \
  X(owner_pid) X(model_family) X(context_id) X(context_name) X(device_user_id)               \
  X(stream_max_bytes) X(stream_max_buffer_size) X(stream_buffer_count)                       \
  X(stream_in_flight_count) X(stream_packets_per_buffer) X(stream_usb20_packet_size_flag)    \
  X(stream_area_start) X(stream_area_end) X(stream_current_buffer) X(ze_pixel_clock_hz)      \
  X(ze_max_pixel_clock_hz) X(flash_geometry) X(flash_size) X(flash_sector_size)              \
  X(fpga_image_address) X(factory_info_address) X(context_mutex) X(open_count)               \
  X(worker_thread) X(acquisition_handle) X(second_mutex) X(context_event) X(bitmap_filter)   \
  X(white_balance) X(color_matrix) X(processing_values) X(processing_value_8)                \
  X(status_thread_running) X(heap_block_20992) X(camera_ftbl) X(event_63896)                 \
  X(mutex_359504) X(mutex_359512) X(event_359528) X(event_359832) X(event_359840)            \
  X(virtual_camera) X(zero_at_creation) X(color_factor_362912) X(color_factor_362944)        \
  X(color_factors_362976) X(owner_block_398344) X(owner_block_398352) X(sal_handlers)        \
  X(sal_initialised) X(correctors) X(processors) X(owner_block_473632)                       \
  X(owner_word_473640) X(last_close_block_473656)
#define ZT_CTX_NAMED_FIELD_ROW(member) \
  {#member, offsetof(_CAMERA, member), sizeof(_CAMERA::member)},
inline constexpr ZtCtxNamedField kZtCameraNamedFields[] = {
    ZT_CAMERA_NAMED_FIELDS(ZT_CTX_NAMED_FIELD_ROW)};
#undef ZT_CTX_NAMED_FIELD_ROW

[[nodiscard]] constexpr bool ztCtxDisjoint(size_t a, size_t a_size, size_t b, size_t b_size) {
  return a + a_size <= b || b + b_size <= a;
}

// True when a place of its own (a field or a block) shares no byte with
// another such place nor with a named field, and lies inside the context.
[[nodiscard]] constexpr bool ztCtxPlacesAreSound() {
  for (size_t i = 0; i < kZtCtxRowCount; ++i) {
    const ZtCtxRow& a = kZtCtxRows[i];
    if (a.kind != ZtCtxKind::kField && a.kind != ZtCtxKind::kBlock) continue;
    if (a.size == 0 || a.offset + a.size > kCameraContextSize) return false;
    for (size_t j = i + 1; j < kZtCtxRowCount; ++j) {
      const ZtCtxRow& b = kZtCtxRows[j];
      if (b.kind != ZtCtxKind::kField && b.kind != ZtCtxKind::kBlock) continue;
      if (!ztCtxDisjoint(a.offset, a.size, b.offset, b.size)) return false;
    }
    for (const ZtCtxNamedField& f : kZtCameraNamedFields) {
      if (!ztCtxDisjoint(a.offset, a.size, f.offset, f.size)) return false;
    }
  }
  return true;
}
static_assert(ztCtxPlacesAreSound(),
              "two places of the camera context share bytes (kZtCtxRows)");

// The TG access table: eight operation pointers, pointer-aligned, in a place
// of its own.
static_assert(ztctx::tg_ftbl_size == 64 && sizeof(TGFtbl) == 8 * sizeof(void*));
static_assert(ztctx::tg_ftbl_offset == 21904 && ztctx::tg_ftbl_offset % alignof(TGFtbl) == 0);

// The object that plays `role` for the context's family (null when the
// family has none).
inline HANDLE ztContextObject(const _CAMERA* camera, ZtObjectRole role) {
  const uint32_t bit = ztFamilyBit(camera->model_family);
#define ZT_CTX_OBJECT(name, offset, member, r, families) \
  if (role == (r) && ((families) & bit) != 0) return camera->member;
#include "legacy/ztFamilyContext.def"
  return nullptr;
}

// The TG load lock of the zf, za, zy and zk families: held while a mode is
// loaded (up to 5000 ms). It is not the field queue's mutex.
inline HANDLE ztTgLoadLock(const _CAMERA* camera) { return camera->mutex_359504; }
