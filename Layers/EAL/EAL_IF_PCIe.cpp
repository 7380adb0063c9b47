// PCIe cameras: enumeration of the driver's device nodes, the open that
// wires the camera's layer contexts and the close that takes them apart.
#include "Layers/EAL/EAL_IF_PCIe.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/DAL/simulator/DAL_Simulator_PCIe.h"
#include "Layers/CHF/CHF_ZL377.h"
#include "Layers/EAL/EAL_CalContext.h"
#include "Layers/EAL/EAL_HandleArgument.h"
#include "Layers/FAL/FAL_KV_Flash_FFS.h"
#include "Layers/FAL/FAL_KV_Flash_File_As_Raw.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/FAL_KV_Flash_Universal.h"
#include "Layers/LAL/LAL_EF.h"
#include "Layers/MAL/MAL_ZI.h"
#include "Layers/MAL/MAL_ZL377.h"
#include "Layers/MAL/MAL_eMMC.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SCM/SCM_sensor_CMV.h"
#include "Layers/SCM/SCM_sensor_GPIXEL.h"
#include "Layers/SCM/SCM_sensor_IMX.h"
#include "Layers/TAL/TAL_Common.h"
#include "Layers/TAL/TAL_Cooling_Type_A.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/TAL/TAL_PCIE_ZL_TOF.h"
#include "Layers/TAL/TAL_Scientific_on_PCIe.h"
#include "Layers/USL/USL_Context.h"
#include "legacy/ztProducts.h"
#include "platform/discard.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"

namespace {

// Source lines quoted by the failed-check messages.
constexpr int kEnumerateSnHandlerLine = 821;
constexpr int kEnumerateSneHandlerLine = 831;
constexpr int kOpenHandleNullLine = 948;
constexpr int kOpenHandleInvalidLine = 949;
constexpr int kOpenPathLine = 962;
constexpr int kSerialLine = 1109;
constexpr int kAssociateLine = 1122;
constexpr int kChecksumLine = 1131;
constexpr int kDalInitializeLine = 0;  // the back end's start-up; no line of its own
constexpr int kCpuFlashLine = 1327;
constexpr int kCpuEepromLine = 1344;
constexpr int kPartitionsLine = 1416;
constexpr int kEmmcLine = 1440;
constexpr int kUniversalLine = 1466;
constexpr int kCheckContextLine = 1502;
constexpr int kOpenStreamLine = 1514;
constexpr int kUnitSelectorLine = 1531;
constexpr int kUnitRegisterSelectorLine = 1532;
constexpr int kUnitRegisterLine = 1533;
constexpr int kCloseHandleNullLine = 1621;
constexpr int kCloseHandleInvalidLine = 1622;
constexpr int kLockLine = 1724;
constexpr int kUnlockLine = 1762;
constexpr int kChecksumMessageNumber = 0;

// The simulator count is a packed number with the PCIe share in bits 4 to 7: a
// _number_of_simulators of 0x30 gives (0x30 >> 4) & 0xF = 3 simulated cameras.
constexpr uint32_t kPcieSimulatorShift = 4;
constexpr uint32_t kPcieSimulatorMask = 0xF;
// Room for 19 characters and the terminator; the "%08X" form of a plain serial number needs 9
// bytes of it.
constexpr size_t kSerialSize = 20;
constexpr size_t kNameSize = 100;
constexpr size_t kPathSize = 4096;
constexpr size_t kLocationSize = 2047;
constexpr size_t kTextSize = 100;
// A serial of this model does not settle which camera it is: AssociateSpecialCameras reads the
// FPGA type and may turn it into 1044 or 1799.
constexpr uint32_t kSpecialModel = 914;
constexpr uint32_t kFpgaTypeModel1 = 1044;
constexpr uint32_t kFpgaTypeModel2 = 1799;
constexpr uint32_t kChecksumModels[] = {914, 1044, 1799};
constexpr const char* kFpgaTypeSensorId1 = "70";
constexpr const char* kFpgaTypeSensorId2 = "95";
constexpr uint32_t kRegDeviceIdLow = 12;
constexpr uint32_t kRegDeviceIdHigh = 13;
constexpr uint32_t kRegFpgaType = 64;
// Time between writing the device-id register and reading the id back in VerifyUniqueIdChecksum.
constexpr uint32_t kChecksumLatchMs = 20;
constexpr uint32_t kOperationTimeoutMs = 10000;
constexpr uint32_t kLineSourceChecksumFault = 11;

// Models that get the CHF_ZL377 handlers and have their CPU flash and CPU EEPROM served as raw
// files.
constexpr uint32_t kZl377Models[] = {701, 703, 900, 901, 1050, 1119, 1290,
                                     1291, 1298, 1438, 1961, 1975, 1980};
// Tested inside the kZl377Models branch, so a model listed here has to be in that list as well or
// the entry has no effect.
constexpr uint32_t kEepromDefectModels[] = {1050, 1119, 1290, 1291, 1975};
// Models whose user-id and version addresses are put back to 0 after the partition table has
// supplied them.
constexpr uint32_t kNoFlashAddressModels[] = {1863, 1864, 1961};
constexpr uint32_t kEepromDefectOffset = 0x8000;
constexpr uint32_t kEepromDefectSize = 0x2000;
constexpr uint32_t kCpuFlashSector = 512;
constexpr uint32_t kCpuEepromSector = 256;
// Size given to both raw regions, the CPU flash and the CPU EEPROM; they differ in sector size,
// which gives 128 sectors of 512 bytes and 256 sectors of 256 bytes.
constexpr uint64_t kCpuMemorySize = 0x10000;
constexpr uint64_t kFirmwareAreaOffset = 0x800000;
constexpr uint64_t kFirmwareAreaSize = 0x10000;
constexpr uint32_t kFfsPartitionId = 1001;
constexpr uint32_t kUserIdPartitionId = 401;
constexpr uint32_t kVersionPartitionId = 601;
constexpr uint32_t kUnitSensorLayer = 2;
constexpr uint32_t kUnitRegisterSensorInitDisabled = 0x1001;
// This code and the next are answers of the sensor layer's Initialize that InitializeContexts
// translates into KV_ codes; other failures there become KV_NOT_INITIALIZED.
constexpr int32_t kSalFrameBufferInitError = -10011;
constexpr int32_t kSalIncorrectFpgaType = -10012;

template <size_t N>
[[nodiscard]] bool IsOneOf(uint32_t value, const uint32_t (&list)[N]) {
  for (uint32_t entry : list) {
    if (entry == value) return true;
  }
  return false;
}

void LogExpected(const char* function, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../Layers/EAL/EAL_IF_PCIe %s/Line:%d\n", function,
         line);
}

// Hands the result back unchanged so that a call can be wrapped in place. The log line names
// InitializeContexts, also for the calls made from UniversalFlash, so the quoted line number is
// what tells them apart.
[[nodiscard]] int32_t ExpectOk(int32_t result, int line) {
  if (result != KV_OK) LogExpected("InitializeContexts", line);
  return result;
}

HANDLE CreateResourceMutex() { return CreateMutex(nullptr, FALSE, nullptr); }

// Null rows and a null sensor fill are valid entries: FindRow, FallbackRow and ScratchSensorFill
// take them as the request to use the product's own table and SAL_Common_Fill_Handlers. The two
// mutex calls are used without a null test and have to be set.
const EAL_PCIeOps kProductOps = {nullptr, 0, nullptr, CreateResourceMutex, CloseHandle};
std::atomic<const EAL_PCIeOps*> g_ops{&kProductOps};

const EAL_PCIeOps& Ops() { return *g_ops.load(); }

const CameraDeviceDefinition* FindRow(uint32_t model_id) {
  const EAL_PCIeOps& ops = Ops();
  if (ops.rows == nullptr) return FindCameraDeviceDefinition(model_id);
  // The last row of an installed table is the fallback and is left out of the search: with three
  // rows, indexes 0 and 1 are compared. Writing the bound as i + 1 keeps an empty table from
  // wrapping below zero.
  for (size_t i = 0; i + 1 < ops.row_count; ++i) {
    if (ops.rows[i].attributes.model_id == model_id) return &ops.rows[i];
  }
  return nullptr;
}

const CameraDeviceDefinition* FallbackRow() {
  const EAL_PCIeOps& ops = Ops();
  if (ops.rows == nullptr) return &CameraDeviceFallbackDefinition();
  // An installed table without rows has no fallback, so the caller has to expect null here.
  return ops.row_count > 0 ? &ops.rows[ops.row_count - 1] : nullptr;
}

