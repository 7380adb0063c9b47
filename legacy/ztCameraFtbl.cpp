// The camera function table, its empty-entry rules and the family
// initialiser chain (see the header).
#include "legacy/ztCameraFtbl.h"

#include <atomic>
#include <cstring>

#include "kvApi/kvApiEntry.h"
#include "legacy/comEntrySet.h"
#include "legacy/tgAccess.h"
#include "legacy/zaEntrySet.h"
#include "legacy/zeEntrySet.h"
#include "legacy/zfEntrySet.h"
#include "legacy/zkEntrySet.h"
#include "legacy/zlFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFamilyEntrySet.h"
#include "legacy/w5api.h"
#include "legacy/ztSalBridgeFtbl.h"

namespace {

const ZtEmptySlotAnswer kEmptyAnswers[] = {
#define ZT_FTBL_SLOT(pos, name, answer, kind) \
  {#name, answer, ZtEmptySlotKind::kind},
#include "legacy/ztCameraFtblSlots.def"
#undef ZT_FTBL_SLOT
};
static_assert(sizeof(kEmptyAnswers) / sizeof(kEmptyAnswers[0]) ==
              kCameraFtblSlots);

// Slot names in the .def follow the struct members; a mismatch fails here.
#define ZT_FTBL_SLOT(pos, name, answer, kind)                   \
  static_assert(offsetof(CameraFtbl, name) == pos * sizeof(void*), \
                #name " is out of place");
#include "legacy/ztCameraFtblSlots.def"
#undef ZT_FTBL_SLOT

// Marks of the write matrix.
enum class Mark : uint8_t { _, X, C, ZT, ZK, E, S, XS, EZK, PZK };

// Columns of the write matrix.
enum Column : uint32_t { kZf, kZt, kZl, kZa, kZy, kZk, kTg, kZe, kColumns };

struct WriteRow {
  uint32_t slot;
  Mark marks[kColumns];
};

const WriteRow kWrites[] = {
#define ZT_FTBL_WRITES(slot, zf, zt, zl, za, zy, zk, tg, ze)            \
  {kFtbl_##slot,                                                       \
   {Mark::zf, Mark::zt, Mark::zl, Mark::za, Mark::zy, Mark::zk, Mark::tg, \
    Mark::ze}},
#include "legacy/ztCameraFtblWrites.def"
#undef ZT_FTBL_WRITES
};
static_assert(sizeof(kWrites) / sizeof(kWrites[0]) == kCameraFtblSlots);

// The entry set each column writes for its own mark.
constexpr ZtEntrySet kOwnSet[kColumns] = {
    kEntrySetZf, kEntrySetZt, kEntrySetZl, kEntrySetZa,
    kEntrySetZy, kEntrySetZk, kEntrySetTg, kEntrySetZe};

std::atomic<const CameraFtbl*> g_entry_sets[kEntrySetCount] = {};

ZtAnyEntry EntryOf(ZtEntrySet set, uint32_t pos) {
  const CameraFtbl* entries = g_entry_sets[set].load();
  // The sensor-layer bridge is the library's own: its entries stand unless
  // another set is installed in their place.
  if (entries == nullptr && set == kEntrySetSalBridge) entries = ztSalBridgeEntrySet();
  // So are the common functions and the zt, zf, za, zy, zk, zl and ze
  // families' entries.
  if (entries == nullptr && set == kEntrySetCommon) entries = comEntrySet();
  if (entries == nullptr && set == kEntrySetZt) entries = ztFamilyEntrySet();
  if (entries == nullptr && set == kEntrySetZf) entries = zfFamilyEntrySet();
  if (entries == nullptr && set == kEntrySetZa) entries = zaFamilyEntrySet();
  if (entries == nullptr && set == kEntrySetZy) entries = zyFamilyEntrySet();
  if (entries == nullptr && set == kEntrySetZk) entries = zkFamilyEntrySet();
  if (entries == nullptr && set == kEntrySetZl) entries = zlFamilyEntrySet();
  if (entries == nullptr && set == kEntrySetZe) entries = zeFamilyEntrySet();
  return entries != nullptr ? ztFtblGetEntry(entries, pos) : nullptr;
}

// Applies one column of the matrix to the camera's table.
void ApplyColumn(Column column, _CAMERA* camera) {
  CameraFtbl* table = ztCameraFtblOf(camera);
  const bool sal = camera->sal_initialised != 0;
  for (const WriteRow& row : kWrites) {
    const uint32_t pos = row.slot;
    switch (row.marks[column]) {
      case Mark::_:
        break;
      case Mark::X:
        ztFtblSetEntry(table, pos, EntryOf(kOwnSet[column], pos));
        break;
      case Mark::C:
        ztFtblSetEntry(table, pos, EntryOf(kEntrySetCommon, pos));
        break;
      case Mark::ZT:
        ztFtblSetEntry(table, pos, EntryOf(kEntrySetZt, pos));
        break;
      case Mark::ZK:
        ztFtblSetEntry(table, pos, EntryOf(kEntrySetZk, pos));
        break;
      case Mark::E:
        ztFtblSetEntry(table, pos, nullptr);
        break;
      case Mark::S:
        if (sal) ztFtblSetEntry(table, pos, EntryOf(kEntrySetSalBridge, pos));
        break;
      case Mark::XS:
        ztFtblSetEntry(table, pos,
                       EntryOf(sal ? kEntrySetSalBridge : kOwnSet[column], pos));
        break;
      case Mark::EZK:
        ztFtblSetEntry(table, pos, sal ? EntryOf(kEntrySetZk, pos) : nullptr);
        break;
      case Mark::PZK:
        if (sal) ztFtblSetEntry(table, pos, EntryOf(kEntrySetZk, pos));
        break;
    }
  }
}

// An initialiser built on another: the base initialiser's answer when it
// failed, else the column applied over the base's entries and 0.
[[nodiscard]] int32_t ApplyOver(int32_t base, Column column, _CAMERA* camera) {
  if (base != KV_OK) return base;
  ApplyColumn(column, camera);
  return KV_OK;
}

[[nodiscard]] int32_t AnswerZeroU(ZtH, ZtCam, uint32_t) { return KV_OK; }
[[nodiscard]] int32_t AnswerZeroF(ZtH, ZtCam, float) { return KV_OK; }
[[nodiscard]] int32_t AnswerZeroMode(ZtH, ZtCam, uint32_t, uint32_t, ZtModeDescriptor*,
                       uint32_t, uint32_t, uint32_t, uint32_t) {
  return KV_OK;
}
[[nodiscard]] int32_t AnswerZeroModeEx(ZtH, ZtCam, ZtModeEx*) { return KV_OK; }
[[nodiscard]] int32_t AnswerComplete(ZtH, ZtCam) { return 1; }

}  // namespace

const ZtEmptySlotAnswer* ztFtblEmptyAnswer(uint32_t pos) {
  return pos < kCameraFtblSlots ? &kEmptyAnswers[pos] : nullptr;
}

ZtAnyEntry ztFtblGetEntry(const CameraFtbl* table, uint32_t pos) {
  ZtAnyEntry entry = nullptr;
  if (table != nullptr && pos < kCameraFtblSlots) {
    std::memcpy(&entry, reinterpret_cast<const char*>(table) + pos * sizeof(void*),
                sizeof(entry));
  }
  return entry;
}

void ztFtblSetEntry(CameraFtbl* table, uint32_t pos, ZtAnyEntry entry) {
  if (table == nullptr || pos >= kCameraFtblSlots) return;
  std::memcpy(reinterpret_cast<char*>(table) + pos * sizeof(void*), &entry,
              sizeof(entry));
}

CameraFtbl* ztCameraFtblOf(_CAMERA* camera) {
  return camera != nullptr ? &camera->camera_ftbl : nullptr;
}

const CameraFtbl* ztSetFamilyEntrySet(ZtEntrySet set,
                                      const CameraFtbl* entries) {
  if (set >= kEntrySetCount) return nullptr;
  return g_entry_sets[set].exchange(entries);
}

extern "C" {

int32_t zf_InitFtbl(ZTDEVICEHANDLE*, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  ApplyColumn(kZf, camera);
  return KV_OK;
}

int32_t zt_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return ApplyOver(zf_InitFtbl(handle, camera), kZt, camera);
}

int32_t zl_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return ApplyOver(zf_InitFtbl(handle, camera), kZl, camera);
}

int32_t za_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return ApplyOver(zf_InitFtbl(handle, camera), kZa, camera);
}

