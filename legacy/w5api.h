// Legacy library core: the shared camera context, the process-local context
// table, the device handle with its transport table, the handle checks and the
// library's locks.
//
// A camera opened by the legacy library keeps its state in one named POSIX
// shared-memory object (`_CAMERA`). The process that creates it owns it (its
// process id in the first word); other processes see that the camera is taken.
// The layout is a shared-memory format: every field sits at a fixed byte
// offset, checked below with static_assert. The areas named reserved_* belong
// to other parts of the library, which give them their own fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvApi/kvApiEntry.h"
#include "legacy/ztCameraFtbl.h"
#include "platform/os_layer.h"

struct ZTUSBDEVICE;
struct ZTDEVICEHANDLE;
struct _CAMERA;
struct SAL_w5API_Sensor;

// Signature of a valid handle (0xDEADBABA).
constexpr uint32_t kZtHandleSignature = 0xDEADBABAu;
// The all-ones handle value that every check refuses.
inline ZTDEVICEHANDLE* const kZtInvalidHandle =
    reinterpret_cast<ZTDEVICEHANDLE*>(~uintptr_t{0});

// Size of the shared camera context.
constexpr size_t kCameraContextSize = 473680;
// Rows of the process-local context table.
constexpr uint32_t kCameraContextTableSize = 128;
// Image processors and sensor-correction objects kept per context.
constexpr uint32_t kContextProcessorCount = 8;
constexpr uint32_t kContextCorrectorCount = 2;
// Places of the column and row FPN correctors among them.
constexpr uint32_t kContextColumnFpnCorrector = 0;
constexpr uint32_t kContextRowFpnCorrector = 1;

// Device kinds of a handle.
enum : uint8_t {
  ZT_DEVICE_KIND_1 = 1,
  ZT_DEVICE_KIND_USB20 = 2,
  ZT_DEVICE_KIND_PCIE = 4,
  ZT_DEVICE_KIND_VIRTUAL = 8,
  ZT_DEVICE_KIND_USB30 = 16,
};

// Privilege of a handle: the owner of the context or a viewer.
constexpr uint32_t kZtPrivilegeOwner = 0;
constexpr uint32_t kZtPrivilegeViewer = 2;

// Device-information ids read through the transport's ReadQlet.
constexpr uint32_t ZT40_OFFSET_MODEL = 18480;
constexpr uint32_t ZT40_OFFSET_FWVER = 18484;
constexpr uint32_t ZT40_OFFSET_SERN = 18520;
constexpr uint32_t ZT40_OFFSET_HWN2 = 18522;
constexpr uint32_t ZT40_OFFSET_SENSOR_SERN = 18526;
constexpr uint32_t ZT40_OFFSET_CHUNK = 18620;
constexpr uint32_t ZT40_OFFSET_SERN_EXT = 65278;

// ---------------------------------------------------------------------------
// The legacy sensor handler table: 48 slots, each empty (null) or a handler
// that takes the device's sensor object first and answers a SAL return code
// (0 done). The slots, their names, arguments and results and the
// initialisers that fill them are the rows of legacy/w5apiSalSlots.def. The
// legacy core and the correctors call slots by position.

// One coefficient pair of a fixed-pattern-noise unit.
struct SAL_FpnCoefPair {
  float offset;
  float gain;
};
static_assert(sizeof(SAL_FpnCoefPair) == 8);

// SAL return codes.
enum : int32_t {
  SAL_RET_OK = 0,
  SAL_RET_INVALID_ARG = 1,
  SAL_RET_INVALID_SENSOR = 2,
  SAL_RET_WRITE_ERROR = 3,
  SAL_RET_IO_ERROR = 4,
  SAL_RET_NOT_SUPPORTED = 5,
  SAL_RET_NOT_READY = 6,
  SAL_RET_BINNING_NOT_SUPPORTED = 7,
};

// SAL sensor types 0-7 (3 has no sensor).
constexpr uint32_t kSalTypeCount = 8;