SAL_FillFn ScratchSensorFill() {
  const SAL_FillFn fill = Ops().scratch_sensor_fill;
  return fill != nullptr ? fill : SAL_Common_Fill_Handlers;
}

[[nodiscard]] int DriverFd(const void* handle) {
  // The driver descriptor travels in the pointer-sized os_driver_handle as a plain number:
  // descriptor 5 is stored as pointer value 5 and read back as 5. The handle is not an address and
  // must not be dereferenced.
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}
void* AsHandle(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); }

// A value-initialised CAL context over a copy of the camera's device
// context refilled for the PCIe back end, with a sensor context filled and
// linked to it: the reads of the checksum and the FPGA type go through it.
struct ScratchContext {
  // Null when the allocation failed; a user of this struct has to test it before the first access.
  CAL_Context* cal = nullptr;
  explicit ScratchContext(const DAL_Context* dal) {
    cal = new (std::nothrow) CAL_Context();
    if (cal == nullptr) return;
    if (dal != nullptr) std::memcpy(static_cast<void*>(&cal->DAL_ctx), dal, sizeof(*dal));
    // The fill has to follow the copy, which would otherwise overwrite the handlers. The copied
    // driver handle stays in place, so reads through the scratch context reach the same camera as
    // the source context.
    DAL_PCIe_Fill_Handlers(&cal->DAL_ctx);
    ScratchSensorFill()(&cal->SAL_ctx);
    cal->SAL_ctx.DAL_context = &cal->DAL_ctx;
  }
  // Frees the scratch context on every way out of the function that declared it, including the
  // early returns after a failed read.
  ~ScratchContext() { EAL_FreeCalContext(cal); }
  ScratchContext(const ScratchContext&) = delete;
  ScratchContext& operator=(const ScratchContext&) = delete;
};

void SetSensorLine(SAL_Context* sal, uint32_t selector) {
  const SAL_Handlers& h = sal->handlers;
  // A line that cannot be selected is left alone: the settings would land
  // on the line selected before.
  if (h.SetLineSelector != nullptr && h.SetLineSelector(sal, selector) != GC_ERR_SUCCESS) return;
  // The lines only show the fault; the check answers the checksum whatever
  // a setting answers.
  if (h.SetLineMode != nullptr) kv_discard(h.SetLineMode(sal, 1));
  if (h.SetLineSource != nullptr) kv_discard(h.SetLineSource(sal, kLineSourceChecksumFault));
  if (h.SetLineInverter != nullptr) kv_discard(h.SetLineInverter(sal, 0));
}

// Procedure C: one raw memory region served as a file.
[[nodiscard]] int32_t RawMemoryRegion(void (*fill)(MAL_Context*), MAL_Context* mal, FAL_Context* raw,
                        FAL_Context** pointer, uint32_t sector_size) {
  // The fill goes first because it supplies the Initialize handler called below, and the sizes are
  // stored before that call. The caller's pointer is set after the last step, so a failure leaves
  // no link to a half-made file.
  fill(mal);
  mal->memory_info.sector_size_bytes = sector_size;
  mal->memory_info.flash_size_bytes = kCpuMemorySize;
  if (mal->handlers.Initialize != nullptr) {
    const int32_t init = mal->handlers.Initialize(mal);
    if (init != KV_OK) return init;
  }
  const int32_t r = FAL_KV_Flash_File_As_Raw_Init(raw, mal);
  if (r != KV_OK) return r;
  *pointer = raw;
  return KV_OK;
}

// The camera opens without its flash file system: no partition for it, or
// one the file system cannot be set up on.
void LogNoFileSystem() {
  KV_LOG(KV_DL_WARNING, "FAL_KV_Flash_Files_Univ_Init Warning: FFS partition open failed\n");
}

// The flash file system on the partition. A refusal leaves the camera
// without one (the context cleared), as a missing partition does: the open
// goes on. A volume that does not mount stays unmounted in the context, so
// that it can still be formatted.
void MountFileSystem(CAL_Context* ctx, MAL_Context* memory, uint64_t base, uint64_t size) {
  // The memory decides where the volume lives: the eMMC context or the firmware flash context,
  // with base and size taken from the partition record. The function answers nothing because the
  // open continues in either case.
  if (FAL_KV_Flash_Files_FFS_Init(&ctx->FAL_ctx_ffs, memory, base, size) == GC_ERR_SUCCESS) return;
  // clearing the context of the refused volume; the open goes on without it
  (void)FAL_KV_Flash_Files_FFS_Deinit(&ctx->FAL_ctx_ffs);
  LogNoFileSystem();
}

// Procedure A: firmware flash, partitions, file system, universal access.
[[nodiscard]] int32_t UniversalFlash(CAL_Context* ctx) {
  // The steps depend on each other: the partition table is read from the initialised firmware
  // flash, the file system is located through that table, and the universal access is set up over
  // both. Changing the order would use a layer before it exists.
  MAL_Context* fw = &ctx->MAL_ctx_fw_flash;
  if (fw->handlers.Initialize != nullptr) {
    KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts init fw flash memory\n");
    const int32_t init = fw->handlers.Initialize(fw);
    if (init != KV_OK) return init;
  }
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts reading flash partition started\n");
  FAL_Context* partitions =
      ctx->FAL_ctx.partitions_ctx != nullptr ? ctx->FAL_ctx.partitions_ctx : &ctx->FAL_ctx_partitions;
  int32_t r = ExpectOk(FAL_KV_Flash_Files_As_Fixed_Partitions_Init(partitions, fw), kPartitionsLine);
  if (r != KV_OK) return r;
  ctx->FAL_ctx.partitions_ctx = &ctx->FAL_ctx_partitions;
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts reading flash partition done\n");
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts GetPartitionInfo started\n");
  KVPAF_PartitionRecord record{};
  // A missing file-system partition is a warning, not an error; the camera opens and the universal
  // layer is still set up below.
  if (KVPAF_GetPartitionInfo(&ctx->FAL_ctx_partitions, kFfsPartitionId, &record) != KV_OK) {
    LogNoFileSystem();
  } else {
    KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts GetPartitionInfo finished\n");
    // The record names the memory that holds the partition. For "eMMC" a second memory context is
    // set up first; another text puts the file system straight on the firmware flash.
    if (std::strcmp(record.memory_type, "eMMC") == 0) {
      KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts EMMC initialization\n");
      MAL_Context* emmc = &ctx->MAL_ctx_emmc;
      MAL_eMMC_Fill_Handlers(emmc);
      // The context is sized from the record, so its data area and its flash size both equal the
      // partition and not the whole chip. The values are stored before Initialize runs on them.
      emmc->memory_info.data_area_offset = record.base_offset;
      emmc->memory_info.data_area_size = record.maximum_size;
      emmc->memory_info.flash_size_bytes = record.maximum_size;
      emmc->memory_info.sector_size_bytes = record.sector_size;
      if (emmc->handlers.Initialize != nullptr) {
        r = ExpectOk(emmc->handlers.Initialize(emmc), kEmmcLine);
        if (r != KV_OK) return r;
      }
      MountFileSystem(ctx, emmc, emmc->memory_info.data_area_offset,
                      emmc->memory_info.data_area_size);
    } else {
      KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts FFS initialization\n");
      MountFileSystem(ctx, fw, record.base_offset, record.maximum_size);
    }
  }
  // Linked whichever branch ran, so the universal layer also gets this context when no volume
  // could be set up on it.
  ctx->FAL_ctx.ffs_ctx = &ctx->FAL_ctx_ffs;
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts universal FFS initialization\n");
  r = ExpectOk(FAL_KV_Flash_Files_Univ_Init(&ctx->FAL_ctx), kUniversalLine);
  if (r != KV_OK) return r;
  // The record is reused for each lookup. A partition that is not found leaves the address in the
  // sensor context as it was, and the open goes on.
  if (KVPAF_GetPartitionInfo(&ctx->FAL_ctx_partitions, kUserIdPartitionId, &record) == KV_OK) {
    ctx->SAL_ctx.user_id_memory_address = static_cast<uint32_t>(record.base_offset);
  }
  if (KVPAF_GetPartitionInfo(&ctx->FAL_ctx_partitions, kVersionPartitionId, &record) == KV_OK) {
    ctx->SAL_ctx.version_memory_address = static_cast<uint32_t>(record.base_offset);
  }
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts Initialize MAL and FAL finished\n");
  return KV_OK;
}

