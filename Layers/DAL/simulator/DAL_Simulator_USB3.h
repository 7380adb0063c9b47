// The simulated USB3 camera: stands where a camera of the maker's USB3
// protocol would be. Its device table is the generic simulator's with a
// register file and a device memory per unit: every register the sensor
// handlers write lands in the register file and reads back from it, and
// data blocks written with WriteData read back with ReadData. No frames are
// produced.
//
// Each of the four tables holds one array per unit 0 to 255 (the unit is
// taken modulo 256). An array starts with one element and grows to 65,536
// elements at the first access of its unit: the register values with their
// defined flags at the first register access, the memory bytes with their
// defined flags at the first memory access. Reads of registers or memory
// never written, and of addresses past 65,535, give 0.
//
// Life: new Cam_Simulator_USB3, Cam_Simulator_USB3_Allocate, stored in
// DAL_Context::cam_simulator; DAL_Simulator_USB3_Fill_Handlers;
// Cam_Simulator_USB3_Deallocate, then delete as a Cam_Simulator_USB3. The
// tables have no lock: the sensor layer reaches them under the CAL
// transaction lock and no thread of the simulator touches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"

inline constexpr uint32_t SIM_USB3_UNIT_COUNT = 256;
inline constexpr uint32_t SIM_USB3_ADDRESS_COUNT = 65536;

class Cam_Simulator_USB3 : public Cam_Simulator {
 public:
  std::vector<std::vector<uint32_t>> registers;
  std::vector<std::vector<uint8_t>> register_defined;
  std::vector<std::vector<uint8_t>> memory;
  std::vector<std::vector<uint8_t>> memory_defined;

  // True when stored (an address past 65,535 stores nothing).
  [[nodiscard]] bool RegPush(uint32_t unit, uint32_t address, uint32_t value);
  // True when a defined register was read; otherwise *value becomes 0.
  [[nodiscard]] bool RegPop(uint32_t unit, uint32_t address, uint32_t* value);
  // True when the whole range lies below 65,536 and was written.
  [[nodiscard]] bool DataWrite(uint32_t unit, uint32_t address, const void* source, uint32_t length);
  // True when the range fits and its first byte was written (bytes of the
  // range never written read 0); otherwise the destination becomes zeros.
  [[nodiscard]] bool DataRead(uint32_t unit, uint32_t address, void* destination, uint32_t length);

 private:
  void GrowRegisters(uint32_t unit);
  void GrowMemory(uint32_t unit);
};

// Builds the Cam_Simulator part, sets the descendant flag and sizes the four
// tables to 256 one-element arrays. False when the simulator part could not
// be built (the tables are sized all the same; Deallocate releases both).
[[nodiscard]] bool Cam_Simulator_USB3_Allocate(Cam_Simulator_USB3* simulator, CAL_Context* owner);
// Frees the tables, then runs Cam_Simulator_Destroy; the object stays for
// the caller to delete.
void Cam_Simulator_USB3_Deallocate(Cam_Simulator_USB3* simulator);
// Simulators allocated and not yet deallocated in this process.
[[nodiscard]] int32_t Cam_Simulator_USB3_LiveCount();

// The default, common and generic simulator fills, a logging -1003 stub in
// every other empty slot of 0 to 63, then the simulated USB3 camera's own.
void DAL_Simulator_USB3_Fill_Handlers(DAL_Context* ctx);

[[nodiscard]] GC_ERROR Simulator_USB3_DevOpenDataStream(DAL_Context* ctx, const char* sDataStreamID,
                                          DS_HANDLE* phDataStream);
[[nodiscard]] GC_ERROR Simulator_USB3_Initialize(DAL_Context* ctx);
[[nodiscard]] GC_ERROR Simulator_USB3_WriteData(DAL_Context* ctx, uint32_t unit, uint32_t address,
                                  const void* data, uint32_t length);
[[nodiscard]] GC_ERROR Simulator_USB3_ReadData(DAL_Context* ctx, uint32_t unit, uint32_t address, void* data,
                                 uint32_t length);
[[nodiscard]] GC_ERROR Simulator_USB3_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t address, uint32_t value);
[[nodiscard]] GC_ERROR Simulator_USB3_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t address, uint32_t* value);
[[nodiscard]] GC_ERROR Simulator_USB3_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                                          void* pBuffer, size_t* piSize);
[[nodiscard]] GC_ERROR Simulator_USB3_GetDeviceConnectionStatus(DAL_Context* ctx, int32_t* status);
