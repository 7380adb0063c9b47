// The simulated USB3 camera.
#include "Layers/DAL/simulator/DAL_Simulator_USB3.h"

#include <atomic>
#include <cstring>

#include "API/kvGenTL/common/BufferCopy.h"
#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_Default_Handlers.h"
#include "platform/kv_log.h"

namespace {

// Line quoted by the fixed failure messages of this file; none is given for
// them, so each carries 0.
constexpr int kLineNullArgument = 0;

// The speed code the simulated camera reports: SuperSpeed.
constexpr uint8_t kSuperSpeedCode = 3;

// Moved only by Allocate and Deallocate, once for each call with a non-null simulator. It is
// atomic because simulators of different contexts may be made and released on different threads.
std::atomic<int32_t> g_live_simulators{0};

// The argument must be a string literal, as it is joined to its neighbours when compiled. __func__
// names the function that expands the macro, so the message points at the handler that failed.
#define SIMU_FATAL(words)                                                                    \
  KV_LOG(KV_DL_FATAL,                                                                        \
         "kvFGenTL Fatal error: " words " in:../Layers/DAL/DAL_Simulator_USB3 %s/Line:%d\n", \
         __func__, kLineNullArgument)

// Returns from the function that uses it, so it fits only handlers that return GC_ERROR. The
// do/while wrapper makes it one statement, which lets it stand as the whole body of an if without
// braces.
#define SIMU_REQUIRE(pointer, name)   \
  do {                                \
    if ((pointer) == nullptr) {       \
      SIMU_FATAL(name " is NULL");    \
      return GC_ERR_INVALID_PARAMETER; \
    }                                 \
  } while (0)

// The cast is unchecked: a context that carries these handlers must hold a Cam_Simulator_USB3 in
// cam_simulator, not another descendant. The register and data handlers turn a null result into
// GC_ERR_NOT_IMPLEMENTED.
Cam_Simulator_USB3* Usb3Of(DAL_Context* ctx) {
  if (DAL_IsSimulatorReady(ctx) == 0) return nullptr;
  return static_cast<Cam_Simulator_USB3*>(ctx->cam_simulator);
}

// ---- stubs of the slots no fill sets ----

#define SIMU_STUB(slot, name, def, ret, ...)                                      \
  ret Usb3Stub_##name(DAL_Context* __VA_OPT__(, ) __VA_ARGS__) {                  \
    KV_LOG(KV_DL_TRACE, "Handler not implemented for Simulator_USB3_GetDriverVersion\n"); \
    return static_cast<ret>(GC_ERR_NOT_IMPLEMENTED);                              \
  }
// Each entry of the list becomes one stub with the exact signature of its slot, so it can be
// assigned without a cast. __VA_OPT__ drops the comma for slots that take the context alone.
#define DAL_HANDLER SIMU_STUB
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
#undef SIMU_STUB

// Reads the same list a second time, now to assign the stubs. A slot that already holds a handler
// keeps it, and slots from DAL_HANDLER_REQUIRED_COUNT upwards are left as they are, null included.
void FillEmptyWithStubs(DAL_Handlers& h) {
#define DAL_HANDLER(slot, name, def, ret, ...) \
  if ((slot) < DAL_HANDLER_REQUIRED_COUNT && h.name == nullptr) h.name = Usb3Stub_##name;
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
}