// Procedure E: the version texts, the sensor serial number. Storing a known
// feature from a text of ours cannot fail. A text whose selector or read
// fails is stored empty.
void ExportFeatures(CAL_Context* ctx, EAL_Device* device) {
  SAL_Context* sal = &ctx->SAL_ctx;
  const SAL_Handlers& h = sal->handlers;
  char text[kTextSize];
  // Version 0 is stored under EAL_FEATURE_FPGA1_VERSION and version 1 under the feature number
  // after it, so those two numbers have to stay adjacent. The second is skipped unless the
  // camera's handler exists and answers 0 for it.
  for (uint32_t v = 0; v < 2; ++v) {
    if (v == 1 && (h.IsDeviceFirmwareVersionSelector_Settable == nullptr ||
                   h.IsDeviceFirmwareVersionSelector_Settable(sal, 1) != 0)) {
      continue;
    }
    std::memset(text, 0, sizeof(text));
    // Stays true when the handlers are absent; the cleared buffer then stores an empty text
    // without a failure.
    bool read = true;
    if (h.SetDeviceFirmwareVersionSelector != nullptr) {
      read = h.SetDeviceFirmwareVersionSelector(sal, v) == GC_ERR_SUCCESS;
    }
    // The read is skipped after a failed selection, since it would return the text of the version
    // selected before.
    if (read && h.GetDeviceFirmwareVersion != nullptr &&
        h.GetDeviceFirmwareVersion(sal, text, sizeof(text)) != GC_ERR_SUCCESS) {
      read = false;
    }
    // Drops whatever a failed read may have left in the buffer.
    if (!read) text[0] = '\0';
    // Ends the text inside the buffer even if the handler filled all 100 bytes.
    text[sizeof(text) - 1] = '\0';
    (void)device->SetFeature(EAL_FEATURE_FPGA1_VERSION + v, text);
  }
  // The buffer still holds the last version text, which would be stored as the serial number if no
  // GetDeviceID handler exists.
  std::memset(text, 0, sizeof(text));
  if (h.GetDeviceID != nullptr && h.GetDeviceID(sal, text, sizeof(text)) != GC_ERR_SUCCESS) {
    text[0] = '\0';
  }
  text[sizeof(text) - 1] = '\0';
  (void)device->SetFeature(EAL_FEATURE_SENSOR_SN, text);
}

// Procedure F steps 1 to 3: the layers' run-time state. Every step runs;
// the first failure is answered.
[[nodiscard]] int32_t ReleaseLayers(CAL_Context* ctx) {
  int32_t first = KV_OK;
  // Keeps the earliest failure: results OK, A, B answer A. Later steps still run because nothing
  // returns early.
  const auto keep_first = [&first](int32_t r) {
    if (first == KV_OK) first = r;
  };
  // The lens is switched off just when its layer was brought up; on a camera without a lens
  // controller the flag is left at 0 and its handlers are not called.
  if (ctx->LAL_ctx.initialized != 0) {
    KV_LOG(KV_DL_WARNING, "EAL_IF_FGenTL::CloseDeviceHandler Warning: Lens are enabled. Disabling.\n");
    if (ctx->LAL_ctx.handlers.SetLensMode != nullptr) {
      keep_first(ctx->LAL_ctx.handlers.SetLensMode(&ctx->LAL_ctx, 0));
    }
  }
  // Freeing the file layers' own storage fails only on a null context.
  (void)FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&ctx->FAL_ctx_partitions);
  (void)FAL_KV_Flash_Files_FFS_Deinit(&ctx->FAL_ctx_ffs);
  // The cooling is stopped as it was started: its own failure (a cooler that
  // does not answer in time) is not the close's answer.
  if (ctx->TAL_ctx.handlers.Deinitialize != nullptr) {
    kv_discard(ctx->TAL_ctx.handlers.Deinitialize(&ctx->TAL_ctx));
  }
  if (ctx->SAL_ctx.handlers.DisableSensor != nullptr) {
    keep_first(ctx->SAL_ctx.handlers.DisableSensor(&ctx->SAL_ctx));
  }
  if (ctx->DAL_ctx.handlers.DataStreamClose != nullptr) {
    ctx->DAL_ctx.handlers.DataStreamClose(&ctx->DAL_ctx);
  }
  if (ctx->SCM_ctx.handlers.Close != nullptr) keep_first(ctx->SCM_ctx.handlers.Close(&ctx->SCM_ctx));
  if (ctx->USL_ctx.handlers.Deinitialize != nullptr) {
    keep_first(ctx->USL_ctx.handlers.Deinitialize(&ctx->USL_ctx));
  }
  return first;
}

// Procedure F step 5 (the four sensor-layer buffers) and step 6.
void FreeContext(CAL_Context* ctx) {
  SAL_SpecContexts& spec = ctx->SAL_ctx.spec_contexts;
  // free accepts null, so blocks that were not allocated need no test; pointer and size are reset
  // together so that they do not disagree.
  for (SAL_SpecContext* block : {&spec.spec_context1, &spec.spec_context2, &spec.spec_context3,
                                 &spec.spec_context4}) {
    std::free(block->ptr);
    block->ptr = nullptr;
    block->size = 0;
  }
  // The lens layer's exchange memory is the context's own.
  LAL_EF_ReleaseCommData(&ctx->LAL_ctx);
  // The context itself goes last, since the steps above reach their memory through it; ctx must
  // not be used after this function.
  EAL_FreeCalContext(ctx);
}

// The zeroed device record of a simulated camera, and its release.
void FreeSimulatedRecord(CAL_Context* ctx) {
  // For a simulated camera InitializeContexts points device_ctx and os_driver_handle at the same
  // record. It is therefore freed once and both fields are cleared. Null means the open failed
  // before the record was made.
  DAL_COMMON_Device* record = ctx->DAL_ctx.device_ctx;
  if (record == nullptr) return;
  DAL_COMMON_Device_Cleanup(record);
  std::free(record);
  ctx->DAL_ctx.device_ctx = nullptr;
  ctx->DAL_ctx.os_driver_handle = nullptr;
}

void FreeSimulator(CAL_Context* ctx) {
  auto* simulator = static_cast<Cam_Simulator_CPC*>(ctx->DAL_ctx.cam_simulator);
  if (simulator == nullptr) return;
  // What the simulator holds is released before the object itself, which was made with new in
  // OpenDeviceHandler and so goes with delete, not free.
  Cam_Simulator_CPC_Deallocate(simulator);
  delete simulator;
  ctx->DAL_ctx.cam_simulator = nullptr;
}

// The buffers and events of a camera's device record. Runs while the
// driver descriptor is still open: the buffers' pages are unlocked through
// it.
void ReleaseCameraBuffers(CAL_Context* ctx) {
  // A simulated camera's device_ctx is a bare DAL_COMMON_Device and not part of a DAL_PCIe_Device,
  // so the PCIe release must not be given it.
  if (ctx->DAL_ctx.device_ctx == nullptr || ctx->DAL_ctx.cam_simulator != nullptr) return;
  PCIe_ReleaseDevice(&ctx->DAL_ctx);
}

// The device record itself, once its buffers are released.
void FreeCameraRecord(CAL_Context* ctx) {
  if (ctx->DAL_ctx.device_ctx == nullptr) return;
  // device_ctx points at the common member of the DAL_PCIe_Device allocated by the open. Freeing
  // through it is valid because, and as long as, common is that struct's first member.
  std::free(ctx->DAL_ctx.device_ctx);
  ctx->DAL_ctx.device_ctx = nullptr;
}

void CloseResourceMutex(CAL_Context* ctx) {
  // Null both before the mutex was made and after it was closed, so the call can be made from any
  // stage of a failed open.
  if (ctx->DAL_ctx.resource_lock == nullptr) return;
  Ops().close_mutex(ctx->DAL_ctx.resource_lock);
  ctx->DAL_ctx.resource_lock = nullptr;
}

void CloseDriver(CAL_Context* ctx) {
  const int fd = DriverFd(ctx->DAL_ctx.os_driver_handle);
  // A handle that was already cleared reads back as 0 and is skipped, so a second call does not
  // close a descriptor number that has since been reused.
  if (fd > 0) DAL_PCIe_GetDriver()->close(fd);
  ctx->DAL_ctx.os_driver_handle = nullptr;
}

}  // namespace

