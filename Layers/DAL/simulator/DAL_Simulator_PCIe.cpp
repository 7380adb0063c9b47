// The simulated PCIe camera and its CPC variant.
#include "Layers/DAL/simulator/DAL_Simulator_PCIe.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "API/kvGenTL/common/BufferCopy.h"
#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/DAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "platform/kv_log.h"

// The sensor handlers whose presence in the owner's sensor table chooses a
// variant of the serial sensor interfaces. Weak: a build without those
// sensor files has neither variant.
[[nodiscard]] int32_t SAL_GMAX_SetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t value)
    __attribute__((weak));
[[nodiscard]] int32_t SAL_IMX_Common_GetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t* value)
    __attribute__((weak));

namespace {

// Line numbers quoted by the fixed failure messages of this file; none is
// given for them, so each carries 0.
constexpr int kLineNullArgument = 0;
constexpr int kLineStartStreaming = 0;

// These register numbers index the simulator's register array directly. The ones handled in
// SideEffect change stored state as soon as they are written; the others simply keep the value
// last written.
constexpr uint32_t kRegDmaControl = 0;
constexpr uint32_t kRegClockControl = 17;
constexpr uint32_t kRegStreamControl = 23;
constexpr uint32_t kRegStreamState = 46;
constexpr uint32_t kRegSerialSensor = 64;
constexpr uint32_t kRegSerialSensorData = 65;
constexpr uint32_t kRegByteSensor = 66;
constexpr uint32_t kDmaStart = 3;
constexpr uint32_t kDmaIdle = 0x400;
constexpr uint32_t kStreamEnable = 0x10;
constexpr uint32_t kSensorTypeByteIdle = 4;
constexpr uint32_t kStreamUnit = DAL_UNIT_CAMERA_REG;

// Membership in this list is what lets DAL_Simulator_CPC_Fill_Handlers replace the plain PCIe
// handlers. With a sensor type outside it, a context keeps the PCIe set.
constexpr uint32_t kCpcSensorTypes[] = {40, 45, 49, 57, 58, 73};

// Raised and lowered only by the CPC allocate and deallocate functions, so plain PCIe simulators
// are not counted.
std::atomic<int32_t> g_live_simulators{0};

// The words are joined to the surrounding text by literal concatenation, so they must be a string
// literal. __func__ is the function that expands the macro, so a failure inside OpenStream is
// logged under that name and not under its public caller.
#define SIMP_FATAL(words, line)                                                            \
  KV_LOG(KV_DL_FATAL,                                                                      \
         "kvFGenTL Fatal error: " words " in:../Layers/DAL/DAL_Simulator_PCIe %s/Line:%d\n", \
         __func__, line)

// Returns from the enclosing function on null, so it fits only functions that can return a
// GC_ERROR. The do/while wrapper makes it a single statement that is usable under an if without
// braces.
#define SIMP_REQUIRE(pointer, name)                   \
  do {                                                \
    if ((pointer) == nullptr) {                       \
      SIMP_FATAL(name " is NULL", kLineNullArgument); \
      return GC_ERR_INVALID_PARAMETER;                \
    }                                                 \
  } while (0)

// The readiness test comes first and gives null when it fails. The cast itself is unchecked, so
// these handlers must be installed only on a context whose simulator really is a
// Cam_Simulator_PCIe.
Cam_Simulator_PCIe* PcieOf(DAL_Context* ctx) {
  if (DAL_IsSimulatorReady(ctx) == 0) return nullptr;
  return static_cast<Cam_Simulator_PCIe*>(ctx->cam_simulator);
}

// Adds a second condition to PcieOf: the register mapping must exist. It is null after a failed
// mmap and after deallocation, and callers then get the same "not found" answer as with no
// simulator. The downcast is unchecked, so the object has to be a Cam_Simulator_CPC.
Cam_Simulator_CPC* CpcOf(DAL_Context* ctx) {
  Cam_Simulator_PCIe* pcie = PcieOf(ctx);
  if (pcie == nullptr) return nullptr;
  auto* cpc = static_cast<Cam_Simulator_CPC*>(pcie);
  return cpc->cpc_registers != nullptr ? cpc : nullptr;
}

// The result points into the owner and is not a separate object, so it is valid only as long as
// the owner is.
SAL_Context* OwnerSensor(Cam_Simulator* simulator) {
  return simulator->owner != nullptr ? &simulator->owner->SAL_ctx : nullptr;
}

// The camera-register read of the side effects: undefined reads 0.
[[nodiscard]] uint32_t ReadBack(Cam_Simulator_PCIe* s, uint32_t reg) {
  const uint32_t v = s->registers[reg];
  if (v != SIM_PCIE_UNDEFINED) return v;
  KV_LOG(KV_DL_WARNING,
         "Simulator_PCIe_GetReg WARNING : returning undefined value for simulated sensor "
         "register at addr:x%x\n",
         reg);
  return 0;
}

// Reads the sensor's own bank, which is separate from the camera registers. An entry that was
// never written holds the undefined marker and reads as 0 with a warning.
[[nodiscard]] uint32_t ReadSensorBank(Cam_Simulator_PCIe* s, uint32_t address) {
  const uint32_t v = s->sensor_registers[address];
  if (v != SIM_PCIE_UNDEFINED) return v;
  KV_LOG(KV_DL_WARNING,
         "Simulator_PCIe_GetReg WARNING : returning undefined value for simulated FPGA "
         "register at addr:x%x\n",
         address);
  return 0;
}

// Plays the sensor's side of the serial interface after register 64 is written. The command word
// is decoded, the sensor bank is read or written at once, and register 64 is then rewritten to
// show the access as finished. The word has two layouts, chosen by which handler the owner's
// sensor table holds.
void SerialSensorAccess(Cam_Simulator_PCIe* s, uint32_t v) {
  SAL_Context* sensor = OwnerSensor(s);
  // The function address is tested before the comparison because a weak function that is not
  // linked in has a null address, which would otherwise match an empty handler slot.
  const bool gmax = SAL_GMAX_SetSensorRegister != nullptr && sensor != nullptr &&
                    sensor->handlers.SetSensorRegister == &SAL_GMAX_SetSensorRegister;
  if (gmax) {
    // A zero command does nothing, and neither does a stored undefined marker, since ReadBack
    // turns that into 0.
    if (v == 0) return;
    const uint32_t address = v & 0xFFFFu;
    if ((v & 0x10000u) != 0) {
      // Bit 16 marks a write. The data sits left-aligned in register 65, so the top bits are
      // shifted down by the sensor's value width: with a width of 12, 0xABC00000 is stored as
      // 0xABC. A width outside 1 to 32 has no valid shift and stores 0.
      const uint32_t width = sensor->sensor_register_value_bits;
      const uint32_t data = ReadBack(s, kRegSerialSensorData);
      s->sensor_registers[address] =
          (width >= 1 && width <= 32) ? static_cast<uint32_t>(uint64_t{data} >> (32 - width)) : 0;
    } else {
      // A read hands its result back through register 65, the same register that carries the data
      // of a write.
      s->registers[kRegSerialSensorData] = ReadSensorBank(s, address);
    }
    // Clearing the command register ends the access, for reads and writes alike.
    s->registers[kRegSerialSensor] = 0;
    return;
  }
  // In this layout bits 24 to 30 hold a length, bits 16 to 22 the address, bit 23 the write flag
  // and bits 0 to 15 the data. The length is halved, rounding up, and 8 is taken off to get the
  // number of data bits: 39 gives 20, then 12.
  const uint32_t n = (v >> 24) & 0x7Fu;
  const uint32_t t = (n + 1) / 2;
  const uint32_t a = (v >> 16) & 0x7Fu;
  if ((v & 0x800000u) != 0) {
    // The data is left-aligned in the low 16 bits. For 0xA785ABC0 the length is 39 and the address
    // 5, so 0xABC0 is shifted right by 4 and 0xABC is stored at address 5. Halved lengths of 8 or
    // less leave no data bits and store 0; 24 or more keep all 16.
    const uint32_t w = t > 8 ? t - 8 : 0;
    const uint32_t data = w >= 16 ? (v & 0xFFFFu) : ((v & 0xFFFFu) >> (16 - w));
    s->sensor_registers[a] = data;
    // Only bit 31 is dropped, so the example word reads back as 0x2785ABC0.
    s->registers[kRegSerialSensor] = v & 0x7FFFFFFFu;
  } else {
    const uint64_t d = ReadSensorBank(s, a);
    // Rebuilds the command word around the value read. With length 39, address 5 and value 0xABC
    // the result is 0x27850ABC. The length is recomputed from its halved form, so an even one such
    // as 40 comes back as 39. For length 0 the unsigned subtraction wraps, which is harmless to
    // the final remainder because 2^31 divides 2^64.
    const uint64_t word = d + (uint64_t{2} * t - 1) * (uint64_t{1} << 24) +
                          uint64_t{a} * (uint64_t{1} << 16) + (uint64_t{1} << 23);
    // The remainder keeps bits 0 to 30, so bit 31 is clear just as it is after a write.
    s->registers[kRegSerialSensor] = static_cast<uint32_t>(word % (uint64_t{1} << 31));
  }
}

// Handles the byte-wide interface behind register 66: a 15-bit address in bits 8 to 22 and a data
// byte in bits 0 to 7. A read overwrites register 66 with the value found, while a write leaves
// the command word standing there.
void ByteSensorAccess(DAL_Context* ctx, Cam_Simulator_PCIe* s, uint32_t v) {
  const uint32_t a = (v >> 8) & 0x7FFFu;
  const uint32_t b = v & 0xFFu;
  // For this sensor type the bank is never touched. A command with bit 31 set just clears the
  // register, and any other value stays as written.
  if (ctx->attributes.sensor_type == kSensorTypeByteIdle) {
    if ((v & 0x80000000u) != 0) s->registers[kRegByteSensor] = 0;
    return;
  }
  SAL_Context* sensor = OwnerSensor(s);
  const bool imx = SAL_IMX_Common_GetSensorRegister != nullptr && sensor != nullptr &&
                   sensor->handlers.GetSensorRegister == &SAL_IMX_Common_GetSensorRegister;
  // Here bit 23 set means read, and its absence means write. 0x00801200 reads address 0x12, and
  // 0x00001234 writes 0x34 to that address.
  if (imx) {
    if ((v & 0x800000u) != 0) {
      s->registers[kRegByteSensor] = ReadSensorBank(s, a);
    } else {
      s->sensor_registers[a] = b;
    }
    return;
  }
  // The other layout turns the sense round and uses bit 24 as a write flag: 0x01001234 writes 0x34
  // to address 0x12, while 0x00001200 reads that address.
  if ((v & 0x1000000u) != 0) {
    s->sensor_registers[a] = b;
  } else {
    s->registers[kRegByteSensor] = ReadSensorBank(s, a);
  }
}

// Runs after the new value has been stored and works from that stored value. It changes the arrays
// directly instead of going through SetReg, so one effect cannot set off another.
void SideEffect(DAL_Context* ctx, Cam_Simulator_PCIe* s, uint32_t reg) {
  switch (reg) {
    case kRegDmaControl:
      // A start command is replaced at once by the idle value, so a later read sees a transfer
      // that has already ended.
      if (ReadBack(s, reg) == kDmaStart) s->registers[reg] = kDmaIdle;
      break;
    case kRegClockControl: {
      const uint32_t v = ReadBack(s, reg);
      // Bit 0 is raised whenever it was written as 0, and writing bits 0 and 1 together resets the
      // register. So 0 becomes 1, 2 becomes 3, 3 becomes 0, and 1 stays 1.
      if ((v & 1u) == 0) {
        s->registers[reg] = v | 1u;
      } else if ((v & 2u) != 0) {
        s->registers[reg] = 0;
      }
      break;
    }
    case kRegStreamControl:
      // A nonzero write sets the stream state to 1. Writing 0 leaves the state register as it was.
      if (ReadBack(s, reg) != 0) s->registers[kRegStreamState] = 1;
      break;
    case kRegSerialSensor:
      SerialSensorAccess(s, ReadBack(s, reg));
      break;
    case kRegByteSensor:
      ByteSensorAccess(ctx, s, ReadBack(s, reg));
      break;
    default:
      break;
  }
}

// ---- stubs of the slots neither fill sets ----

#define SIMP_STUB(slot, name, def, ret, ...)                                             \
  ret PcieStub_##name(DAL_Context* __VA_OPT__(, ) __VA_ARGS__) {                         \
    KV_LOG(KV_DL_TRACE, "Handler not implemented for PCIe simulator\n");                 \
    return static_cast<ret>(GC_ERR_NOT_IMPLEMENTED);                                     \
  }                                                                                      \
  ret CpcStub_##name(DAL_Context* __VA_OPT__(, ) __VA_ARGS__) {                          \
    KV_LOG(KV_DL_TRACE, "Handler not implemented for CPC Simulator\n");                  \
    return static_cast<ret>(GC_ERR_NOT_IMPLEMENTED);                                     \
  }
