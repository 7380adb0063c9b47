// The ZLS camera family's command and status channels: the camera CPU
// behind the FPGA takes commands through registers 70/71 and reports its
// status words through registers 67/68; register 64 starts each operation
// and reads 0 again once the camera has finished it.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// FPGA registers of the window (camera register unit).
inline constexpr uint32_t SAL_ZLS_REG_OPERATION = 64;
inline constexpr uint32_t SAL_ZLS_REG_LEADER_INDEX = 65;
inline constexpr uint32_t SAL_ZLS_REG_LEADER_VALUE = 66;
inline constexpr uint32_t SAL_ZLS_REG_STATUS_INDEX = 67;
inline constexpr uint32_t SAL_ZLS_REG_STATUS_VALUE = 68;
inline constexpr uint32_t SAL_ZLS_REG_COMMAND = 70;
inline constexpr uint32_t SAL_ZLS_REG_COMMAND_ARGUMENT = 71;

// Operation codes written to register 64.
inline constexpr uint32_t SAL_ZLS_OP_OPEN_LEADER = 1;
inline constexpr uint32_t SAL_ZLS_OP_COMMIT_LEADER = 2;
inline constexpr uint32_t SAL_ZLS_OP_FETCH_LEADER = 4;
inline constexpr uint32_t SAL_ZLS_OP_FETCH_STATUS = 16;
inline constexpr uint32_t SAL_ZLS_OP_SET_COMMAND = 32;
inline constexpr uint32_t SAL_ZLS_OP_GET_COMMAND = 64;

// Waits until register 64 reads 0. The bound is the operation timer of the
// feature access in progress, stretched to twice the cached exposure time
// when that is longer (and restored on success); without an armed timer the
// wait bounds itself (KV_HARDWARE_WAIT_DEFAULT_MS). 0, -1011 on time-out,
// or the read error.
int32_t SAL_ZLS_LeaderRegsWaitForFinish(SAL_Context* ctx);

// Status word index: register 64 := 16, wait, register 67 := index, read
// register 68. -1009 for a null context or output.
int32_t SAL_ZLS_GetCamStatusRegister(SAL_Context* ctx, uint32_t index, uint32_t* out);

// Command with its argument: register 70 := command, register 71 :=
// argument, register 64 := 32, wait. -1009 for a null context.
int32_t SAL_ZLS_SetCmdRegister(SAL_Context* ctx, uint32_t command, uint32_t argument);