// This handler and the next are assigned at the very end of the fill, so they replace whatever the
// shared fills put in those two slots.
[[nodiscard]] GC_ERROR FlushNotImplemented(DAL_Context*) {
  KV_LOG(KV_DL_TRACE, "Simulator_USB3_FlushQueue_AcqQueueAllDiscard not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}
[[nodiscard]] GC_ERROR NewBufferNotImplemented(DAL_Context*, uint32_t, DAL_COMMON_Buffer*) {
  KV_LOG(KV_DL_TRACE, "Simulator_USB3_Device_NewBufferEventComes not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

// The sum is made in 64 bits: address 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and
// pass. Address 65,535 fits with length 1 but not 2, and address 65,536 fits only with length 0.
[[nodiscard]] bool RangeFits(uint32_t address, uint32_t length) {
  return uint64_t{address} + length <= SIM_USB3_ADDRESS_COUNT;
}

}  // namespace

// ---------------------------------------------------------------------------
// Register file and device memory

void Cam_Simulator_USB3::GrowRegisters(uint32_t unit) {
  // Values and flags grow together, so one bounds check on the address covers both. The unit must
  // already be reduced below 256 and the outer tables sized by Allocate. A grown unit takes 320
  // KiB here: 256 KiB of values and 64 KiB of flags.
  if (registers[unit].size() < SIM_USB3_ADDRESS_COUNT) {
    registers[unit].resize(SIM_USB3_ADDRESS_COUNT, 0);
    register_defined[unit].resize(SIM_USB3_ADDRESS_COUNT, 0);
  }
}

// Works as GrowRegisters does, with one flag for each byte: 128 KiB for a grown unit. New bytes
// are 0, which DataRead relies on for gaps inside a range.
void Cam_Simulator_USB3::GrowMemory(uint32_t unit) {
  if (memory[unit].size() < SIM_USB3_ADDRESS_COUNT) {
    memory[unit].resize(SIM_USB3_ADDRESS_COUNT, 0);
    memory_defined[unit].resize(SIM_USB3_ADDRESS_COUNT, 0);
  }
}

bool Cam_Simulator_USB3::RegPush(uint32_t unit, uint32_t address, uint32_t value) {
  // Keeps the index inside the tables; unit 257 therefore reaches the same registers as unit 1.
  unit %= SIM_USB3_UNIT_COUNT;
  GrowRegisters(unit);
  if (address >= SIM_USB3_ADDRESS_COUNT) {
    KV_LOG(KV_DL_WARNING,
           "Cam_Simulator_USB3::RegPush WARNING : simulated sensor register does not exist at "
           "addr:x%x\n",
           address);
    return false;
  }
  registers[unit][address] = value;
  // The flag separates a register written with 0, which RegPop reports as true, from one never
  // written, which also gives 0 but reports false.
  register_defined[unit][address] = 1;
  return true;
}

bool Cam_Simulator_USB3::RegPop(uint32_t unit, uint32_t address, uint32_t* value) {
  unit %= SIM_USB3_UNIT_COUNT;
  GrowRegisters(unit);
  // The bounds test must stay first: it stops the flag lookup from running past the end of the
  // array.
  if (address >= SIM_USB3_ADDRESS_COUNT || register_defined[unit][address] == 0) {
    KV_LOG(KV_DL_WARNING,
           "Cam_Simulator_USB3::RegPop WARNING : simulated sensor register does not exist at "
           "addr:x%x or it has undefined value\n",
           address);
    // The caller's variable is never left as it was: an unset register is 0.
    *value = 0;
    return false;
  }
  *value = registers[unit][address];
  return true;
}

bool Cam_Simulator_USB3::DataWrite(uint32_t unit, uint32_t address, const void* source,
                                   uint32_t length) {
  unit %= SIM_USB3_UNIT_COUNT;
  GrowMemory(unit);
  // A block is stored whole or not at all: 10 bytes at 65,530 would end at 65,540, so the 6 bytes
  // that do fit are dropped too.
  if (!RangeFits(address, length)) {
    KV_LOG(KV_DL_WARNING,
           "Cam_Simulator_USB3::DataWrite WARNING : simulated device memory space does not "
           "exist at addr:x%x\n",
           address);
    return false;
  }
  // WriteData lets a null pointer through when the length is 0, so memcpy must not be reached with
  // it.
  if (length == 0) return true;
  std::memcpy(memory[unit].data() + address, source, length);
  std::memset(memory_defined[unit].data() + address, 1, length);
  return true;
}

bool Cam_Simulator_USB3::DataRead(uint32_t unit, uint32_t address, void* destination,
                                  uint32_t length) {
  unit %= SIM_USB3_UNIT_COUNT;
  GrowMemory(unit);
  // Handled before the flag test because address 65,536 with length 0 fits the range, yet has no
  // flag to look up. The destination may be null here.
  if (length == 0) return RangeFits(address, 0);
  // The first byte alone decides. With only bytes 100 to 103 written, reading 8 bytes at 100 gives
  // those four, then four zeros, and returns true; reading 8 bytes at 98 gives eight zeros and
  // returns false.
  if (!RangeFits(address, length) || memory_defined[unit][address] == 0) {
    KV_LOG(KV_DL_WARNING,
           "Cam_Simulator_USB3::DataRead WARNING : simulated device memory space does not "
           "exist at addr:x%x or it has undefined value\n",
           address);
    // Memory never written reads 0, also into the caller's buffer.
    std::memset(destination, 0, length);
    return false;
  }
  std::memcpy(destination, memory[unit].data() + address, length);
  return true;
}

// ---------------------------------------------------------------------------
// Life

bool Cam_Simulator_USB3_Allocate(Cam_Simulator_USB3* simulator, CAL_Context* owner) {
  if (simulator == nullptr) return false;
  // Counted before the outcome is known, so a failed Allocate needs its Deallocate as well, or the
  // live count stays one too high.
  g_live_simulators.fetch_add(1);
  const bool ok = Cam_Simulator_Create(simulator, owner);
  KV_LOG(KV_DL_TRACE, "Allocating descendant of Cam_Simulator::Cam_Simulator_USB3\n");
  simulator->descendant_flag = 1;
  // One element for each unit keeps an idle simulator small; all 256 units at full size would take
  // 112 MiB. The Grow methods enlarge a unit when it is first used.
  simulator->registers.assign(SIM_USB3_UNIT_COUNT, std::vector<uint32_t>(1, 0));
  simulator->register_defined.assign(SIM_USB3_UNIT_COUNT, std::vector<uint8_t>(1, 0));
  simulator->memory.assign(SIM_USB3_UNIT_COUNT, std::vector<uint8_t>(1, 0));
  simulator->memory_defined.assign(SIM_USB3_UNIT_COUNT, std::vector<uint8_t>(1, 0));
  return ok;
}

void Cam_Simulator_USB3_Deallocate(Cam_Simulator_USB3* simulator) {
  if (simulator == nullptr) return;
  KV_LOG(KV_DL_TRACE, "Deallocating descendant of Cam_Simulator::Cam_Simulator_USB3\n");
  // Swapping with an empty temporary gives the storage back at once, where clear() would keep the
  // capacity for as long as the object lives. Afterwards the tables have no units, so no register
  // or memory access may follow until Allocate runs again.
  std::vector<std::vector<uint32_t>>().swap(simulator->registers);
  std::vector<std::vector<uint8_t>>().swap(simulator->register_defined);
  std::vector<std::vector<uint8_t>>().swap(simulator->memory);
  std::vector<std::vector<uint8_t>>().swap(simulator->memory_defined);
  Cam_Simulator_Destroy(simulator);
  simulator->descendant_flag = 0;
  // Call this once for each Allocate: every call with a non-null pointer lowers the count.
  g_live_simulators.fetch_sub(1);
}

int32_t Cam_Simulator_USB3_LiveCount() { return g_live_simulators.load(); }

// ---------------------------------------------------------------------------
// Slot handlers

GC_ERROR Simulator_USB3_DevOpenDataStream(DAL_Context* ctx, const char* sDataStreamID,
                                          DS_HANDLE* phDataStream) {
  KV_LOG(KV_DL_TRACE, "Simulator_USB3_DevOpenDataStream started\n");
  SIMU_REQUIRE(ctx, "ctx");
  SIMU_REQUIRE(sDataStreamID, "sDataStreamID");
  SIMU_REQUIRE(phDataStream, "phDataStream");
  if (ctx->stream_open != 0) {
    KV_LOG(KV_DL_TRACE, "Simulator_USB3_DevOpenDataStream stream is already open - ignored\n");
    return GC_ERR_SUCCESS;
  }
  *phDataStream = ctx;
  // The handle given out is the context itself, so opening allocates nothing and the handle is
  // valid only as long as the context.
  ctx->stream_open = 1;
  KV_LOG(KV_DL_TRACE, "Simulator_USB3_DevOpenDataStream finished\n");
  return GC_ERR_SUCCESS;
}

GC_ERROR Simulator_USB3_Initialize(DAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "Simulator_USB3_Initialize started\n");
  SIMU_REQUIRE(ctx, "ctx");
  // The bridge's speed code of a SuperSpeed link.
  ctx->cx3_usb_speed = kSuperSpeedCode;
  KV_LOG(KV_DL_TRACE, "Simulator_USB3_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

GC_ERROR Simulator_USB3_WriteData(DAL_Context* ctx, uint32_t unit, uint32_t address,
                                  const void* data, uint32_t length) {
  // The simulator is looked up before the arguments are checked, so with none ready the answer is
  // GC_ERR_NOT_IMPLEMENTED even if data is null.
  Cam_Simulator_USB3* s = Usb3Of(ctx);
  if (s == nullptr) {
    KV_LOG(KV_DL_ERROR, "Simulator_USB3_WriteData ERROR : USB3 simulator not found !\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  if (length != 0) SIMU_REQUIRE(data, "data");
  // The simulated device answers every access, as a bus that ignores an address nothing is mapped
  // at: a write there is lost.
  (void)s->DataWrite(unit, address, data, length);
  return GC_ERR_SUCCESS;
}

GC_ERROR Simulator_USB3_ReadData(DAL_Context* ctx, uint32_t unit, uint32_t address, void* data,
                                 uint32_t length) {
  Cam_Simulator_USB3* s = Usb3Of(ctx);
  if (s == nullptr) {
    KV_LOG(KV_DL_ERROR, "Simulator_USB3_ReadData ERROR : USB3 simulator not found !\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // A null buffer is accepted for an empty read only. Otherwise the buffer is always filled, with
  // zeros if DataRead refuses the range.
  if (length != 0) SIMU_REQUIRE(data, "data");
  // The simulated device answers every access, as a bus that ignores an address nothing is mapped
  // at: a read there gives 0.
  (void)s->DataRead(unit, address, data, length);
  return GC_ERR_SUCCESS;
}

GC_ERROR Simulator_USB3_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t address,
                               uint32_t value) {
  // A write to address 65,536 leaves a warning in the log and still returns success; reading it
  // back gives 0.
  Cam_Simulator_USB3* s = Usb3Of(ctx);
  if (s == nullptr) {
    KV_LOG(KV_DL_ERROR, "Simulator_USB3_SetReg ERROR : USB3 simulator not found !\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // The simulated device answers every access, as a bus that ignores an address nothing is mapped
  // at: a write there is lost.
  (void)s->RegPush(unit, address, value);
  return GC_ERR_SUCCESS;
}

GC_ERROR Simulator_USB3_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t address,
                               uint32_t* value) {
  // When no simulator is ready, *value is left untouched; on success it is always set.
  Cam_Simulator_USB3* s = Usb3Of(ctx);
  if (s == nullptr) {
    KV_LOG(KV_DL_ERROR, "Simulator_USB3_GetReg ERROR : USB3 simulator not found !\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  SIMU_REQUIRE(value, "value");
  // The simulated device answers every access, as a bus that ignores an address nothing is mapped
  // at: a read there gives 0.
  (void)s->RegPop(unit, address, value);
  return GC_ERR_SUCCESS;
}

GC_ERROR Simulator_USB3_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                                          void* pBuffer, size_t* piSize) {
  KV_LOG(KV_DL_TRACE, "Simulator_USB3_DataStreamGetInfo id:%d\n", static_cast<int>(iInfoCmd));
  SIMU_REQUIRE(ctx, "ctx");
  SIMU_REQUIRE(piType, "piType");
  SIMU_REQUIRE(piSize, "piSize");
  BufferCopy v;
  if (!DAL_Simulator_FixedStreamInfo(ctx, iInfoCmd, &v)) {
    KV_LOG(KV_DL_WARNING, "Simulator_USB3_DataStreamGetInfo Warning: not implemented infoCmd:%d\n",
           static_cast<int>(iInfoCmd));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // pBuffer is the one pointer not checked above, since under GenTL a null buffer asks for the
  // size alone.
  return v.CopyValue(piType, pBuffer, piSize);
}

// Accepts null for both arguments and writes the status on failure too. Present means that a
// simulator is stored in the context; DAL_IsSimulatorReady is not consulted.
GC_ERROR Simulator_USB3_GetDeviceConnectionStatus(DAL_Context* ctx, int32_t* status) {
  const bool present = ctx != nullptr && ctx->cam_simulator != nullptr;
  if (status != nullptr) *status = present ? 1 : 0;
  return present ? GC_ERR_SUCCESS : GC_ERR_ERROR;
}

// ---------------------------------------------------------------------------
// Fill

void DAL_Simulator_USB3_Fill_Handlers(DAL_Context* ctx) {
  if (ctx == nullptr) return;
  DAL_Default_Fill_Handlers(ctx);
  DAL_COMMON_Fill_Handlers(ctx);
  DAL_Simulator_Fill_Handlers(ctx);
  DAL_Handlers& h = ctx->handlers;
  // Must follow the three shared fills, so that stubs take only the slots those left empty. The
  // assignments below then overwrite shared handlers and stubs alike, which is why they come last.
  FillEmptyWithStubs(h);
  h.DevOpenDataStream = Simulator_USB3_DevOpenDataStream;
  h.Initialize = Simulator_USB3_Initialize;
  h.WriteData = Simulator_USB3_WriteData;
  h.ReadData = Simulator_USB3_ReadData;
  h.SetReg = Simulator_USB3_SetReg;
  h.GetReg = Simulator_USB3_GetReg;
  h.DataStreamGetInfo = Simulator_USB3_DataStreamGetInfo;
  h.GetDeviceConnectionStatus = Simulator_USB3_GetDeviceConnectionStatus;
  h.Low_FlushQueue_AcqQueueAllDiscard = FlushNotImplemented;
  h.Low_Device_NewBufferEventComes = NewBufferNotImplemented;
}