// The handler list is expanded once per purpose, here to define a pair of stubs for each entry and
// further down to assign them. DAL_HANDLER must therefore be defined before each include and
// undefined after it, and the list itself must stay includable more than once.
#define DAL_HANDLER SIMP_STUB
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
#undef SIMP_STUB

void FillEmptyWithPcieStubs(DAL_Handlers& h) {
// Only null slots below the required count are filled, so handlers installed earlier survive.
// Slots from that count upward may stay null, and callers have to test them.
#define DAL_HANDLER(slot, name, def, ret, ...) \
  if ((slot) < DAL_HANDLER_REQUIRED_COUNT && h.name == nullptr) h.name = PcieStub_##name;
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
}

void FillEmptyWithCpcStubs(DAL_Handlers& h) {
#define DAL_HANDLER(slot, name, def, ret, ...) \
  if ((slot) < DAL_HANDLER_REQUIRED_COUNT && h.name == nullptr) h.name = CpcStub_##name;
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
}

// The simulated cameras report no capability: a yes/no slot.
[[nodiscard]] uint32_t NoCapability(DAL_Context*, uint32_t) { return 0; }

// Reports on the presence of the simulator pointer alone, without the readiness test of PcieOf.
// The status output is optional; the return code carries the same answer.
[[nodiscard]] GC_ERROR ConnectionStatus(DAL_Context* ctx, int32_t* status) {
  const bool present = ctx != nullptr && ctx->cam_simulator != nullptr;
  if (status != nullptr) *status = present ? 1 : 0;
  return present ? GC_ERR_SUCCESS : GC_ERR_ERROR;
}