const EAL_PCIeOps* EAL_IF_PCIe_SetOps(const EAL_PCIeOps* ops) {
  // The caller's table is copied here, so the struct itself need not outlive the call. The rows it
  // points at are not copied and have to stay alive while the table is installed.
  static EAL_PCIeOps merged;
  const EAL_PCIeOps* previous = g_ops.load();
  if (ops == nullptr) {
    g_ops.store(&kProductOps);
    return previous;
  }
  // Null entries keep the product's.
  merged = *ops;
  if (merged.create_mutex == nullptr) merged.create_mutex = kProductOps.create_mutex;
  if (merged.close_mutex == nullptr) merged.close_mutex = kProductOps.close_mutex;
  g_ops.store(&merged);
  return previous;
}

// CRC-8 of the 1-Wire bus, with the reflected polynomial 0x8C and the lowest bit first. A value of
// 0 gives 0. A value with bit 55 alone set gives 0x8C: the crc stays 0 for 55 rounds and the last
// round folds the polynomial in once.
uint8_t EAL_PCIe_OneWireCrc8(uint64_t value) {
  uint8_t crc = 0;
  // 56 bits are the seven bytes a 1-Wire id's checksum covers; bits 56 to 63 of the value are
  // ignored.
  for (int i = 0; i < 56; ++i) {
    const uint8_t bit = static_cast<uint8_t>((crc ^ value) & 1u);
    crc = static_cast<uint8_t>(crc >> 1);
    if (bit != 0) crc ^= 0x8C;
    value >>= 1;
  }
  return crc;
}

int32_t LockDriverForApplication_PCIE(void* driver_handle) {
  if (driver_handle == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: os_driver_handle is null in:../Layers/EAL/EAL_IF_PCIe %s/Line:%d\n",
           "LockDriverForApplication_PCIE", kLockLine);
    return KV_INVALID_ARG;
  }
  // The node itself is exclusive: the driver refuses a second open (EBUSY).
  return KV_OK;
}

// Nothing is released here beyond the null check; the node becomes free again when CloseDriver
// closes the descriptor.
int32_t UnlockDriverFromApplication_PCIE(void* driver_handle) {
  if (driver_handle == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: os_driver_handle is null in:../Layers/EAL/EAL_IF_PCIe %s/Line:%d\n",
           "UnlockDriverFromApplication_PCIE", kUnlockLine);
    return KV_INVALID_ARG;
  }
  return KV_OK;
}

EAL_IF_PCIe::EAL_IF_PCIe() { SetName("PCIe"); }

EAL_DeviceEnumerator* EAL_IF_PCIe::Create() {
  // The object is handed over to the caller; the FGenTL enumerator passes it on to
  // AddSubEnumerator.
  return static_cast<EAL_DeviceEnumerator*>(new EAL_IF_PCIe());
}

bool EAL_IF_PCIe::IsSimulator(const EAL_Device* device) {
  if (device == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_PCIe::IsSimulator device is NULL");
    // A null device counts as a real camera, so callers that go on to use the device have to
    // refuse null themselves.
    return false;
  }
  return device->IsPCIeSimulator();
}

// ---------------------------------------------------------------------------
// Enumeration

// Storing a known feature from a text of ours cannot fail. A device the full
// list refuses (logged inside) is left out; the enumeration still closes
// what it opened and lists the rest it can.
int32_t EAL_IF_PCIe::Enumerate() {
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::Enumerating\n");
  // Held while the list is cleared and refilled, so each return below has to unlock first.
  Lock();
  ClearEnumeratedDevices();
  const uint32_t simulators =
      (static_cast<uint32_t>(_number_of_simulators) >> kPcieSimulatorShift) & kPcieSimulatorMask;
  // Configured simulators replace the real cameras: the function returns before the device nodes
  // are looked at. The entries are alike, so several simulators differ just by their place in the
  // list.
  if (simulators != 0) {
    for (uint32_t i = 0; i < simulators; ++i) {
      EAL_Device device;
      (void)device.SetFeature(EAL_FEATURE_INSTANCE_PATH, "Camera_Simulator_Path");
      (void)device.SetFeature(EAL_FEATURE_LOCATION_PATH, "Camera_Simulator_Path");
      (void)device.SetFeature(EAL_FEATURE_INTERFACE, "PCIe");
      (void)device.SetFeature(EAL_FEATURE_NAME, "PCIeCameraSimulator");
      (void)device.SetFeature(EAL_FEATURE_TYPE, "PCIeSim");
      (void)AddNextEnumeratedDevice(&device);
    }
    Unlock();
    return KV_OK;
  }

  const DAL_PCIe_Driver* driver = DAL_PCIe_GetDriver();
  // A driver table may name its own roots for the device nodes and the class links; null means the
  // system's directories.
  const std::string dev_root = driver->dev_root != nullptr ? driver->dev_root : "/dev";
  const std::string sys_root = driver->sys_root != nullptr ? driver->sys_root : "/sys";
  const std::string pattern = dev_root + "/kavri*";
  glob_t found{};
  // With flags 0 the paths come back sorted, so the interface index stored below follows the sort
  // order of the names and not the order in which cameras were plugged in.
  const int globbed = glob(pattern.c_str(), 0, nullptr, &found);
  // No matching node is the normal case of a machine without cameras and answers KV_OK with an
  // empty list. Other glob errors are logged and answer the same. globfree is valid here because
  // found was zeroed before the call.
  if (globbed != 0) {
    if (globbed != GLOB_NOMATCH) {
      KV_LOG(KV_DL_ERROR, "EAL_IF_PCIe::Enumerate - Error on enumeration glob\n");
    }
    globfree(&found);
    Unlock();
    return KV_OK;
  }

  auto scratch = std::make_unique<DAL_Context>();
  for (size_t i = 0; i < found.gl_pathc; ++i) {
    const char* path = found.gl_pathv[i];
    // The node is exclusive, so a camera that is already open fails here and is left out of the
    // list. O_CLOEXEC keeps the descriptor out of programs started meanwhile, where it would hold
    // the node.
    const int fd = driver->open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      KV_LOG(KV_DL_ERROR,
             "EAL_IF_PCIe::Enumerate - error opening device '%s' in enumeration mode: %d\n",
             path, -1);
      continue;
    }

    // The class link names the PCI device: ".../0000:05:00.0".
    std::string location = path;
    // Strips the directory: with root "/dev" the path "/dev/kavri0" is cut at 5 and leaves
    // "kavri0". The minimum keeps substr from throwing when the path is shorter than the root.
    const std::string node = std::string(path).substr(std::min(dev_root.size() + 1,
                                                               std::strlen(path)));
    const std::string link = sys_root + "/class/kavri_cam_pcie/" + node + "/device";
    char target[kPathSize];
    const ssize_t length = readlink(link.c_str(), target, sizeof(target));
    // readlink writes no terminator and cuts a long target silently. A length that fills the
    // buffer may be such a cut and leaves no room for the terminator, so it is refused and the
    // location stays the node's path.
    if (length >= 1 && length <= static_cast<ssize_t>(kPathSize - 1)) {
      target[length] = '\0';
      const char* slash = std::strrchr(target, '/');
      // A target ending in "/0000:05:00.0" becomes "pci@0000:05:00.0"; a target without a slash
      // keeps the node's path.
      if (slash != nullptr) location = ("pci@" + std::string(slash + 1)).substr(0, kLocationSize);
    }

    KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::Enumerate new device found id:%d\n", static_cast<int>(i));
    EAL_Device device;
    (void)device.SetFeature(EAL_FEATURE_INSTANCE_PATH, path);
    (void)device.SetFeature(EAL_FEATURE_LOCATION_PATH, location.c_str());
    (void)device.SetFeature(EAL_FEATURE_INTERFACE_INDEX, std::to_string(i).c_str());

    // A new context for each node, so that nothing read from the previous camera is carried over.
    scratch = std::make_unique<DAL_Context>();
    DAL_PCIe_Fill_Handlers(scratch.get());
    scratch->os_driver_handle = AsHandle(fd);
    char name[kNameSize] = "PCIeCamera(undef)";

    // Absent handlers are a fault of the back end's table and not of one camera, so the whole
    // enumeration stops. Descriptor, glob result and lock are all given back first.
    if (scratch->handlers.GetCameraSN == nullptr || scratch->handlers.GetCameraSNE == nullptr) {
      KV_LOG(KV_DL_ERROR,
             scratch->handlers.GetCameraSN == nullptr
                 ? "kvAPI error: dal_ctx.handlers.GetCameraSN null in:../Layers/EAL/EAL_IF_PCIe "
                   "%s/Line:%d\n"
                 : "kvAPI error: dal_ctx.handlers.GetCameraSNE null in:../Layers/EAL/EAL_IF_PCIe "
                   "%s/Line:%d\n",
             "Enumerate",
             scratch->handlers.GetCameraSN == nullptr ? kEnumerateSnHandlerLine
                                                      : kEnumerateSneHandlerLine);
      driver->close(fd);
      globfree(&found);
      Unlock();
      return KV_INVALID_ARG;
    }
    uint32_t sn = 0;
    uint32_t uid = 0;
    // Without a serial number the camera cannot be named; it is dropped from the list and the next
    // node is tried.
    if (scratch->handlers.GetCameraSN(scratch.get(), &sn, &uid) != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_FATAL, "EAL_IF_PCIe::Enumerate error getting camera SN\n");
      driver->close(fd);
      continue;
    }
    char sne[kSerialSize] = {};
    if (scratch->handlers.GetCameraSNE(scratch.get(), sne, sizeof(sne)) != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::Enumerate Camera does not have valid SNE\n");
      // an unknown serial keeps the name "PCIeCamera(undef)"
      (void)GetDeviceNameBySerialNumber(sn, name, sizeof(name));
      char text[kSerialSize];
      // Eight hexadecimal digits with leading zeros: 0x1A2B is stored as "00001A2B".
      std::snprintf(text, sizeof(text), "%08X", sn);
      (void)device.SetFeature(EAL_FEATURE_SERIAL_NUMBER, text);
    } else {
      sne[sizeof(sne) - 1] = '\0';
      // The name is looked up with the full length first and again with a length of 3 if that
      // fails. If neither is known, the serial feature is not stored and the name stays
      // "PCIeCamera(undef)".
      const bool known =
          GetDeviceNameByEnhancedSerialNumber(sne, name, sizeof(name),
                                              static_cast<uint32_t>(std::strlen(sne))) == 0 ||
          GetDeviceNameByEnhancedSerialNumber(sne, name, sizeof(name), 3) == 0;
      if (known) (void)device.SetFeature(EAL_FEATURE_SERIAL_NUMBER, sne);
    }
    (void)device.SetFeature(EAL_FEATURE_NAME, name);

    // Read back from the device so that both kinds of serial go through the same check for special
    // models.
    char serial[kSerialSize] = {};
    (void)device.GetFeature(EAL_FEATURE_SERIAL_NUMBER, serial, sizeof(serial));
    const CameraDeviceDefinition* row = nullptr;
    // The camera is listed under its serial's model whatever this answers
    // (logged inside): its open asks again and refuses what it cannot serve.
    (void)AssociateSpecialCameras(&device, serial, scratch.get(), &row);

    (void)device.SetFeature(EAL_FEATURE_TYPE, "PCIe");
    // Four characters taken from the highest byte down, with the fifth left as terminator. 0x00 or
    // 0xFF ends the text: 0x43414D00 gives "CAM", and 0xFFFFFFFF gives an empty user id.
    char user_id[5] = {};
    for (int b = 0; b < 4; ++b) {
      const auto byte = static_cast<uint8_t>(uid >> (24 - 8 * b));
      if (byte == 0x00 || byte == 0xFF) break;
      user_id[b] = static_cast<char>(byte);
    }
    (void)device.SetFeature(EAL_FEATURE_USER_ID, user_id);
    (void)device.SetFeature(EAL_FEATURE_INTERFACE, "PCIe");
    (void)device.SetFeature(EAL_FEATURE_DRIVER_VERSION, "0");
    (void)AddNextEnumeratedDevice(&device);
    // Closed before the next node, because a later open of this camera would otherwise be refused
    // with EBUSY.
    driver->close(fd);
  }
  globfree(&found);
  Unlock();
  return KV_OK;
}

