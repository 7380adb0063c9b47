/*
 * Presents several file contexts as one by routing on the file id. Selecting a file picks a
 * sub-context, stores it in FAL_mux_ctx and passes the id to that sub-context's own selector; the
 * forwarders then send their calls to the stored target. A file must therefore be selected before
 * any forwarded call. The access key takes another path: it is handed to the usable sub-contexts
 * directly, whatever is selected. The init fills the handler slots with these functions.
 */
#include "Layers/FAL/FAL_KV_Flash_Universal.h"

#include "Layers/FAL/FAL_Common.h"
#include "platform/kv_log.h"

namespace {

constexpr const char* kSource = "FAL_KV_Flash_Universal";
// No source line is recorded for the lines of this file.
constexpr int kLineUniversal = 0;

// Ids of the files kept in the flash file system.
constexpr uint32_t kFlashFileSystemIds[] = {4,    5,    702,  703,  1001, 2001, 2002, 2003,
                                            2005, 2006, 2101, 2102, 2103, 2201, 2202};
// Pins the number of ids, so a change to the list has to be matched here.
static_assert(sizeof(kFlashFileSystemIds) / sizeof(kFlashFileSystemIds[0]) == 15);

[[nodiscard]] bool IsFlashFileSystemId(uint32_t id) {
  for (uint32_t ffs_id : kFlashFileSystemIds) {
    if (ffs_id == id) return true;
  }
  return false;
}

// The context and FAL_mux_ctx checks of a forwarder.
FAL_Context* Target(FAL_Context* ctx, const char* function) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, function, kLineUniversal);
    return nullptr;
  }
  // Null until a select has found a sub-context, and again after one that was refused or found
  // none; forwarded calls then answer GC_ERR_INVALID_PARAMETER.
  if (ctx->FAL_mux_ctx == nullptr) {
    FAL_LogIsZero("ctx->FAL_mux_ctx", kSource, function, kLineUniversal);
    return nullptr;
  }
  return ctx->FAL_mux_ctx;
}

}  // namespace

// Forwarders: the call goes unchanged to the same slot of FAL_mux_ctx.
#define FAL_KVUN_FORWARD(slot, params, args)                   \
  int32_t FAL_KVUN_##slot params {                             \
    FAL_Context* target = Target(ctx, "FAL_KVUN_" #slot);      \
    if (target == nullptr) return GC_ERR_INVALID_PARAMETER;    \
    if (target->handlers.slot == nullptr) return GC_ERR_NOT_IMPLEMENTED; \
    return target->handlers.slot args;                         \
  }

// In each argument list target takes the place of ctx, so the handler works on the sub-context's
// state and not on this one.
FAL_KVUN_FORWARD(GetFileSelector, (FAL_Context * ctx, uint32_t* value), (target, value))
FAL_KVUN_FORWARD(SetFileOperationSelector, (FAL_Context * ctx, uint32_t value), (target, value))
FAL_KVUN_FORWARD(GetFileOperationSelector, (FAL_Context * ctx, uint32_t* value), (target, value))
FAL_KVUN_FORWARD(FileOperationExecute, (FAL_Context * ctx), (target))
FAL_KVUN_FORWARD(SetFileOpenMode, (FAL_Context * ctx, uint32_t value), (target, value))
FAL_KVUN_FORWARD(GetFileOpenMode, (FAL_Context * ctx, uint32_t* value), (target, value))
FAL_KVUN_FORWARD(SetFileAccessBuffer, (FAL_Context * ctx, const uint8_t* source, uint32_t length),
                 (target, source, length))
FAL_KVUN_FORWARD(GetFileAccessBuffer, (FAL_Context * ctx, uint8_t* destination, uint32_t* length),
                 (target, destination, length))
FAL_KVUN_FORWARD(SetFileAccessOffset, (FAL_Context * ctx, uint32_t value), (target, value))
FAL_KVUN_FORWARD(GetFileAccessOffset, (FAL_Context * ctx, uint32_t* value), (target, value))
FAL_KVUN_FORWARD(SetFileAccessLength, (FAL_Context * ctx, uint32_t value), (target, value))
FAL_KVUN_FORWARD(GetFileAccessLength, (FAL_Context * ctx, uint32_t* value), (target, value))
FAL_KVUN_FORWARD(GetFileAccessLength_Max, (FAL_Context * ctx, uint32_t* value), (target, value))
FAL_KVUN_FORWARD(GetFileOperationStatus, (FAL_Context * ctx, uint32_t* value), (target, value))
FAL_KVUN_FORWARD(GetFileOperationResult, (FAL_Context * ctx, uint32_t* value), (target, value))
FAL_KVUN_FORWARD(GetFileSize, (FAL_Context * ctx, uint32_t* value), (target, value))
FAL_KVUN_FORWARD(GetPartitionUsed, (FAL_Context * ctx, uint64_t* value), (target, value))
FAL_KVUN_FORWARD(GetPartitionFree, (FAL_Context * ctx, uint64_t* value), (target, value))
FAL_KVUN_FORWARD(GetPartitionSize, (FAL_Context * ctx, uint64_t* value), (target, value))

#undef FAL_KVUN_FORWARD