int32_t zy_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return ApplyOver(za_InitFtbl(handle, camera), kZy, camera);
}

int32_t zk_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  const int32_t result = ApplyOver(zy_InitFtbl(handle, camera), kZk, camera);
  // Last step, for a camera the enumeration opened: the TG hook (its answer
  // does not count).
  if (result == KV_OK && *ztctx::opened_by_enumeration(camera) != 0) {
    (void)tg_NullHook(handle, camera);
  }
  return result;
}

// The TG family adds no entries of its own (its column is empty): the ze
// family built on it installs its status poll, profile parse and mode set.
int32_t tg_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return zl_InitFtbl(handle, camera);
}

int32_t ze_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return ApplyOver(tg_InitFtbl(handle, camera), kZe, camera);
}

int32_t com_InitFtbl(ZTDEVICEHANDLE*, _CAMERA* camera) {
  CameraFtbl* table = ztCameraFtblOf(camera);
  if (table == nullptr) return KV_ERRORCAMCONTEXT;
  table->PollStatus = nullptr;
  table->WorkerThread = nullptr;
  table->SetMode = AnswerZeroMode;
  table->SetExposure = AnswerZeroU;
  table->SetOffsetX = AnswerZeroU;
  table->SetOffsetY = AnswerZeroU;
  table->SetWidth = AnswerZeroU;
  table->SetHeight = AnswerZeroU;
  table->SetGainAsync = AnswerZeroF;
  table->SetModeEx = AnswerZeroModeEx;
  table->IsSetModeComplete = AnswerComplete;
  return KV_OK;
}

int32_t ztNotSupportedStub(...) { return KV_NOT_SUPPORTED; }

}  // extern "C"