// ---------------------------------------------------------------------------
// Model checks

int32_t EAL_IF_PCIe::VerifyUniqueIdChecksum(EAL_Device*, const DAL_Context* dal) {
  // The registers are read through a scratch context, since this runs before the camera's own
  // context has its final handlers.
  ScratchContext scratch(dal);
  if (scratch.cal == nullptr) return KV_MEMORY_ALLOCATION;
  DAL_Context* sdal = &scratch.cal->DAL_ctx;
  uint32_t low = 0;
  uint32_t high = 0;
  // The write has to come first and be given time: both halves of the id are read after the wait.
  sdal->handlers.SetReg(sdal, DAL_UNIT_CAMERA_REG, kRegDeviceIdLow, 1);
  Sleep(kChecksumLatchMs);
  sdal->handlers.GetReg(sdal, DAL_UNIT_CAMERA_REG, kRegDeviceIdLow, &low);
  sdal->handlers.GetReg(sdal, DAL_UNIT_CAMERA_REG, kRegDeviceIdHigh, &high);
  // The high register carries the checksum in its top byte and 24 bits of the id below it. High
  // 0xAB123456 and low 0x789ABC01 give the value 0x123456789ABC01, stored checksum 0xAB and family
  // 0x01.
  const uint64_t value = (uint64_t{high & 0xFFFFFFu} << 32) | low;
  const uint32_t stored = high >> 24;
  const uint32_t family = low & 0xFFu;
  // The family test is needed beside the checksum: if both registers read as 0, the checksum of 0
  // is 0 and matches, and family 0 is what refuses the id.
  if (EAL_PCIe_OneWireCrc8(value) == stored && family == 1) return KV_OK;

  KV_LOG(KV_DL_ERROR, "VerifyUniqueIdChecksum Warning: SBSN (%llx) has incorrect checksum (x%x):%d\n",
         static_cast<unsigned long long>(value), stored, kChecksumMessageNumber);
  SAL_Context* sal = &scratch.cal->SAL_ctx;
  for (uint32_t line = 0; line < 4; ++line) SetSensorLine(sal, line);
  // The lines only show the fault; the check answers the checksum.
  if (sal->handlers.SetLineSource != nullptr) kv_discard(sal->handlers.SetLineSource(sal, 0));
  // The tolerance turns the mismatch into KV_OK, but the warning has been logged and the lines
  // have been set by then.
  if (_tolerate_invalid_sensor_board_id_checksum) return KV_OK;
  KV_LOG(KV_DL_ERROR, "VerifyUniqueIdChecksum Error: SBSN (%llx) has incorrect checksum (x%x):%d\n",
         static_cast<unsigned long long>(value), stored, kChecksumMessageNumber);
  return KV_INCORRECT_SENS_ID_CHECK;
}

int32_t EAL_IF_PCIe::AssociateSpecialCameras(EAL_Device* device, const char* serial,
                                             const DAL_Context* dal,
                                             const CameraDeviceDefinition** row) {
  uint32_t id = GetModelIDFromAnySn(serial, 0);
  // Other models leave the device and *row untouched, so the row the caller found from the serial
  // stays in use.
  if (id != kSpecialModel) return KV_OK;
  // Storing a known feature from a text of ours cannot fail.
  ScratchContext scratch(dal);
  if (scratch.cal == nullptr) return KV_MEMORY_ALLOCATION;
  DAL_Context* sdal = &scratch.cal->DAL_ctx;
  uint32_t v = 0;
  // An unread type register tells nothing: the camera is not opened as the
  // plain model 914 on a guess.
  const int32_t read = sdal->handlers.GetReg(sdal, DAL_UNIT_CAMERA_REG, kRegFpgaType, &v);
  if (read != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "AssociateSpecialCameras ERROR: FPGA type not readable (%d)\n",
           static_cast<int>(read));
    return read;
  }
  // The type is the top four bits: 0x10000000 gives 1 and leads to model 1044 with sensor id "70";
  // 0x20000000 gives 2 and leads to model 1799 with sensor id "95".
  const uint32_t type = v >> 28;
  const ZTPRODUCTINFO* product = nullptr;
  switch (type) {
    // Type 0 is the plain model: the id stays 914 and the name from the serial is kept.
    case 0:
      break;
    case 1:
    case 2:
      id = type == 1 ? kFpgaTypeModel1 : kFpgaTypeModel2;
      // The name is replaced when the product table knows the model; the sensor id below is stored
      // either way.
      if (FindModelFromModelId(id, &product) == 0 && product != nullptr &&
          product->model_name != nullptr) {
        (void)device->SetFeature(EAL_FEATURE_NAME, product->model_name);
      }
      (void)device->SetFeature(EAL_FEATURE_SENSOR_ID, type == 1 ? kFpgaTypeSensorId1 : kFpgaTypeSensorId2);
      break;
    default:
      KV_LOG(KV_DL_FATAL, "AssociateSpecialCameras ERROR: Error: FPGA.Type (%d) is not supported\n",
             static_cast<int>(type));
      return KV_INCORRECT_FPGA_TYPE;
  }
  // Looked up for the plain model too, so an installed table without a row for 914 refuses it
  // here. The model id is stored after this check, while name and sensor id may already have been
  // changed.
  const CameraDeviceDefinition* found = FindRow(id);
  if (found == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "AssociateSpecialCameras Error: Camera device definition not found for model id:%d\n",
           static_cast<int>(id));
    return KV_INVALID_DATA;
  }
  // Written on success alone, so a failed association leaves the caller's row as it was.
  if (row != nullptr) *row = found;
  (void)device->SetFeature(EAL_FEATURE_MODEL_ID, std::to_string(id).c_str());
  return KV_OK;
}