[[nodiscard]] GC_ERROR PcieFlushNotImplemented(DAL_Context*) {
  KV_LOG(KV_DL_TRACE, "Simulator_PCIe_FlushQueue_AcqQueueAllDiscard not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}
[[nodiscard]] GC_ERROR PcieNewBufferNotImplemented(DAL_Context*, uint32_t, DAL_COMMON_Buffer*) {
  KV_LOG(KV_DL_FATAL, "Simulator_PCIe_Device_NewBufferEventComes not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}
[[nodiscard]] GC_ERROR CpcFlushNotImplemented(DAL_Context*) {
  KV_LOG(KV_DL_TRACE, "Simulator_CPC_FlushQueue_AcqQueueAllDiscard not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}
[[nodiscard]] GC_ERROR CpcNewBufferNotImplemented(DAL_Context*, uint32_t, DAL_COMMON_Buffer*) {
  KV_LOG(KV_DL_TRACE, "Simulator_CPC_Device_NewBufferEventComes not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}
[[nodiscard]] GC_ERROR CpcStreamInfoNotImplemented(DAL_Context*, uint32_t, int32_t*, void*, size_t*) {
  KV_LOG(KV_DL_TRACE, "Simulator_CPC_DataStreamGetInfo not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}
[[nodiscard]] int32_t CpcAcquisitionRefused(SAL_Context*) { return GC_ERR_NOT_IMPLEMENTED; }

}  // namespace

// ---------------------------------------------------------------------------
// Life

bool Cam_Simulator_PCIe_Create(Cam_Simulator_PCIe* simulator, CAL_Context* owner) {
  if (simulator == nullptr) return false;
  const bool ok = Cam_Simulator_Create(simulator, owner);
  // The arrays are filled even when the base creation failed, so the registers are in a defined
  // state whatever is returned. The marker is what separates "never written" from a stored 0.
  std::fill(std::begin(simulator->registers), std::end(simulator->registers),
            SIM_PCIE_UNDEFINED);
  std::fill(std::begin(simulator->sensor_registers), std::end(simulator->sensor_registers),
            SIM_PCIE_UNDEFINED);
  KV_LOG(KV_DL_TRACE, "Allocating descendant of Cam_Simulator::Cam_Simulator_PCIe\n");
  simulator->descendant_flag = 1;
  return ok;
}

bool Cam_Simulator_CPC_Allocate(Cam_Simulator_CPC* simulator, CAL_Context* owner) {
  if (simulator == nullptr) return false;
  // Counted before anything can fail, so a call that returns false has still raised the count.
  // Cam_Simulator_CPC_Deallocate is what lowers it again, and it copes with a missing mapping.
  g_live_simulators.fetch_add(1);
  const bool ok = Cam_Simulator_PCIe_Create(simulator, owner);
  // Anonymous pages read zero and take memory only once written.
  const size_t bytes = size_t{SIM_CPC_UNIT_COUNT} * SIM_PCIE_REGISTER_COUNT * sizeof(uint32_t);
  // The mapping holds one block of SIM_PCIE_REGISTER_COUNT words per unit, laid end to end.
  // MAP_NORESERVE avoids reserving swap for the full size up front.
  void* file = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  simulator->cpc_registers = file == MAP_FAILED ? nullptr : static_cast<uint32_t*>(file);
  KV_LOG(KV_DL_TRACE, "Allocating descendant of Cam_Simulator_PCIe::Cam_Simulator_CPC\n");
  simulator->descendant_flag = 1;
  if (simulator->cpc_registers == nullptr) return false;
  // Only this leading part is marked undefined. The words after it keep the zero of fresh pages,
  // so reading them gives 0 without a warning, and the pages stay untouched until a register in
  // them is written.
  std::fill(simulator->cpc_registers, simulator->cpc_registers + SIM_CPC_UNDEFINED_REGISTERS,
            SIM_PCIE_UNDEFINED);
  return ok;
}

void Cam_Simulator_CPC_Deallocate(Cam_Simulator_CPC* simulator) {
  if (simulator == nullptr) return;
  KV_LOG(KV_DL_TRACE, "Deallocating descendant of Cam_Simulator_PCIe::Cam_Simulator_CPC\n");
  // The length must equal the one used in the mmap call. Clearing the pointer makes CpcOf reject
  // the simulator from here on and keeps a second unmap from happening.
  if (simulator->cpc_registers != nullptr) {
    munmap(simulator->cpc_registers,
           size_t{SIM_CPC_UNIT_COUNT} * SIM_PCIE_REGISTER_COUNT * sizeof(uint32_t));
    simulator->cpc_registers = nullptr;
  }
  Cam_Simulator_Destroy(simulator);
  simulator->descendant_flag = 0;
  // Lowered on each call with a non-null simulator, so call this once per allocation or the count
  // drifts.
  g_live_simulators.fetch_sub(1);
}

int32_t Cam_Simulator_CPC_LiveCount() { return g_live_simulators.load(); }

bool DAL_Simulator_IsCpcSensorType(uint32_t sensor_type) {
  for (uint32_t type : kCpcSensorTypes) {
    if (type == sensor_type) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Registers of the simulated PCIe camera (the unit is ignored)

GC_ERROR Simulator_PCIe_SetReg(DAL_Context* ctx, uint32_t, uint32_t reg, uint32_t value) {
  Cam_Simulator_PCIe* s = PcieOf(ctx);
  if (s == nullptr) {
    KV_LOG(KV_DL_ERROR, "Simulator_PCIe_SetReg ERROR : PCIe simulator not found !\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // An address outside the array is logged and dropped, yet reported as success, so callers cannot
  // learn of it from the return code.
  if (reg >= SIM_PCIE_REGISTER_COUNT) {
    KV_LOG(KV_DL_WARNING,
           "Simulator_PCIe_SetReg WARNING : simulated sensor register does not exist at "
           "addr:x%x\n",
           reg);
    return GC_ERR_SUCCESS;
  }
  // The value must be stored before the side effect runs, because SideEffect reads it back from
  // the array. What GetReg returns afterwards may therefore differ from what was written: 3
  // written to register 0 reads as 0x400.
  s->registers[reg] = value;
  SideEffect(ctx, s, reg);
  return GC_ERR_SUCCESS;
}

GC_ERROR Simulator_PCIe_GetReg(DAL_Context* ctx, uint32_t, uint32_t reg, uint32_t* value) {
  Cam_Simulator_PCIe* s = PcieOf(ctx);
  if (s == nullptr) {
    KV_LOG(KV_DL_ERROR, "Simulator_PCIe_GetReg ERROR : PCIe simulator not found !\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  SIMP_REQUIRE(value, "value");
  // An unknown address and a register never written both give 0 and success. Writing the marker
  // value itself also makes a register read as undefined.
  if (reg >= SIM_PCIE_REGISTER_COUNT || s->registers[reg] == SIM_PCIE_UNDEFINED) {
    KV_LOG(KV_DL_WARNING,
           "Simulator_PCIe_GetReg WARNING : returning undefined value for simulated sensor "
           "register at addr:x%x\n",
           reg);
    *value = 0;
    return GC_ERR_SUCCESS;
  }
  *value = s->registers[reg];
  return GC_ERR_SUCCESS;
}

GC_ERROR Simulator_PCIe_StartStreaming(DAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "Simulator_PCIe_StartStreaming\n");
  // A context without register handlers has nothing to start, and this counts as success so that
  // opening the stream can go on.
  if (ctx == nullptr || ctx->handlers.SetReg == nullptr || ctx->handlers.GetReg == nullptr) {
    return GC_ERR_SUCCESS;
  }
  // Register access goes through the handler table, so whichever handlers are installed receive
  // these writes.
  ctx->handlers.SetReg(ctx, kStreamUnit, kRegDmaControl, 0);
  uint32_t control = 0;
  ctx->handlers.GetReg(ctx, kStreamUnit, kRegStreamControl, &control);
  // The enable bit is merged into the current value so that other bits survive. With the PCIe
  // handlers an untouched register 23 reads 0 and becomes 0x10, and that write in turn sets stream
  // state register 46 to 1. The starting value of 0 for control covers a read that fails to fill
  // it in.
  ctx->handlers.SetReg(ctx, kStreamUnit, kRegStreamControl, control | kStreamEnable);
  return GC_ERR_SUCCESS;
}

namespace {

// Shared by both open functions, which differ in their log texts and in whether the camera
// registers are started. The stream handle given out is the device context itself, so nothing is
// allocated for it.
[[nodiscard]] GC_ERROR OpenStream(DAL_Context* ctx, const char* id, DS_HANDLE* out, bool start,
                    const char* started, const char* finished, const char* ignored) {
  KV_LOG(KV_DL_TRACE, "%s", started);
  SIMP_REQUIRE(ctx, "ctx");
  SIMP_REQUIRE(id, "sDataStreamID");
  SIMP_REQUIRE(out, "phDataStream");
  // Opening again is not an error, but this path leaves the output handle unwritten, so the caller
  // must keep the handle from the first open.
  if (ctx->stream_open != 0) {
    KV_LOG(KV_DL_TRACE, "%s", ignored);
    return GC_ERR_SUCCESS;
  }
  if (start) {
    const GC_ERROR r = Simulator_PCIe_StartStreaming(ctx);
    if (r != GC_ERR_SUCCESS) {
      SIMP_FATAL("Expected GC_ERR_SUCCESS", kLineStartStreaming);
      return r;
    }
  }
  *out = ctx;
  // Marked open only after a successful start, so a failed start can be tried again.
  ctx->stream_open = 1;
  KV_LOG(KV_DL_TRACE, "%s", finished);
  return GC_ERR_SUCCESS;
}

}  // namespace

GC_ERROR Simulator_PCIe_DevOpenDataStream(DAL_Context* ctx, const char* sDataStreamID,
                                          DS_HANDLE* phDataStream) {
  return OpenStream(ctx, sDataStreamID, phDataStream, true,
                    "Simulator_PCIe_DevOpenDataStream started\n",
                    "Simulator_PCIe_DevOpenDataStream finished\n",
                    "Simulator_PCIe_DevOpenDataStream stream is already open - ignored\n");
}

GC_ERROR Simulator_CPC_DevOpenDataStream(DAL_Context* ctx, const char* sDataStreamID,
                                         DS_HANDLE* phDataStream) {
  return OpenStream(ctx, sDataStreamID, phDataStream, false,
                    "Simulator_CPC_DevOpenDataStream started\n",
                    "Simulator_CPC_DevOpenDataStream finished\n",
                    "Simulator_CPC_DevOpenDataStream stream is already open - ignored\n");
}

GC_ERROR Simulator_PCIe_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                                          void* pBuffer, size_t* piSize) {
  KV_LOG(KV_DL_TRACE, "Simulator_PCIe_DataStreamGetInfo infoCmd:%d\n",
         static_cast<int>(iInfoCmd));
  SIMP_REQUIRE(ctx, "ctx");
  SIMP_REQUIRE(piType, "piType");
  SIMP_REQUIRE(piSize, "piSize");
  BufferCopy v;
  // The lookup puts the answer into a local value holder and returns false for a command it does
  // not support. CopyValue then deals with the caller's type, buffer and size, which is why
  // pBuffer is not checked here.
  if (!DAL_Simulator_FixedStreamInfo(ctx, iInfoCmd, &v)) {
    KV_LOG(KV_DL_WARNING, "Simulator_PCIe_DataStreamGetInfo Warning: not implemented infoCmd:%d\n",
           static_cast<int>(iInfoCmd));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return v.CopyValue(piType, pBuffer, piSize);
}

// ---------------------------------------------------------------------------
// CPC register file

GC_ERROR Simulator_CPC_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t value) {
  Cam_Simulator_CPC* s = CpcOf(ctx);
  if (s == nullptr) {
    KV_LOG(KV_DL_ERROR, "Simulator_CPC_SetReg ERROR : CPC simulator not found !\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  if (reg >= SIM_PCIE_REGISTER_COUNT) {
    KV_LOG(KV_DL_WARNING,
           "Cam_Simulator_CPC::RegPush WARNING : simulated sensor register does not exist at "
           "addr:x%x\n",
           reg);
    return GC_ERR_SUCCESS;
  }
  // The unit wraps round at SIM_CPC_UNIT_COUNT, so the index stays inside the mapping for any
  // unit, and units that differ by a multiple of that count share registers. The widening to
  // size_t comes before the multiplication. Unlike the PCIe write, no side effect follows.
  s->cpc_registers[size_t{unit % SIM_CPC_UNIT_COUNT} * SIM_PCIE_REGISTER_COUNT + reg] = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR Simulator_CPC_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t* value) {
  Cam_Simulator_CPC* s = CpcOf(ctx);
  if (s == nullptr) {
    KV_LOG(KV_DL_ERROR, "Simulator_CPC_GetReg ERROR : CPC simulator not found !\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  SIMP_REQUIRE(value, "value");
  // An address out of range is turned into the marker first, so it shares the path of a register
  // never written: a warning, the value 0 and success.
  const uint32_t word =
      reg < SIM_PCIE_REGISTER_COUNT
          ? s->cpc_registers[size_t{unit % SIM_CPC_UNIT_COUNT} * SIM_PCIE_REGISTER_COUNT + reg]
          : SIM_PCIE_UNDEFINED;
  if (word == SIM_PCIE_UNDEFINED) {
    KV_LOG(KV_DL_WARNING,
           "Cam_Simulator_CPC::RegPop WARNING : returning undefined value for simulated sensor "
           "register at addr:x%x\n",
           reg);
    *value = 0;
    return GC_ERR_SUCCESS;
  }
  *value = word;
  return GC_ERR_SUCCESS;
}

// Sensor registers live in unit 0 of the same register file, so a value written here is also
// visible through Simulator_CPC_GetReg with unit 0. A null sensor context becomes a null DAL
// context, which CpcOf rejects.
int32_t Simulator_CPC_SetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t value) {
  DAL_Context* dal = ctx != nullptr ? ctx->DAL_context : nullptr;
  if (CpcOf(dal) == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return Simulator_CPC_SetReg(dal, 0, reg, value);
}

int32_t Simulator_CPC_GetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t* value) {
  DAL_Context* dal = ctx != nullptr ? ctx->DAL_context : nullptr;
  if (CpcOf(dal) == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return Simulator_CPC_GetReg(dal, 0, reg, value);
}

// ---------------------------------------------------------------------------
// Fills

void DAL_Simulator_PCIe_Fill_Handlers(DAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The order matters: the default and common fills come first, stubs then take the required slots
  // still empty, and the simulator's own handlers are assigned last so that they replace whatever
  // is there.
  DAL_Default_Fill_Handlers(ctx);
  DAL_COMMON_Fill_Handlers(ctx);
  DAL_Handlers& h = ctx->handlers;
  FillEmptyWithPcieStubs(h);
  h.DevOpenDataStream = Simulator_PCIe_DevOpenDataStream;
  h.SetReg = Simulator_PCIe_SetReg;
  h.GetReg = Simulator_PCIe_GetReg;
  h.DataStreamGetInfo = Simulator_PCIe_DataStreamGetInfo;
  h.HasCapability = NoCapability;
  h.GetDeviceConnectionStatus = ConnectionStatus;
  h.Low_FlushQueue_AcqQueueAllDiscard = PcieFlushNotImplemented;
  h.Low_Device_NewBufferEventComes = PcieNewBufferNotImplemented;
}

void DAL_Simulator_CPC_Fill_Handlers(DAL_Context* ctx) {
  if (ctx == nullptr) return;
  DAL_Simulator_PCIe_Fill_Handlers(ctx);
  // The sensor type must be set in the attributes before this call. For a type not in the list the
  // function ends here with the complete PCIe set installed.
  if (!DAL_Simulator_IsCpcSensorType(ctx->attributes.sensor_type)) return;
  DAL_Handlers& h = ctx->handlers;
  FillEmptyWithCpcStubs(h);
  Cam_Simulator* simulator = ctx->cam_simulator;
  SAL_Context* sensor = simulator != nullptr ? OwnerSensor(simulator) : nullptr;
  // The sensor's own table is redirected too, so that its register access lands in the CPC
  // register file and starting or stopping acquisition is refused. With no simulator or no owner
  // attached yet this step is skipped, so attach them before filling.
  if (sensor != nullptr) {
    sensor->handlers.AcquisitionStart = CpcAcquisitionRefused;
    sensor->handlers.AcquisitionStop = CpcAcquisitionRefused;
    sensor->handlers.SetSensorRegister = Simulator_CPC_SetSensorRegister;
    sensor->handlers.GetSensorRegister = Simulator_CPC_GetSensorRegister;
  }
  // These replace the PCIe versions set above. HasCapability is not assigned again and keeps the
  // PCIe answer of 0.
  h.DevOpenDataStream = Simulator_CPC_DevOpenDataStream;
  h.SetReg = Simulator_CPC_SetReg;
  h.GetReg = Simulator_CPC_GetReg;
  h.DataStreamGetInfo = CpcStreamInfoNotImplemented;
  h.GetDeviceConnectionStatus = ConnectionStatus;
  h.Low_FlushQueue_AcqQueueAllDiscard = CpcFlushNotImplemented;
  h.Low_Device_NewBufferEventComes = CpcNewBufferNotImplemented;
}
