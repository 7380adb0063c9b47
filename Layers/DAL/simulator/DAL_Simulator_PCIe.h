// The simulated PCIe camera and its CPC variant: register models of the PCIe
// camera's logic that stand where the kernel driver would be.
//
// Cam_Simulator_PCIe keeps a bank of 65,536 camera registers and a bank of
// 65,536 sensor registers (reached through registers 64 and 66), all
// undefined (0xFFFFFFFF) at first, and imitates the register behaviours the
// sensor handlers wait for: the ready value after register 0 := 3, the
// acknowledge of register 17, the stream flag of register 23 and the serial
// sensor interfaces. Cam_Simulator_CPC adds a unit-addressed register file
// of 256 units x 65,536 words (64 MiB of address space, committed only where
// a unit is written), which six sensor types use instead.
//
// Life: new Cam_Simulator_CPC, Cam_Simulator_CPC_Allocate, stored in
// DAL_Context::cam_simulator; DAL_Simulator_CPC_Fill_Handlers after the
// sensor table was built; Cam_Simulator_CPC_Deallocate, then delete as a
// Cam_Simulator_CPC. No frames are produced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"

struct SAL_Context;

inline constexpr uint32_t SIM_PCIE_REGISTER_COUNT = 65536;
inline constexpr uint32_t SIM_PCIE_UNDEFINED = 0xFFFFFFFFu;
inline constexpr uint32_t SIM_CPC_UNIT_COUNT = 256;
inline constexpr uint32_t SIM_CPC_UNDEFINED_REGISTERS = 256;  // of unit 0

class Cam_Simulator_PCIe : public Cam_Simulator {
 public:
  uint32_t registers[SIM_PCIE_REGISTER_COUNT];
  uint32_t sensor_registers[SIM_PCIE_REGISTER_COUNT];
};

class Cam_Simulator_CPC : public Cam_Simulator_PCIe {
 public:
  // SIM_CPC_UNIT_COUNT x SIM_PCIE_REGISTER_COUNT words, unit-major; null
  // until allocated.
  uint32_t* cpc_registers = nullptr;
};

// Builds the Cam_Simulator part, marks both banks undefined and sets the
// descendant flag. False when the simulator part could not be built.
[[nodiscard]] bool Cam_Simulator_PCIe_Create(Cam_Simulator_PCIe* simulator, CAL_Context* owner);
// Cam_Simulator_PCIe_Create, then the CPC register file (zero, registers 0
// to 255 of unit 0 undefined). False when either could not be made; what
// was made is released by Cam_Simulator_CPC_Deallocate.
[[nodiscard]] bool Cam_Simulator_CPC_Allocate(Cam_Simulator_CPC* simulator, CAL_Context* owner);
// Releases the register file and the Cam_Simulator part; the object stays
// for the caller to delete.
void Cam_Simulator_CPC_Deallocate(Cam_Simulator_CPC* simulator);
// Simulators allocated and not yet deallocated in this process.
[[nodiscard]] int32_t Cam_Simulator_CPC_LiveCount();

// Sensor types whose cameras use the CPC register file.
[[nodiscard]] bool DAL_Simulator_IsCpcSensorType(uint32_t sensor_type);

// Defaults, the common event and queue handlers, a logging -1003 stub in
// every other empty slot of 0 to 63, then the simulated PCIe camera's own.
void DAL_Simulator_PCIe_Fill_Handlers(DAL_Context* ctx);
// DAL_Simulator_PCIe_Fill_Handlers; for the six CPC sensor types also the
// CPC register handlers and four slots of the owner's sensor table. Run it
// after the sensor table was built.
void DAL_Simulator_CPC_Fill_Handlers(DAL_Context* ctx);

[[nodiscard]] GC_ERROR Simulator_PCIe_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t value);
[[nodiscard]] GC_ERROR Simulator_PCIe_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t* value);
[[nodiscard]] GC_ERROR Simulator_PCIe_DevOpenDataStream(DAL_Context* ctx, const char* sDataStreamID,
                                          DS_HANDLE* phDataStream);
[[nodiscard]] GC_ERROR Simulator_PCIe_StartStreaming(DAL_Context* ctx);
[[nodiscard]] GC_ERROR Simulator_PCIe_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                                          void* pBuffer, size_t* piSize);
[[nodiscard]] GC_ERROR Simulator_CPC_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t value);
[[nodiscard]] GC_ERROR Simulator_CPC_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t* value);
[[nodiscard]] GC_ERROR Simulator_CPC_DevOpenDataStream(DAL_Context* ctx, const char* sDataStreamID,
                                         DS_HANDLE* phDataStream);
[[nodiscard]] int32_t Simulator_CPC_SetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t value);
[[nodiscard]] int32_t Simulator_CPC_GetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t* value);