// ---------------------------------------------------------------------------
// Open

int32_t EAL_IF_PCIe::InitializeContexts(CAL_Context* ctx, EAL_Device* device, CAL_Context** out) {
  // On failure *out tells the caller how to clean up: still null means the layers were not yet in
  // use and ReleaseFailedOpen fits, while a set *out means the full CloseDeviceHandler is due.
  // Moving a step across the hand-out changes which of the two releases it.
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts started\n");
  const bool simulated = IsSimulator(device);
  char serial[kSerialSize] = "0";
  int32_t r = device->GetFeature(EAL_FEATURE_SERIAL_NUMBER, serial, sizeof(serial));
  if (r != KV_OK) return ExpectOk(r, kSerialLine);

  // Stays the serial's model for the whole function; a special camera's real model appears in row
  // and not in this id.
  const uint32_t id = GetModelIDFromAnySn(serial, 0);
  const CameraDeviceDefinition* row = FindRow(id);
  // Reads the camera through ctx's driver handle, which OpenDeviceHandler has to have stored
  // before. Unlike in Enumerate, a failure here ends the open.
  r = ExpectOk(AssociateSpecialCameras(device, serial, &ctx->DAL_ctx, &row), kAssociateLine);
  if (r != KV_OK) return r;

  // With the sensor start disabled an unknown model still opens on the fallback row and the id
  // checksum is not verified.
  if (_sensor_init_disabled) {
    if (row == nullptr) row = FallbackRow();
  } else {
    // Compares the serial's model, so a camera with a 914 serial is checked whatever its FPGA type
    // made of it.
    if (IsOneOf(id, kChecksumModels)) {
      r = ExpectOk(VerifyUniqueIdChecksum(device, &ctx->DAL_ctx), kChecksumLine);
      if (r != KV_OK) return r;
    }
  }
  if (row == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_PCIe Critical Error: Camera model was not recognized from SN:%s. Streaming "
           "functions might not work. *******\n",
           serial);
    return KV_INVALID_DATA;
  }

  // This call answers 0 for failure, the reverse of the calls around it. It has to precede the
  // reads of the sensor type and the interface type below, which take them from these attributes.
  if (DAL_SetAttributes(&ctx->DAL_ctx, &row->attributes) == 0) {
    KV_LOG(KV_DL_FATAL, "InitializeContexts Error: Camera model attributes are not set properly\n");
    return KV_INVALID_DATA;
  }
  if (row->FillSalHandlers == nullptr) {
    KV_LOG(KV_DL_FATAL, "InitializeContexts Error: Camera model does not defined FillSalHandlers\n");
    return KV_INVALID_DATA;
  }
  row->FillSalHandlers(&ctx->SAL_ctx);
  const bool lens = row->lens_type == CAMERA_LENS_CONTROLLER;

  // Correction layer by sensor type.
  static constexpr uint32_t kGpixel[] = {4, 35, 36, 39, 44};
  static constexpr uint32_t kCmv[] = {5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 37, 38, 57, 58, 73};
  static constexpr uint32_t kImx[] = {12, 19, 22, 24, 25, 29, 30, 41, 42, 43, 46, 47,
                                      48, 50, 52, 63, 64, 65, 66, 67, 68, 74};
  // These sensor types get the IMX handlers on interface type 8 alone; on another interface no
  // correction handlers are filled for them.
  static constexpr uint32_t kImxOnX4G3[] = {40, 45, 49, 69, 70};
  const uint32_t sensor_type = DAL_GetAttrSensorType(&ctx->DAL_ctx);
  // Set for the GPIXEL and CMV handlers, whose Open is called after the sensor has started. The
  // IMX handlers are filled without setting it, so their Open is not called here.
  bool scm_open = false;
  if (IsOneOf(sensor_type, kGpixel)) {
    ScmSensorGPIXEL_Fill_Handlers(&ctx->SCM_ctx);
    scm_open = true;
  } else if (IsOneOf(sensor_type, kCmv)) {
    ScmSensorCMV_Fill_Handlers(&ctx->SCM_ctx);
    scm_open = true;
  } else if (IsOneOf(sensor_type, kImx) ||
             (IsOneOf(sensor_type, kImxOnX4G3) && DAL_GetAttrInterfaceType(&ctx->DAL_ctx) == 8)) {
    ScmSensorIMX_Fill_Handlers(&ctx->SCM_ctx);
  }

  // The defaults go in first and the type's own fill runs over them; a type without a case gets
  // the defaults again.
  r = TAL_Default_Fill_Handlers(&ctx->TAL_ctx);
  if (r != GC_ERR_SUCCESS) return r;
  switch (CameraDeviceDefinition_TalType(*row)) {
    case 0: r = TAL_Common_Fill_Handlers(&ctx->TAL_ctx); break;
    case 2: r = TAL_Type_A_Fill_Handlers(&ctx->TAL_ctx); break;
    case 4: r = TAL_Scientific_PCIe_Fill_Handlers(&ctx->TAL_ctx); break;
    case 5: r = TAL_PCIE_ZL_TOF_Fill_Handlers(&ctx->TAL_ctx); break;
    default: r = TAL_Default_Fill_Handlers(&ctx->TAL_ctx); break;
  }
  if (r != GC_ERR_SUCCESS) return r;

  CHF_Common_Fill_Handlers(&ctx->CHF_ctx);
  r = CAL_InitContext(ctx);
  if (r != GC_ERR_SUCCESS) return r;

  if (simulated) {
    DAL_Simulator_CPC_Fill_Handlers(&ctx->DAL_ctx);
    // The common device record of its full size: the common handlers use
    // all of it.
    auto* record = static_cast<DAL_COMMON_Device*>(std::calloc(1, sizeof(DAL_COMMON_Device)));
    if (record == nullptr) return KV_MEMORY_ALLOCATION;
    // The record doubles as the driver handle so that it is not null; FreeSimulatedRecord relies
    // on both fields naming the same memory.
    ctx->DAL_ctx.os_driver_handle = record;
    ctx->DAL_ctx.device_ctx = record;
  } else {
    // Filled before the call because Initialize is itself one of these handlers. The driver
    // handle, device record and resource mutex were already stored by OpenDeviceHandler.
    DAL_PCIe_Fill_Handlers(&ctx->DAL_ctx);
    r = ctx->DAL_ctx.handlers.Initialize(&ctx->DAL_ctx);
    if (r != GC_ERR_SUCCESS) return ExpectOk(r, kDalInitializeLine);
  }

  if (lens) {
    // Bringing up the lens layer is limited to rows with a lens controller, and its failure ends
    // the open.
    LAL_EF_Fill_Handlers(&ctx->LAL_ctx);
    r = LAL_EF_Initialize(&ctx->LAL_ctx);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = USL_Fill_Handlers(&ctx->USL_ctx);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts Initialize MAL and FAL started\n");

  // Taken from the row and not from the serial: a 914 serial with FPGA type 1 is handled as 1044
  // from here on.
  const uint32_t model = row->attributes.model_id;
  if (IsOneOf(model, kZl377Models)) {
    // Runs over the common CHF handlers filled earlier, so it has to stay after them. This branch
    // is taken for simulated cameras as well.
    CHF_ZL377_Fill_Handlers(&ctx->CHF_ctx);
    KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts init ZV flash memory\n");
    r = ExpectOk(RawMemoryRegion(MAL_ZL377_CPUF_Fill_Handlers, &ctx->MAL_ctx_cpu_flash,
                                 &ctx->FAL_ctx_raw_flash, &ctx->FAL_ctx.cpu1_ctx, kCpuFlashSector),
                 kCpuFlashLine);
    if (r != KV_OK) return r;
    r = ExpectOk(RawMemoryRegion(MAL_ZL377_CPUEE_Fill_Handlers,
                                 &ctx->MAL_ctx_cpu_eeprom, &ctx->FAL_ctx_raw_eeprom,
                                 &ctx->FAL_ctx.eeprom_ctx, kCpuEepromSector),
                 kCpuEepromLine);
    if (r != KV_OK) return r;
    if (IsOneOf(model, kEepromDefectModels)) {
      // The defect area covers 0x8000 to 0x9FFF, inside the 0x10000 bytes given to the EEPROM
      // region above.
      ctx->FAL_ctx.eeprom_defects_supported = 1;
      ctx->FAL_ctx.eeprom_defects_offset = kEepromDefectOffset;
      ctx->FAL_ctx.eeprom_defects_size = kEepromDefectSize;
    }
  }

  if (simulated) {
    KV_LOG(KV_DL_WARNING,
           "EAL_IF_PCIe::InitializeContexts simulator will not use flash memories\n");
    KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::InitializeContexts Initialize MAL and FAL finished\n");
  } else {
    MAL_Context* fw = &ctx->MAL_ctx_fw_flash;
    MAL_ZI_Fill_Handlers(fw);
    // The area covers 0x800000 to 0x80FFFF, which fits even the smallest flash below, 0x1000000
    // bytes.
    fw->memory_info.data_area_offset = kFirmwareAreaOffset;
    fw->memory_info.data_area_size = kFirmwareAreaSize;
    // The geometry has to be known before UniversalFlash initialises this memory. The sizes give
    // 256 sectors of 0x10000, 512 sectors of 0x10000 and 256 sectors of 0x40000. A new flash model
    // needs its own case, or the camera is refused.
    switch (row->flash_model) {
      case CAMERA_FLASH_16M_64K:
        fw->memory_info.flash_size_bytes = 0x1000000;
        fw->memory_info.sector_size_bytes = 0x10000;
        break;
      case CAMERA_FLASH_32M_64K:
        fw->memory_info.flash_size_bytes = 0x2000000;
        fw->memory_info.sector_size_bytes = 0x10000;
        break;
      case CAMERA_FLASH_64M_256K:
        fw->memory_info.flash_size_bytes = 0x4000000;
        fw->memory_info.sector_size_bytes = 0x40000;
        break;
      default:
        KV_LOG(KV_DL_FATAL, "InitializeContexts Error: Camera memory flash model is not defined (%d)\n",
               static_cast<int>(row->flash_model));
        return KV_INVALID_DATA;
    }
    r = UniversalFlash(ctx);
    if (r != KV_OK) return r;
    // Has to follow UniversalFlash, which fills both addresses from the partition records and
    // would overwrite the zeros.
    if (IsOneOf(model, kNoFlashAddressModels)) {
      ctx->SAL_ctx.user_id_memory_address = 0;
      ctx->SAL_ctx.version_memory_address = 0;
    }
  }

  // The last check before the hand-out: a context refused here is released without commands to the
  // camera's layers.
  r = CAL_CheckContext(ctx);
  if (r != GC_ERR_SUCCESS) return ExpectOk(r, kCheckContextLine);

  // Hand-out: from here on the caller owns the context.
  *out = ctx;
  // Stored ahead of the sensor's Initialize below, so that the setting is in place when the sensor
  // layer starts.
  ctx->SAL_ctx.tolerate_frame_buffer_init_failure = _tolerate_frame_buffer_init_error ? 1 : 0;
  DS_HANDLE stream = nullptr;
  // The first step after the hand-out, so a failure from here on is cleaned up through
  // CloseDeviceHandler.
  r = ctx->DAL_ctx.handlers.DevOpenDataStream(&ctx->DAL_ctx, "SensorData", &stream);
  if (r != GC_ERR_SUCCESS) return ExpectOk(r, kOpenStreamLine);

  (void)TimeoutTimer_Start(&ctx->operation_timer, kOperationTimeoutMs);  // start tick kept in the timer

  SAL_Context* sal = &ctx->SAL_ctx;
  if (simulated) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_PCIe::InitializeContexts - Initializing PCIe simulator\n");
    // The simulated firmware lacks what the sensor's start asks of it (the
    // sensor training): its start fails, and the simulated camera opens
    // all the same, for its registers and stream.
    kv_discard(sal->handlers.Initialize(sal));
    r = GC_ERR_SUCCESS;
    KV_LOG(KV_DL_FATAL, "EAL_IF_PCIe::InitializeContexts - Initialize PCIe simulator finished\n");
  } else if (_sensor_init_disabled) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_PCIe::InitializeContexts - Warning: Sensor initialization is disabled\n");
    CHF_Handlers& chf = ctx->CHF_ctx.handlers;
    // Unit, register and value go in this order, because the write applies to the register
    // selected before it. All three come ahead of the sensor's Initialize, and a failure of one
    // ends the open.
    r = ExpectOk(chf.SetDeviceUnitSelector(&ctx->CHF_ctx, kUnitSensorLayer), kUnitSelectorLine);
    if (r != KV_OK) return r;
    r = ExpectOk(chf.SetDeviceUnitRegisterSelector(&ctx->CHF_ctx, kUnitRegisterSensorInitDisabled),
                 kUnitRegisterSelectorLine);
    if (r != KV_OK) return r;
    r = ExpectOk(chf.SetDeviceUnitRegister(&ctx->CHF_ctx, 1), kUnitRegisterLine);
    if (r != KV_OK) return r;
    r = sal->handlers.Initialize(sal);
  } else {
    r = sal->handlers.Initialize(sal);
  }
  // A sensor layer of a camera that does not start fails the open.
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_PCIe::InitializeContexts - Error: SAL Initialize\n");
    ctx->DAL_ctx.handlers.DataStreamClose(&ctx->DAL_ctx);
    // Two sensor-layer answers keep their meaning: -10011 becomes KV_ERR_FRAME_BUFFER_RAM_INIT and
    // -10012 becomes KV_INCORRECT_FPGA_TYPE. Another code is replaced by KV_NOT_INITIALIZED and is
    // not logged here.
    if (r == kSalFrameBufferInitError) return KV_ERR_FRAME_BUFFER_RAM_INIT;
    if (r == kSalIncorrectFpgaType) return KV_INCORRECT_FPGA_TYPE;
    return KV_NOT_INITIALIZED;
  }
  if (!simulated && !_sensor_init_disabled && scm_open && ctx->SCM_ctx.handlers.Open != nullptr) {
    // The corrections, the camera features and the cooling are served
    // without their start's success: a unit whose start failed (a model's
    // converter or cooler that does not answer in time) reports its own
    // failure on use, and the camera opens for everything else.
    kv_discard(ctx->SCM_ctx.handlers.Open(&ctx->SCM_ctx));
  }

  if (ctx->CHF_ctx.handlers.Initialize != nullptr) {
    kv_discard(ctx->CHF_ctx.handlers.Initialize(&ctx->CHF_ctx));
  }
  if (ctx->TAL_ctx.handlers.Initialize != nullptr) {
    kv_discard(ctx->TAL_ctx.handlers.Initialize(&ctx->TAL_ctx));
  }

  // Placed after the sensor's start because the texts are read through the sensor layer's
  // handlers; unreadable texts do not fail the open.
  ExportFeatures(ctx, device);

  // A simulated camera and one opened without its sensor start skip the user-set defaults, so no
  // factory set version is stored for them.
  if (simulated || _sensor_init_disabled) return KV_OK;
  if (ctx->USL_ctx.handlers.DeviceInitToDefaults != nullptr &&
      ctx->USL_ctx.handlers.DeviceInitToDefaults(&ctx->USL_ctx) == GC_ERR_SUCCESS) {
    // a known feature from the user-set layer's own text: cannot fail
    (void)device->SetFeature(EAL_FEATURE_FACTORY_SET_VERSION, ctx->USL_ctx.content_version);
  } else {
    KV_LOG(KV_DL_TRACE,
           "EAL_IF_PCIe::InitializeContexts - Warning: UserSet DeviceInitToDefaults failed");
  }
  return KV_OK;
}

