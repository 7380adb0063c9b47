// The CAL context of one camera opened through the GenTL-style path: the
// sensor, device-access and feature-layer contexts by value, the operation
// timer of feature accesses, the maintenance thread's state, the two CAL
// locks and the context's own two handlers.
//
// The interface's context builder allocates it value-initialised (every
// member zero) and frees it at close, after CAL_Shutdown.
#pragma once

#include <cstdint>
#include <type_traits>

#include "Layers/CHF/CHF_Context.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/FAL/FAL_Context.h"
#include "Layers/LAL/LAL_Context.h"
#include "Layers/MAL/MAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/TAL/TAL_Context.h"
#include "Layers/USL/USL_Context.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"

struct CAL_Context;

// Value of api_magic once CAL_InitContext has linked the context.
inline constexpr uint32_t CAL_API_MAGIC = 0x41504943;

typedef GC_ERROR (*CAL_DeviceInitToDefaultsFn)(CAL_Context* ctx) __attribute__((warn_unused_result));
typedef GC_ERROR (*CAL_U3VTransparentResultsFn)(CAL_Context* ctx, uint32_t value) __attribute__((warn_unused_result));

struct CAL_Handlers {
  CAL_DeviceInitToDefaultsFn DeviceInitToDefaults;
  CAL_U3VTransparentResultsFn U3VTransparentResults;
};

struct CAL_Context {
  uint32_t api_magic;
  SAL_Context SAL_ctx;
  DAL_Context DAL_ctx;
  MAL_Context MAL_ctx_fw_flash;
  MAL_Context MAL_ctx_cpu_flash;
  MAL_Context MAL_ctx_cpu_eeprom;
  MAL_Context MAL_ctx_emmc;
  // The universal file context and its sub-contexts: the flash file system,
  // the fixed partitions, two raw CPU-flash regions and the raw CPU EEPROM.
  FAL_Context FAL_ctx;
  FAL_Context FAL_ctx_ffs;
  FAL_Context FAL_ctx_partitions;
  FAL_Context FAL_ctx_raw_flash;
  FAL_Context FAL_ctx_raw_flash2;
  FAL_Context FAL_ctx_raw_eeprom;
  USL_Context USL_ctx;
  LAL_Context LAL_ctx;
  TAL_Context TAL_ctx;
  SCM_Context SCM_ctx;
  CHF_Context CHF_ctx;
  // Armed by every feature access (5000 ms) and by the interface while it
  // initialises a camera; the sensor context reaches it as op_timer.
  TimeoutTimer operation_timer;
  HANDLE maintenance_thread;
  uint32_t maintenance_thread_id;
  // Shared between the maintenance thread and CAL_Stop; accessed atomically.
  uint8_t maintenance_running;
  uint8_t maintenance_stop;
  // Set for a camera whose producer layers do not report the black level of
  // its images: the camera API's "image_black_level" read then answers
  // KV_NOT_SUPPORTED. The open leaves it clear on every model here.
  uint8_t image_black_level_unsupported;
  HANDLE mutex_cal_transaction;  // recursive, made by the opener
  HANDLE mutex_cal_buffering;    // recursive, made by the opener
  CAL_Handlers handlers;
};

static_assert(std::is_standard_layout_v<CAL_Context>);
static_assert(offsetof(CAL_Context, api_magic) == 0);
static_assert(offsetof(CAL_Context, SAL_ctx) < offsetof(CAL_Context, DAL_ctx));
static_assert(offsetof(CAL_Context, FAL_ctx) < offsetof(CAL_Context, USL_ctx));
static_assert(offsetof(CAL_Context, CHF_ctx) < offsetof(CAL_Context, operation_timer));
static_assert(offsetof(CAL_Context, mutex_cal_buffering) < offsetof(CAL_Context, handlers));