FAL_Context* FAL_KVUN_RouteFileId(const FAL_Context* ctx, uint32_t id, bool* defects_refused) {
  // A null result can mean a missing sub-context or a refused defects file; this flag tells the
  // caller which.
  if (defects_refused != nullptr) *defects_refused = false;
  if (ctx == nullptr) return nullptr;
  // The list is consulted before the switch, so an id such as 2001 goes to ffs_ctx whatever the
  // cases below hold.
  if (IsFlashFileSystemId(id)) return ctx->ffs_ctx;
  switch (id) {
    case FAL_FILE_FW_CPU1: return ctx->cpu1_ctx;
    // The manifest shares the CPU1 context; when it is disabled, the null result makes the select
    // answer GC_ERR_NOT_INITIALIZED.
    case FAL_FILE_U3V_MANIFEST: return ctx->u3v_manifest_enabled ? ctx->cpu1_ctx : nullptr;
    case FAL_FILE_FW_CPU2: return ctx->cpu2_ctx;
    case FAL_FILE_EEPROM1: return ctx->eeprom_ctx;
    case FAL_FILE_EEPROM1_SENS_DEFECTS:
      if (!ctx->eeprom_defects_supported) {
        if (defects_refused != nullptr) *defects_refused = true;
        return nullptr;
      }
      return ctx->eeprom_ctx;
    // Ids not named above go here, known or not; it is left to the partitions context to accept or
    // refuse them.
    default: return ctx->partitions_ctx;
  }
}

int32_t FAL_KVUN_SetFileSelector(FAL_Context* ctx, uint32_t id) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVUN_SetFileSelector", kLineUniversal);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Cleared first, so that a refused select cannot leave later calls going to the previously
  // selected file's context.
  ctx->FAL_mux_ctx = nullptr;
  KV_LOG(KV_DL_TRACE, "FAL_KVUN_SetFileSelector file_id:%d\n", static_cast<int>(id));

  bool defects_refused = false;
  FAL_Context* sub = FAL_KVUN_RouteFileId(ctx, id, &defects_refused);
  if (defects_refused) {
    KV_LOG(KV_DL_TRACE,
           "FAL_KVUN_SetFileSelector Camera doesn't support defects correction list in eeprom\n");
    return KVGC_ERR_NOT_SUPPORTED;
  }
  // The place and size of the defects list are held in the outer context and must reach the
  // sub-context before its selector runs. Support can be set to 1 outright, because routing
  // returns a context for this id only when the outer flag is set.
  if (sub != nullptr && id == FAL_FILE_EEPROM1_SENS_DEFECTS) {
    sub->eeprom_defects_offset = ctx->eeprom_defects_offset;
    sub->eeprom_defects_size = ctx->eeprom_defects_size;
    sub->eeprom_defects_supported = 1;
  }
  // Stored ahead of the checks below, so the target stays in place even when the sub-context's own
  // selector refuses the id.
  ctx->FAL_mux_ctx = sub;
  if (sub == nullptr) {
    KV_LOG(KV_DL_FATAL, "FAL_KVUN_SetFileSelector invalid context (id:%d)\n", static_cast<int>(id));
    return GC_ERR_NOT_INITIALIZED;
  }
  if (!sub->initialized) {
    KV_LOG(KV_DL_FATAL, "FAL_KVUN_SetFileSelector context not initialized (id:%d)\n",
           static_cast<int>(id));
    return GC_ERR_NOT_INITIALIZED;
  }
  if (sub->handlers.SetFileSelector == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return sub->handlers.SetFileSelector(sub, id);
}

// Works without a selected file, as FAL_mux_ctx is not used.
int32_t FAL_KVUN_SetFileAccessKey(FAL_Context* ctx, uint32_t key) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVUN_SetFileAccessKey", kLineUniversal);
    return GC_ERR_INVALID_PARAMETER;
  }
  FAL_Context* subs[] = {ctx->ffs_ctx, ctx->partitions_ctx, ctx->cpu1_ctx, ctx->cpu2_ctx,
                         ctx->eeprom_ctx};
  for (FAL_Context* sub : subs) {
    // Sub-contexts that are absent, not initialized or without this slot are skipped silently, so
    // the call succeeds even if none took the key. One initialized later has not received it.
    if (sub == nullptr || !sub->initialized || sub->handlers.SetFileAccessKey == nullptr) continue;
    int32_t rc = sub->handlers.SetFileAccessKey(sub, key);
    // The first refusal ends the loop: sub-contexts earlier in the array have already been given
    // the new key, later ones have not.
    if (rc != GC_ERR_SUCCESS) {
      FAL_LogExpectedSuccess(kSource, "FAL_KVUN_SetFileAccessKey", kLineUniversal);
      return rc;
    }
  }
  return GC_ERR_SUCCESS;
}

// Answers 0 whatever key was set, since the key is passed on to the sub-contexts and not kept
// here.
int32_t FAL_KVUN_GetFileAccessKey(FAL_Context* ctx, uint32_t* key) {
  if (ctx == nullptr || key == nullptr) {
    FAL_LogIsZero(ctx == nullptr ? "ctx" : "access_key", kSource, "FAL_KVUN_GetFileAccessKey",
                  kLineUniversal);
    return GC_ERR_INVALID_PARAMETER;
  }
  *key = 0;
  return GC_ERR_SUCCESS;
}

// Sets only the handlers and the initialized mark. The sub-context pointers are left as they are
// and are read at each select, so they may be filled in before or after this call.
int32_t FAL_KV_Flash_Files_Univ_Init(FAL_Context* ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KV_Flash_Files_Univ_Init", kLineUniversal);
    return GC_ERR_INVALID_PARAMETER;
  }
// Each FAL_HANDLER row of the included list becomes one assignment, for example
// handlers.GetFileSize = FAL_KVUN_GetFileSize. The slot and type arguments go unused, and a row
// without a matching FAL_KVUN_ function does not compile.
#define FAL_HANDLER(slot, name, type) ctx->handlers.name = FAL_KVUN_##name;
#include "Layers/FAL/FAL_Handlers.def"
#undef FAL_HANDLER
  ctx->initialized = 1;
  return GC_ERR_SUCCESS;
}