// Releases what an open made before it handed the context out, in the
// close's order.
int32_t EAL_IF_PCIe::ReleaseFailedOpen(CAL_Context* ctx) {
  // Nothing reached the camera's layers yet that needs a command; only the
  // storage the file layer made goes. Each step below is clean-up after a
  // failure already answered, and fails only on a null context or handle.
  (void)FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&ctx->FAL_ctx_partitions);
  (void)FAL_KV_Flash_Files_FFS_Deinit(&ctx->FAL_ctx_ffs);
  // cam_simulator tells the two kinds apart. A simulated camera has no driver descriptor and no
  // locked buffers, so its record and simulator are all there is to release.
  if (ctx->DAL_ctx.cam_simulator != nullptr) {
    FreeSimulator(ctx);
    FreeSimulatedRecord(ctx);
  } else {
    (void)UnlockDriverFromApplication_PCIE(ctx->DAL_ctx.os_driver_handle);
    // The order matters: the buffers need both the open descriptor and the record, so the
    // descriptor is closed after them and the record freed after that.
    ReleaseCameraBuffers(ctx);
    CloseDriver(ctx);
    FreeCameraRecord(ctx);
  }
  CloseResourceMutex(ctx);
  FreeContext(ctx);
  return KV_OK;
}

// Creates the context, attaches either a simulator or a driver descriptor with its device record
// and mutex, then lets InitializeContexts fill the layers. Each failure releases just what exists
// by then, so a step added here needs its release in the failure branches that follow it.
int32_t EAL_IF_PCIe::OpenDeviceHandler(EAL_Device* device, void** handle) {
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::OpenDeviceHandler.\n");
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kKvApi,
      {"EAL_IF_PCIe", "OpenDeviceHandler", kOpenHandleNullLine,
       kOpenHandleInvalidLine});
  if (refused != 0) return refused;
  // The caller's variable receives a CAL_Context pointer; it is written to null before
  // InitializeContexts so that a set value marks the hand-out.
  auto** out = reinterpret_cast<CAL_Context**>(handle);
  if (device == nullptr) return KV_INVALID_ARG;
  CAL_Context* ctx = EAL_CreateCalContext();
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_PCIe::OpenDeviceHandler - error allocating CAL context.\n");
    return KV_MEMORY_ALLOCATION;
  }
  char path[kPathSize] = {};
  int32_t r = device->GetFeature(EAL_FEATURE_INSTANCE_PATH, path, sizeof(path));
  if (r != KV_OK) {
    LogExpected("OpenDeviceHandler", kOpenPathLine);
    FreeContext(ctx);
    return r;
  }
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::OpenDeviceHandler Device path:-%s-.\n", path);

  if (IsSimulator(device)) {
    *out = nullptr;
    auto* simulator = new (std::nothrow) Cam_Simulator_CPC();
    if (simulator == nullptr) {
      FreeContext(ctx);
      return KV_MEMORY_ALLOCATION;
    }
    // Stored before the allocation step, so that ReleaseFailedOpen finds the simulator and takes
    // the simulated branch even if it was just partly allocated.
    ctx->DAL_ctx.cam_simulator = simulator;
    if (!Cam_Simulator_CPC_Allocate(simulator, ctx)) {
      (void)ReleaseFailedOpen(ctx);  // clean-up; the allocation failure is answered
      return KV_MEMORY_ALLOCATION;
    }
    r = InitializeContexts(ctx, device, out);
    if (r != KV_OK) {
      KV_LOG(KV_DL_FATAL, "EAL_IF_PCIe::OpenDeviceHandler - simulator error InitializeContexts %d.\n",
             static_cast<int>(r));
      // clean-up after the failure answered below
      if (*out != nullptr) {
        (void)CloseDeviceHandler(*out);
        *out = nullptr;
      } else {
        (void)ReleaseFailedOpen(ctx);
      }
    }
    return r;
  }

  const DAL_PCIe_Driver* driver = DAL_PCIe_GetDriver();
  // Opened for reading and writing, where the enumeration asks for write access alone. The
  // descriptor stays open until CloseDriver.
  const int fd = driver->open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because freeing the context may change errno before it is compared.
    const int error = errno;
    FreeContext(ctx);
    // A camera that is in use gets its own answer, so a caller can tell it from a node that cannot
    // be opened at all.
    if (error == EBUSY) {
      KV_LOG(KV_DL_FATAL,
             "EAL_IF_PCIe::OpenDeviceHandler ERROR opening driver - Flag set - device already "
             "opened\n");
      return KV_RESOURCE_OR_FUNCTION_LOCKED;
    }
    KV_LOG(KV_DL_FATAL, "EAL_IF_PCIe::OpenDeviceHandler ERROR opening driver - Invalid handle\n");
    return KV_INVALID_HANDLE;
  }
  // Zeroed and of the full PCIe size although the context points at its common part; the PCIe back
  // end gets to the rest from there.
  auto* record = static_cast<DAL_PCIe_Device*>(std::calloc(1, sizeof(DAL_PCIe_Device)));
  if (record == nullptr) {
    driver->close(fd);
    KV_LOG(KV_DL_FATAL, "EAL_IF_PCIe::OpenDeviceHandler ERROR opening driver - Global alloc failed.\n");
    FreeContext(ctx);
    return KV_INVALID_HANDLE;
  }
  ctx->DAL_ctx.os_driver_handle = AsHandle(fd);
  // Keeps the address of the member, which FreeCameraRecord later passes to free as the start of
  // the whole allocation.
  ctx->DAL_ctx.device_ctx = &record->common;
  ctx->DAL_ctx.resource_lock = Ops().create_mutex();
  if (ctx->DAL_ctx.resource_lock == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_PCIe::OpenDeviceHandler couln't create communication sync mutex.\n");
    ReleaseCameraBuffers(ctx);
    CloseDriver(ctx);
    FreeCameraRecord(ctx);
    FreeContext(ctx);
    return KV_INVALID_HANDLE;
  }
  if (LockDriverForApplication_PCIE(fd != 0 ? AsHandle(fd) : nullptr) != KV_OK) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_PCIe::OpenDeviceHandler ERROR opening driver - Flag set - device already "
           "opened.\n");
    CloseResourceMutex(ctx);
    ReleaseCameraBuffers(ctx);
    CloseDriver(ctx);
    FreeCameraRecord(ctx);
    FreeContext(ctx);
    return KV_RESOURCE_OR_FUNCTION_LOCKED;
  }

  *out = nullptr;
  // From here ctx may change hands: a non-null *out after a failure means the hand-out happened
  // and the layers may be running.
  r = InitializeContexts(ctx, device, out);
  if (r == KV_OK) return KV_OK;
  KV_LOG(KV_DL_FATAL, "EAL_IF_PCIe::OpenDeviceHandler - error InitializeContexts %d.\n",
         static_cast<int>(r));
  EAL_ReleaseAfterFailedBringUp(*this, ctx, out,
                                [this](CAL_Context* c) { (void)ReleaseFailedOpen(c); });
  return r;
}

