/*
 * Brings up the flash file layers of one camera context and frees the heap blocks that the context
 * holds. The bring-up runs in a fixed order over the shared CAL_Context: geometry, fixed
 * partitions, flash file system, then the universal context that routes to them. It stops at the
 * first failing step and undoes nothing, so the caller has to release the context. The two free
 * functions clear what they free and can be called again on the same context.
 */
#include "Layers/EAL/EAL_IF_U3V_Wiring.h"

#include <cstdlib>
#include <initializer_list>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/FAL/FAL_KV_Flash_FFS.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/FAL_KV_Flash_Universal.h"
#include "Layers/MAL/MAL_USB.h"
#include "USB30/ZtUsbDevice.h"
#include "platform/kv_log.h"

int32_t EAL_UsbPartitionBringUp(CAL_Context* ctx, EAL_UsbPartitionStep* failed_step) {
  EAL_UsbPartitionStep ignored = EAL_USB_PARTITIONS_OK;
  // Bound to a local when the caller passes null, so the steps below can write step without
  // testing the pointer.
  EAL_UsbPartitionStep& step = failed_step != nullptr ? *failed_step : ignored;
  step = EAL_USB_PARTITIONS_OK;
  MAL_Context* fw = &ctx->MAL_ctx_fw_flash;
  // The geometry first: the fixed partitions take their sector size from
  // it. A camera without a readable descriptor goes on with what it has:
  // the descriptor is checked whole before anything of it is stored.
  (void)USB_GetDevice_Partitions(fw, &ctx->FAL_ctx, nullptr);
  int32_t r = FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&ctx->FAL_ctx_partitions, fw);
  if (r != GC_ERR_SUCCESS) {
    step = EAL_USB_PARTITIONS_FIXED;
    return r;
  }
  // as above: an unreadable descriptor leaves the fixed partitions as set up
  (void)USB_GetDevice_Partitions(fw, nullptr, &ctx->FAL_ctx_partitions);
  ctx->FAL_ctx.partitions_ctx = &ctx->FAL_ctx_partitions;
  ctx->FAL_ctx.ffs_ctx = &ctx->FAL_ctx_ffs;
  ctx->FAL_ctx.cpu1_ctx = &ctx->FAL_ctx_partitions;
  // Offset and size come from memory_info, so the file system can be placed only after the
  // geometry has been settled above.
  r = FAL_KV_Flash_Files_FFS_Init(&ctx->FAL_ctx_ffs, fw, fw->memory_info.data_area_offset,
                                  fw->memory_info.data_area_size);
  if (r != GC_ERR_SUCCESS) {
    step = EAL_USB_PARTITIONS_FFS;
    return r;
  }
  r = FAL_KV_Flash_Files_Univ_Init(&ctx->FAL_ctx);
  if (r != GC_ERR_SUCCESS) {
    step = EAL_USB_PARTITIONS_UNIVERSAL;
    return r;
  }
  return GC_ERR_SUCCESS;
}

void EAL_FreeDeviceRecord(CAL_Context* ctx) {
  DAL_COMMON_Device* record = ctx->DAL_ctx.device_ctx;
  if (record == nullptr) return;
  DAL_COMMON_Device_Cleanup(record);
  std::free(record);
  ctx->DAL_ctx.device_ctx = nullptr;
}

void EAL_FreeSensorLayerBuffers(CAL_Context* ctx) {
  SAL_SpecContexts& spec = ctx->SAL_ctx.spec_contexts;
  // Blocks that were not allocated need no test here, as freeing a null pointer does nothing.
  for (SAL_SpecContext* block : {&spec.spec_context1, &spec.spec_context2, &spec.spec_context3,
                                 &spec.spec_context4}) {
    std::free(block->ptr);
    block->ptr = nullptr;
    block->size = 0;
  }
}

int32_t EAL_CheckOpenedUsbHandle(const void* handle, const char* enumerator) {
  if (handle == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "%s::OpenDeviceHandler ERROR opening driver - Flag set - device already opened\n",
           enumerator);
    return KV_RESOURCE_OR_FUNCTION_LOCKED;
  }
  // This value differs from null, which the test above has already answered as a device that is
  // open elsewhere.
  if (handle == kZtUsbNoHandle) {
    KV_LOG(KV_DL_FATAL, "%s::OpenDeviceHandler ERROR opening driver - Invalid handle\n",
           enumerator);
    return KV_INVALID_HANDLE;
  }
  return KV_OK;
}
