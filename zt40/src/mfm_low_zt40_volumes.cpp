/*
 * Sets up, mounts, measures, formats and closes the two volumes of a flash file system instance,
 * mostly by sending control codes to ffs_ioctl, where 1 is the only answer taken as success. The
 * functions turn that into 0 for success and a small nonzero status for a failure. mmfsInitVolumes
 * has to come first, because it supplies the names, driver, contexts and owner. The mmfs functions
 * use the instance pointer unchecked, while the mfs variants answer 5 for a null instance before
 * handing on to them.
 */
#include "zt40/src/mfm_low_zt40_volumes.h"

#include <cstring>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_driver.h"
#include "platform/kv_log.h"
#include "zt40/src/os_api.h"

namespace {

constexpr const char* kVolume1 = "mmf1";
constexpr const char* kVolume2 = "mmf2";
// The one value of IFM_Initilize's configuration.
constexpr uint32_t kConfiguration[1] = {1};

// The allocation hook may return uninitialised memory, as malloc does, so the context is zeroed
// before anyone sees it. Null is passed through for the caller to check.
MFM_Context* NewContext() {
  auto* context = static_cast<MFM_Context*>(OS_Malloc(sizeof(MFM_Context)));
  if (context != nullptr) std::memset(static_cast<void*>(context), 0, sizeof(MFM_Context));
  return context;
}

// Mount records keep a pointer to this object, so it has static storage; mounting and formatting
// share the same values.
const FFS_MountParams kMountParams = {FFS_MOUNT_MAX_OPEN_FILES, 0, 0, FFS_MOUNT_WORD};

// The volume name is passed directly as the request, whereas IOCTL_INIT and IOCTL_FORMAT take an
// FFS_MountRecord.
[[nodiscard]] bool Shutdown(const char* volume, FFS_Instance* instance) {
  return ffs_ioctl(instance, volume, 16, nullptr, 0, nullptr, IOCTL_SHUTDOWN) == 1;
}

}  // namespace

void FFS_FreeVolumeContexts(FFS_Instance* instance) {
  if (instance == nullptr) return;
  for (FFS_Volume& volume : instance->volumes) {
    // Empty slots are skipped and freed ones are set to null, so the function works on a
    // half-built instance and can run twice without freeing a context twice.
    if (volume.context != nullptr) OS_MemFree(volume.context);
    volume.context = nullptr;
  }
}

uint32_t mmfsInitVolumes(void* owner, FFS_Instance* instance) {
  instance->partitions[0].name = kVolume1;
  instance->volumes[0].name = kVolume1;
  instance->volumes[0].driver = &g_MFM_FfsDriver;
  instance->partitions[1].name = kVolume2;
  instance->volumes[0].context = NewContext();
  if (instance->volumes[0].context == nullptr) return 4;
  instance->volumes[1].name = kVolume2;
  instance->volumes[1].driver = &g_MFM_FfsDriver;
  instance->volumes[1].context = NewContext();
  if (instance->volumes[1].context == nullptr) {
    // The first context is given back and its slot emptied, because mfsCreate and mfsCreateDefault
    // call FFS_FreeVolumeContexts after a failure and would otherwise free it again.
    OS_MemFree(instance->volumes[0].context);
    instance->volumes[0].context = nullptr;
    return 4;
  }
  // Stored before the start, so that the instance is complete when IFM_Initilize receives it.
  instance->owner = owner;
  const int32_t result = IFM_Initilize(instance, kConfiguration);
  if (result != 0) {
    if (TraceLevel < 5) kvAPI_Log("IFM_Initilize POSTOS failed, status=%d\n", result);
    return 1;
  }
  return 0;
}

uint32_t mmfsMount(const char* volume, FFS_Instance* instance) {
  // The record lives on the stack and only borrows the name, so both need to stay valid just for
  // the ioctl as far as this function is concerned.
  const FFS_MountRecord record = {volume, &kMountParams};
  const int32_t result =
      ffs_ioctl(instance, &record, sizeof(record), nullptr, 0, nullptr, IOCTL_INIT);
  if (result == 1) return 0;
  if (TraceLevel < 5) {
    kvAPI_Log("mmfsMount IOCTL_INIT volume:'%s' failed, status=%d\n", volume, result);
  }
  return 1;
}

uint32_t mmfsMount(const char* volume) { return mmfsMount(volume, FFS_DefaultInstance()); }

uint32_t mfsMount(FFS_Instance* instance, const char* volume) {
  if (instance == nullptr) return 5;
  const uint32_t result = mmfsMount(volume, instance);
  // The thresholds differ: at TraceLevel 3 or 4 a failure shows only the mmfsMount line, at 2 or
  // lower both lines appear.
  if (result != 0 && TraceLevel < 3) kvAPI_Log("mfsMount error detected:%d\n", result);
  return result;
}