// Fill column of a slot: the common initialiser and the SAL types' own.
constexpr uint32_t SAL_FILL_COMMON = 1u << 8;
[[nodiscard]] constexpr uint32_t SAL_FILL_TYPE(uint32_t type) { return 1u << type; }
constexpr uint32_t SAL_FILL_TYPES_0_7 = 0xFFu;

// The parameter list of a slot: the sensor object, then the row's arguments.
#define SAL_SLOT_PARAMS(...) (SAL_w5API_Sensor * sensor __VA_ARGS__)

// One function type per slot: SAL_<Name>Fn.
#define SAL_SLOT(slot, Name, Result, Arguments, Fill) \
  typedef Result(*SAL_##Name##Fn) SAL_SLOT_PARAMS Arguments;
#include "legacy/w5apiSalSlots.def"

// The names the column and row correctors use.
typedef SAL_EnableColFpnCorrectionFn SAL_EnableFpnCorrectionFn;
typedef SAL_SetColFpnCorrectionReloadIndexFn SAL_SetFpnCorrectionReloadIndexFn;

constexpr uint32_t kSalHandlerSlotCount = 48;

struct SAL_w5API_Handlers {
#define SAL_SLOT(slot, Name, Result, Arguments, Fill) SAL_##Name##Fn Name;
#define SAL_SLOT_EMPTY(slot, Name) void* Name;
#include "legacy/w5apiSalSlots.def"
};
static_assert(sizeof(SAL_w5API_Handlers) == kSalHandlerSlotCount * sizeof(void*));
// Every row sits at its slot, and the rows are 0-47 in order.
#define SAL_SLOT(slot, Name, Result, Arguments, Fill) \
  static_assert(offsetof(SAL_w5API_Handlers, Name) == (slot) * sizeof(void*), #Name);
#define SAL_SLOT_EMPTY(slot, Name) \
  static_assert(offsetof(SAL_w5API_Handlers, Name) == (slot) * sizeof(void*), #Name);
#include "legacy/w5apiSalSlots.def"
static_assert(offsetof(SAL_w5API_Handlers, EnableColFpnCorrection) == 42 * sizeof(void*));
static_assert(offsetof(SAL_w5API_Handlers, SetColFpnCorrectionReloadIndex) ==
              43 * sizeof(void*));
static_assert(offsetof(SAL_w5API_Handlers, LoadColFpnCorrectionData) == 44 * sizeof(void*));
static_assert(offsetof(SAL_w5API_Handlers, EnableRowFpnCorrection) == 45 * sizeof(void*));
static_assert(offsetof(SAL_w5API_Handlers, SetRowFpnCorrectionReloadIndex) ==
              46 * sizeof(void*));
static_assert(offsetof(SAL_w5API_Handlers, LoadRowFpnCorrectionData) == 47 * sizeof(void*));

// One row of the slot table, for walking it.
struct SAL_SlotRow {
  uint32_t slot;
  const char* name;
  uint32_t fill;  // 0 for a slot no initialiser writes
};
inline constexpr SAL_SlotRow kSalSlotRows[] = {
#define SAL_SLOT(slot, Name, Result, Arguments, Fill) {slot, #Name, (Fill)},
#define SAL_SLOT_EMPTY(slot, Name) {slot, #Name, 0},
#include "legacy/w5apiSalSlots.def"
};
static_assert(sizeof(kSalSlotRows) / sizeof(kSalSlotRows[0]) == kSalHandlerSlotCount);

// The handler in slot `slot` as an untyped pointer (null when empty).
inline void* salSlotEntry(const SAL_w5API_Handlers* table, uint32_t slot) {
  return reinterpret_cast<void* const*>(table)[slot];
}

// One ROI window of the sensor layer: enabled, then the four geometry values
// in sensor units in the order the legacy core fills them.
struct SAL_RoiWindow {
  uint32_t enabled;
  uint32_t geometry[4];
};
static_assert(sizeof(SAL_RoiWindow) == 20);

// The settings record as the sensor object reads it: the record's context id
// byte, mode flags and output format, the image window, the copy of the mode
// record's geometry the getters need, exposure and gain. The full record of
// the timing-generator mode will take this place; only these members are
// read here.
struct SAL_SettingsRecord {
  uint8_t context_id;
  uint8_t packing10;            // 10-bit packing flag
  uint8_t reserved_2[2];
  uint32_t mode_flags;          // bit 3: 8-bit transport
  uint32_t output_bit_depth;
  uint32_t offset_x;
  uint32_t width;
  uint32_t offset_y;
  uint32_t height;
  uint32_t Htotal;              // the mode's full width
  uint32_t total_lines;         // the mode's full height
  uint32_t HactvStart;
  uint32_t VactvStart;
  uint32_t h_unit;              // sensor columns per image pixel step
  uint32_t v_unit;              // sensor rows per image pixel step
  uint32_t exposure_us;
  double gain_db;
};
static_assert(sizeof(SAL_SettingsRecord) <= 128);

// ---------------------------------------------------------------------------
// The shared camera context.

#pragma pack(push, 8)
struct _CAMERA {
  uint32_t owner_pid;                 // 0: no owner
  uint8_t reserved_4[4];
  uint32_t model_family;              // 0 zt, 1 zf/zl, 2 za, 3 zy, 5 zk, 6 ze
  uint32_t context_id;                // serial number or alternate id
  char context_name[16];              // extended serial-number text or empty
  char device_user_id[4096];          // USB 3.0 cameras
  uint8_t reserved_4128[10288 - 4128];
  // Image streaming of the USB transports: bytes per USB packet
  // (m_maxBytes), bytes per buffer (m_maxBufferSize), the buffer count N and
  // the transfers kept in flight M (set by the family drivers), packets per
  // buffer, the USB 2.0 packet-size flag, the buffer area and the buffer of
  // the latest completed transfer.
  int32_t stream_max_bytes;
  int32_t stream_max_buffer_size;
  uint32_t stream_buffer_count;
  uint32_t stream_in_flight_count;
  uint32_t stream_packets_per_buffer;
  int32_t stream_usb20_packet_size_flag;
  uint8_t* stream_area_start;
  uint8_t* stream_area_end;
  uint8_t reserved_10328[10336 - 10328];
  uint8_t* stream_current_buffer;
  // The ze family's pixel clock and maximum pixel clock in Hz.
  uint32_t ze_pixel_clock_hz;
  uint32_t ze_max_pixel_clock_hz;
  // Flash geometry: read flag (non-zero once read), erase block size,
  // partition 0 base and size, partition 1 base and size; the transport's
  // DetectEEPROMsize writes the partition words.
  uint32_t flash_geometry[6];
  uint32_t flash_size;
  uint32_t flash_sector_size;
  uint32_t fpga_image_address;
  uint32_t factory_info_address[2];   // the first is where factory information is read
  uint8_t reserved_10396[10400 - 10396];
  HANDLE context_mutex;               // taken by the blocking acquisition
  uint32_t open_count;                // acquisitions not yet released
  uint8_t reserved_10412[10424 - 10412];
  HANDLE worker_thread;               // (HANDLE)-1 when none
  ZTDEVICEHANDLE* acquisition_handle;
  uint8_t reserved_10440[11800 - 10440];
  HANDLE second_mutex;
  uint8_t reserved_11808[11816 - 11808];
  HANDLE context_event;
  uint8_t reserved_11824[20088 - 11824];
  int32_t bitmap_filter;
  uint8_t reserved_20092[20096 - 20092];
  double white_balance[3];            // red, green, blue
  double color_matrix[16];            // row by row
  double processing_values[3];
  int32_t processing_value_8;
  uint8_t reserved_20276[20424 - 20276];
  uint32_t status_thread_running;
  uint8_t reserved_20428[20992 - 20428];
  void* heap_block_20992;             // freed by the last close of the owner
  uint8_t reserved_21000[21048 - 21000];
  CameraFtbl camera_ftbl;             // filled by the family initialisers
  uint8_t reserved_21744[63896 - 21744];
  HANDLE event_63896;
  uint8_t reserved_63904[359504 - 63904];
  HANDLE mutex_359504;                // the TG load lock (ztTgLoadLock)
  HANDLE mutex_359512;                // the field queue's mutex (ztFieldQueueMutex)
  uint8_t reserved_359520[359528 - 359520];
  HANDLE event_359528;
  uint8_t reserved_359536[359832 - 359536];
  HANDLE event_359832;
  HANDLE event_359840;
  uint8_t reserved_359848[359880 - 359848];
  uint32_t virtual_camera;            // 1 for the virtual camera
  uint8_t reserved_359884[362860 - 359884];
  uint32_t zero_at_creation;
  uint8_t reserved_362864[362912 - 362864];
  double color_factor_362912;
  uint8_t reserved_362920[362944 - 362920];
  double color_factor_362944;
  uint8_t reserved_362952[362976 - 362952];
  double color_factors_362976[4];     // 362976, 362984, 362992, 363000
  uint8_t reserved_363008[363016 - 363008];
  uint8_t v3api_state[398344 - 363016];  // third-generation API state block
  void* owner_block_398344;
  void* owner_block_398352;
  uint8_t reserved_398360[473144 - 398360];
  SAL_w5API_Handlers sal_handlers;    // legacy SAL handler table
  uint32_t sal_initialised;
  uint8_t reserved_473532[473536 - 473532];
  // The column and row FPN correctors (each stored as its ScmCorrectorA
  // base), null until created.
  void* correctors[kContextCorrectorCount];
  uint8_t reserved_473552[473568 - 473552];
  void* processors[kContextProcessorCount];
  void* owner_block_473632;
  uint32_t owner_word_473640;
  uint8_t reserved_473644[473656 - 473644];
  void* last_close_block_473656;
  uint8_t reserved_473664[kCameraContextSize - 473664];
};
#pragma pack(pop)

static_assert(sizeof(_CAMERA) == kCameraContextSize);
static_assert(offsetof(_CAMERA, owner_pid) == 0);
static_assert(offsetof(_CAMERA, model_family) == 8);
static_assert(offsetof(_CAMERA, context_id) == 12);
static_assert(offsetof(_CAMERA, context_name) == 16);
static_assert(offsetof(_CAMERA, device_user_id) == 32);
static_assert(offsetof(_CAMERA, stream_max_bytes) == 10288);
static_assert(offsetof(_CAMERA, stream_usb20_packet_size_flag) == 10308);
static_assert(offsetof(_CAMERA, stream_area_start) == 10312);
static_assert(offsetof(_CAMERA, stream_current_buffer) == 10336);
static_assert(offsetof(_CAMERA, ze_pixel_clock_hz) == 10344);
static_assert(offsetof(_CAMERA, ze_max_pixel_clock_hz) == 10348);
static_assert(offsetof(_CAMERA, flash_geometry) == 10352);
static_assert(offsetof(_CAMERA, flash_size) == 10376);
static_assert(offsetof(_CAMERA, flash_sector_size) == 10380);
static_assert(offsetof(_CAMERA, factory_info_address) == 10388);
static_assert(offsetof(_CAMERA, context_mutex) == 10400);
static_assert(offsetof(_CAMERA, open_count) == 10408);
static_assert(offsetof(_CAMERA, worker_thread) == 10424);
static_assert(offsetof(_CAMERA, acquisition_handle) == 10432);
static_assert(offsetof(_CAMERA, second_mutex) == 11800);
static_assert(offsetof(_CAMERA, context_event) == 11816);
static_assert(offsetof(_CAMERA, bitmap_filter) == 20088);
static_assert(offsetof(_CAMERA, white_balance) == 20096);
static_assert(offsetof(_CAMERA, color_matrix) == 20120);
static_assert(offsetof(_CAMERA, processing_values) == 20248);
static_assert(offsetof(_CAMERA, processing_value_8) == 20272);
static_assert(offsetof(_CAMERA, status_thread_running) == 20424);
static_assert(offsetof(_CAMERA, heap_block_20992) == 20992);
static_assert(offsetof(_CAMERA, camera_ftbl) == 21048);
static_assert(offsetof(_CAMERA, event_63896) == 63896);
static_assert(offsetof(_CAMERA, mutex_359504) == 359504);
static_assert(offsetof(_CAMERA, mutex_359512) == 359512);
static_assert(offsetof(_CAMERA, event_359528) == 359528);
static_assert(offsetof(_CAMERA, event_359832) == 359832);
static_assert(offsetof(_CAMERA, event_359840) == 359840);
static_assert(offsetof(_CAMERA, virtual_camera) == 359880);
static_assert(offsetof(_CAMERA, zero_at_creation) == 362860);
static_assert(offsetof(_CAMERA, color_factor_362912) == 362912);
static_assert(offsetof(_CAMERA, color_factor_362944) == 362944);
static_assert(offsetof(_CAMERA, color_factors_362976) == 362976);
static_assert(offsetof(_CAMERA, v3api_state) == 363016);
static_assert(offsetof(_CAMERA, owner_block_398344) == 398344);
static_assert(offsetof(_CAMERA, owner_block_398352) == 398352);
static_assert(offsetof(_CAMERA, sal_handlers) == 473144);
static_assert(offsetof(_CAMERA, sal_initialised) == 473528);
static_assert(sizeof(_CAMERA::sal_handlers) == 473528 - 473144);
static_assert(offsetof(_CAMERA, correctors) == 473536);
static_assert(offsetof(_CAMERA, processors) == 473568);
static_assert(offsetof(_CAMERA, owner_block_473632) == 473632);
static_assert(offsetof(_CAMERA, owner_word_473640) == 473640);
static_assert(offsetof(_CAMERA, last_close_block_473656) == 473656);

// Processor types of the eight image processors, in the order of the
// `processors` fields.
inline constexpr uint32_t kContextProcessorTypes[kContextProcessorCount] = {
    32, 21, 22, 23, 28, 26, 24, 30};

// ---------------------------------------------------------------------------
// Process-local table of mapped contexts.

struct CameraContextEntry {
  uint32_t context_id;
  uint32_t used;          // 0 free, 1 used
  HANDLE mapping;
  _CAMERA* camera;
  int32_t handle_count;   // handles of this process on the context
  char name[20];
};

extern CameraContextEntry CameraContextTable[kCameraContextTableSize];

// ---------------------------------------------------------------------------
// The device handle and its transport table.

typedef DWORD (*ZtCloseFn)(ZTDEVICEHANDLE* h, ZTUSBDEVICE* device) __attribute__((warn_unused_result));
typedef DWORD (*ZtReadQletFn)(ZTDEVICEHANDLE* h, DWORD id, DWORD* value) __attribute__((warn_unused_result));
typedef DWORD (*ZtReadQletStringFn)(ZTDEVICEHANDLE* h, DWORD id, char* text,
                                    DWORD size) __attribute__((warn_unused_result));
typedef DWORD (*ZtWriteQletFn)(ZTDEVICEHANDLE* h, DWORD id, DWORD value) __attribute__((warn_unused_result));
typedef DWORD (*ZtReadTGMemoryFn)(ZTDEVICEHANDLE* h, int32_t channel,
                                  DWORD address, DWORD length, void* out) __attribute__((warn_unused_result));
typedef DWORD (*ZtWriteTGMemoryFn)(ZTDEVICEHANDLE* h, int32_t channel,
                                   DWORD address, DWORD length,
                                   const void* data) __attribute__((warn_unused_result));
typedef DWORD (*ZtWriteTGBlockFn)(ZTDEVICEHANDLE* h, DWORD address,
                                  DWORD byte_count, const DWORD* words) __attribute__((warn_unused_result));
typedef DWORD (*ZtContextFn)(ZTDEVICEHANDLE* h, _CAMERA* camera) __attribute__((warn_unused_result));
typedef DWORD (*ZtContextCountFn)(ZTDEVICEHANDLE* h, _CAMERA* camera,
                                  DWORD count) __attribute__((warn_unused_result));
typedef DWORD (*ZtAllocTransferPoolFn)(ZTDEVICEHANDLE* h, _CAMERA* camera,
                                       DWORD zero, DWORD value1, DWORD value2) __attribute__((warn_unused_result));
typedef DWORD (*ZtHandleFn)(ZTDEVICEHANDLE* h) __attribute__((warn_unused_result));
typedef DWORD (*ZtGetDriverVersionFn)(ZTDEVICEHANDLE* h, DWORD* version) __attribute__((warn_unused_result));
typedef DWORD (*ZtStartDataStreamFn)(ZTDEVICEHANDLE* h, DWORD zero,
                                     _CAMERA* camera) __attribute__((warn_unused_result));
typedef DWORD (*ZtReadEEPROMFn)(ZTDEVICEHANDLE* h, DWORD address, DWORD length,
                                void* out) __attribute__((warn_unused_result));
typedef DWORD (*ZtWriteEEPROMFn)(ZTDEVICEHANDLE* h, DWORD address,
                                 DWORD length, const void* data) __attribute__((warn_unused_result));
typedef DWORD (*ZtEraseEEPROMFn)(ZTDEVICEHANDLE* h, DWORD address,
                                 DWORD length) __attribute__((warn_unused_result));
typedef DWORD (*ZtWaitForImageFn)(ZTDEVICEHANDLE* h, _CAMERA* camera,
                                  DWORD milliseconds) __attribute__((warn_unused_result));

// Operations of a camera's transport, filled at open. An empty slot is null.
struct ZTTRANSPORT {
  ZtCloseFn Close;
  ZtReadQletFn ReadQlet;
  ZtReadQletStringFn ReadQletString;
  ZtWriteQletFn WriteQlet;
  ZtReadTGMemoryFn ReadTGMemory;
  ZtWriteTGMemoryFn WriteTGMemory;
  ZtWriteTGBlockFn WriteTGBlock;
  void* Unused7;
  ZtContextFn IsochStopImageAcquisition;
  ZtContextCountFn IsochStartImageAcquisition;
  ZtContextFn IsochAcquireFirstImage;
  ZtContextFn IsochAcquireImage;
  ZtContextFn FreeTransferPool;
  ZtAllocTransferPoolFn AllocTransferPool;
  ZtHandleFn IsDeviceExist;
  ZtGetDriverVersionFn GetDriverVersion;
  ZtContextCountFn CalculateResources;
  ZtContextFn StartVideoStream;
  ZtHandleFn StopVideoStream;
  ZtStartDataStreamFn StartDataStream;
  ZtHandleFn StopDataStream;
  ZtReadEEPROMFn ReadEEPROM;
  ZtWriteEEPROMFn WriteEEPROM;
  ZtEraseEEPROMFn EraseEEPROM;
  ZtHandleFn DetectEEPROMsize;
  ZtWaitForImageFn WaitForImage;
};
static_assert(sizeof(ZTTRANSPORT) == 26 * sizeof(void*));

// The legacy sensor object inside every handle.
struct SAL_w5API_Sensor {
  ZTDEVICEHANDLE* handle;
  _CAMERA* camera;
  uint32_t sal_type;
};

constexpr size_t kZtPathSize = 2048;

struct ZTDEVICEHANDLE {
  // First word of every handle object: the camera API marks third-generation
  // handles here (0x49505133). The legacy library never reads it.
  uint32_t api_magic;
  ZTUSBDEVICE* device;        // transport's device record
  uint32_t signature;         // kZtHandleSignature while valid
  HANDLE resource_mutex;      // the device record's mutex
  ZTTRANSPORT transport;
  uint32_t context_id;
  char context_name[16];
  uint8_t device_kind;        // ZT_DEVICE_KIND_*
  HANDLE mapping;
  _CAMERA* camera;
  uint32_t privilege;         // kZtPrivilegeOwner or kZtPrivilegeViewer
  uint32_t table_index;       // row of CameraContextTable
  char instance_path[kZtPathSize];
  char location_path[kZtPathSize];
  SAL_w5API_Sensor sensor;
};
static_assert(offsetof(ZTDEVICEHANDLE, api_magic) == 0,
              "the API magic is the first word of a handle object");

extern "C" {

// Context creation, use and clean-up.
[[nodiscard]] int32_t ztCreateCameraContext(ZTDEVICEHANDLE* handle, uint32_t id,
                              const char* name);
_CAMERA* ztAcquireCameraContext(ZTDEVICEHANDLE* handle, int32_t block);
void ztReleaseCameraContext(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                            int32_t block);
void ztCleanupCameraContext(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztGetProcessHandleCount(ZTDEVICEHANDLE* handle);
[[nodiscard]] bool ztIsContextOwner(ZTDEVICEHANDLE* handle);
// Writes the processing defaults of a new context.
void ztInitContextDefaults(_CAMERA* camera);

// The enumeration lock (w5api_InterEnumMutex) and the per-device resource lock.
[[nodiscard]] int32_t LockMultipleProcessAccess(int32_t take);
[[nodiscard]] int32_t unLockMultipleProcessAccess(int32_t release);
[[nodiscard]] int32_t LockResourceAccess(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t unLockResourceAccess(ZTDEVICEHANDLE* handle);

}  // extern "C"

// Name of the shared-memory object of a handle's context as handed to
// CreateFileMapping (without the leading '/'). False when it does not fit.
[[nodiscard]] bool ztContextObjectName(const ZTDEVICEHANDLE* handle, uint32_t id, char* out,
                         size_t size);

// ---------------------------------------------------------------------------
// Handle checks framing every legacy function. `file` names the source for
// the trace hook ("w5api", "ztApi" or a transport's file).

#define ZT_TRACE_CONTEXT(file, tag, handle, context)                        \
  TraceCameraContext((file), __LINE__, __func__, (tag), (handle), (context))

#define CHECK_SIGNATURE(file, handle)                                       \
  do {                                                                      \
    ZT_TRACE_CONTEXT(file, "CHECK_SIGNATURE", handle, nullptr);             \
    if ((handle) == kZtInvalidHandle || (handle) == nullptr ||              \
        (handle)->signature != kZtHandleSignature) {                        \
      return KV_INVALID_HANDLE;                                             \
    }                                                                       \
  } while (0)

#define CHECK_PRIVILEGES(file, handle)                                      \
  do {                                                                      \
    ZT_TRACE_CONTEXT(file, "CHECK_PRIVILEGES", handle, nullptr);            \
    if ((handle) == kZtInvalidHandle || (handle) == nullptr) {              \
      return KV_INVALID_HANDLE;                                             \
    }                                                                       \
    if ((handle)->privilege != kZtPrivilegeOwner) {                         \
      return KV_NOT_ENOUGH_PRIVILEGES;                                      \
    }                                                                       \
  } while (0)

#define GETCAMCONTEXT(file, handle, camera)                                 \
  do {                                                                      \
    ZT_TRACE_CONTEXT(file, "GETCAMCONTEXT", handle, nullptr);               \
    (camera) = ztAcquireCameraContext((handle), 0);                         \
    if ((camera) == nullptr) return KV_ERRORCAMCONTEXT;                     \
  } while (0)

#define GETCAMCONTEXT_BLOCK(file, handle, camera)                           \
  do {                                                                      \
    ZT_TRACE_CONTEXT(file, "GETCAMCONTEXT_BLOCK", handle, nullptr);         \
    (camera) = ztAcquireCameraContext((handle), 1);                         \
    if ((camera) == nullptr) return KV_ERRORCAMCONTEXT;                     \
  } while (0)

#define FREECAMCONTEXT(file, handle, camera)                                \
  do {                                                                      \
    ZT_TRACE_CONTEXT(file, "FREECAMCONTEXT", handle, camera);               \
    ztReleaseCameraContext((handle), (camera), 0);                          \
  } while (0)

#define FREECAMCONTEXT_BLOCK(file, handle, camera)                          \
  do {                                                                      \
    ZT_TRACE_CONTEXT(file, "FREECAMCONTEXT_BLOCK", handle, camera);         \
    ztReleaseCameraContext((handle), (camera), 1);                          \
  } while (0)