// ---------------------------------------------------------------------------
// Close

int32_t EAL_IF_PCIe::CloseDeviceHandler(void* handle) {
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::CloseDeviceHandler\n");
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kKvApi,
      {"EAL_IF_PCIe", "CloseDeviceHandler", kCloseHandleNullLine,
       kCloseHandleInvalidLine});
  if (refused != 0) return refused;
  CAL_Context* ctx = EAL_CalContextOfHandle(handle);
  if (ctx == nullptr) return KV_INVALID_HANDLE;
  // A simulated camera has no driver to unlock or close, so the layer release and the driver steps
  // are passed over. The context goes last because the two calls before it find their memory
  // through it.
  if (ctx->DAL_ctx.cam_simulator != nullptr &&
      Cam_Simulator_GetDescendantFlag(ctx->DAL_ctx.cam_simulator) != 0) {
    FreeSimulator(ctx);
    FreeSimulatedRecord(ctx);
    FreeContext(ctx);
    return KV_OK;
  }
  // Paired with UnLockOpening below; no return lies between the two, and one added there would
  // leave the lock held.
  LockOpening("CloseDeviceHandler");
  // The camera is released whatever a layer answers; the first failure is
  // answered.
  const int32_t released = ReleaseLayers(ctx);
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::CloseDeviceHandler driver flag clear\n");
  // fails only on a null driver handle; the handle is closed below either way
  (void)UnlockDriverFromApplication_PCIE(ctx->DAL_ctx.os_driver_handle);
  // Has to stay before CloseDriver, since unlocking the buffers' pages goes through the open
  // descriptor, and before FreeCameraRecord, since the buffers are reached through the record.
  ReleaseCameraBuffers(ctx);
  KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::CloseDeviceHandler driver close handle\n");
  CloseDriver(ctx);
  if (ctx->DAL_ctx.device_ctx != nullptr) {
    KV_LOG(KV_DL_TRACE, "EAL_IF_PCIe::CloseDeviceHandler driver free PCIeDev\n");
    FreeCameraRecord(ctx);
  }
  CloseResourceMutex(ctx);
  UnLockOpening("CloseDeviceHandler");
  FreeContext(ctx);
  // Held in a local because the context is gone by now; a failure reported here does not mean the
  // handle is still valid.
  return released;
}