uint32_t mmfsUnmount(const char* volume, FFS_Instance* instance) {
  // The raw status is kept here for the log line; the helper Shutdown would reduce it to a bool.
  const int32_t result = ffs_ioctl(instance, volume, 16, nullptr, 0, nullptr, IOCTL_SHUTDOWN);
  if (result == 1) return 0;
  if (TraceLevel < 5) {
    kvAPI_Log("mmfsUnmount IOCTL_SHUTDOWN '%s' failed, status=%d\n", volume, result);
  }
  return 3;
}

uint32_t mmfsUnmount(const char* volume) { return mmfsUnmount(volume, FFS_DefaultInstance()); }

uint32_t mfsUnmount(FFS_Instance* instance, const char* volume) {
  if (instance == nullptr) return 5;
  return mmfsUnmount(volume, instance);
}

uint32_t mmfsStat(const char* volume, void* out, uint32_t size, FFS_Instance* instance) {
  // Receives the output length from the ioctl but is not handed on, so the caller learns only 0 or
  // 11.
  uint32_t length = 0;
  const int32_t result = ffs_ioctl(instance, volume, 16, out, size, &length, IOCTL_STATISTICS);
  if (result == 1) return 0;
  if (TraceLevel < 5) kvAPI_Log("mmfsStat Stat on '%s' failed, status%d\n", volume, result);
  return 11;
}

uint32_t mmfsStat(const char* volume, void* out, uint32_t size) {
  return mmfsStat(volume, out, size, FFS_DefaultInstance());
}

uint32_t mfsStat(FFS_Instance* instance, const char* volume, void* out, uint32_t size) {
  if (instance == nullptr) return 5;
  return mmfsStat(volume, out, size, instance);
}

// The three steps run in a fixed order and the first failure ends the call. After 2 no IOCTL_INIT
// has been sent, and after 1 it was refused, so in both cases the caller has to mount the volume
// before using its files.
uint32_t mmfsFormat(const char* volume, FFS_Instance* instance) {
  if (TraceLevel < 3) kvAPI_Log("mmfsFormat formating started\n");
  if (!Shutdown(volume, instance)) {
    if (TraceLevel < 5) {
      kvAPI_Log("mmfsFormat Shutdown failed. Pls check the configuration file.\n");
    }
    return 3;
  }
  // One record serves both the format and the mount, so the volume is mounted with the parameters
  // it was formatted with.
  const FFS_MountRecord record = {volume, &kMountParams};
  if (ffs_ioctl(instance, &record, sizeof(record), nullptr, 0, nullptr, IOCTL_FORMAT) != 1) {
    if (TraceLevel < 5) {
      kvAPI_Log("mmfsFormat Format failed. Pls check the configuration file. \n");
    }
    return 2;
  }
  if (ffs_ioctl(instance, &record, sizeof(record), nullptr, 0, nullptr, IOCTL_INIT) != 1) {
    if (TraceLevel < 5) kvAPI_Log("mmfsFormat Init failed. Pls check the configuration file. \n");
    return 1;
  }
  if (TraceLevel < 3) kvAPI_Log("mmfsFormat formating finished OK\n");
  return 0;
}

uint32_t mmfsFormat(const char* volume) { return mmfsFormat(volume, FFS_DefaultInstance()); }

uint32_t mfsFormat(FFS_Instance* instance, const char* volume) {
  if (instance == nullptr) return 5;
  if (TraceLevel < 5) kvAPI_Log("mfsFormat formatting FFS partition started\n");
  const uint32_t result = mmfsFormat(volume, instance);
  if (TraceLevel < 5) kvAPI_Log("mfsFormat formatting FFS partition finished result:\n");
  return result;
}

// A failure on the first volume is remembered in result and does not stop the second shutdown. The
// status 3 does not tell which volume failed; only the log lines do.
uint32_t mmfsClose(FFS_Instance* instance) {
  uint32_t result = 0;
  if (!Shutdown(kVolume1, instance)) {
    if (TraceLevel < 5) kvAPI_Log("mmfsClose IOCTL_SHUTDOWN mmf1 failed\n");
    result = 3;
  }
  if (!Shutdown(kVolume2, instance)) {
    if (TraceLevel < 5) kvAPI_Log("mmfsClose IOCTL_SHUTDOWN mmf2 failed\n");
    result = 3;
  }
  // Both volumes are tried, and the contexts go on every path: a volume that
  // could not be shut down has no context or driver left to shut down with.
  FFS_FreeVolumeContexts(instance);
  return result;
}

uint32_t mmfsClose() { return mmfsClose(FFS_DefaultInstance()); }

uint32_t mfsClose(FFS_Instance* instance) {
  if (instance == nullptr) return 5;
  const uint32_t result = mmfsClose(instance);
  // The instance must come from OS_Malloc, as in mfsCreate. mfsCreateDefault allocates no
  // instance, so that one is closed with mmfsClose instead. The pointer is dead after this call.
  OS_MemFree(instance);
  return result;
}
