#include "platform/hardware_wait.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

void KvHardwareWait_Begin(KvHardwareWait* wait, const TimeoutTimer* op_timer,
                          const char* function) {
  if (wait == nullptr) return;
  wait->function = function != nullptr ? function : "";
  if (TimeoutTimer_IsArmed(op_timer) != 0) {
    wait->own = TimeoutTimer{0, 0};
    wait->bound = op_timer;
    return;
  }
  TimeoutTimer_Start(&wait->own, KV_HARDWARE_WAIT_DEFAULT_MS);
  wait->bound = &wait->own;
}

uint32_t KvHardwareWait_Expired(const KvHardwareWait* wait) {
  return wait != nullptr ? TimeoutTimer_IsExpired(wait->bound) : 0;
}

uint32_t KvHardwareWait_ElapsedMs(const KvHardwareWait* wait) {
  return wait != nullptr ? TimeoutTimer_ElapsedMs(wait->bound) : 0;
}

int32_t KvHardwareWait_Next(KvHardwareWait* wait) {
  if (wait == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (KvHardwareWait_Expired(wait) != 0) {
    KV_LOG(KV_DL_FATAL, "kvFGenTL Error Timeout after %dms in fn:%s\n",
           static_cast<int>(KvHardwareWait_ElapsedMs(wait)), wait->function);
    return GC_ERR_TIMEOUT;
  }
  Sleep(0);
  return 0;
}
