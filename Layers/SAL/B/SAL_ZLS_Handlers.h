// The ZLS camera family's window onto its camera CPU: numbered 32-bit
// parameters (the leader registers) through registers 65/66, commands
// through registers 70/71 and status words through registers 67/68;
// register 64 starts each operation and reads 0 again once the camera has
// finished it. The camera status record comes through the data mailbox.
// Also the family's four handler slots and the accessors over its
// sensor-specific record.
#pragma once

#include <cstddef>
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
[[nodiscard]] int32_t SAL_ZLS_LeaderRegsWaitForFinish(SAL_Context* ctx);

// Status word index: register 64 := 16, wait, register 67 := index, read
// register 68. -1009 for a null context or output.
[[nodiscard]] int32_t SAL_ZLS_GetCamStatusRegister(SAL_Context* ctx, uint32_t index, uint32_t* out);

// Command with its argument: register 70 := command, register 71 :=
// argument, register 64 := 32, wait. -1009 for a null context.
[[nodiscard]] int32_t SAL_ZLS_SetCmdRegister(SAL_Context* ctx, uint32_t command, uint32_t argument);

// FPGA firmware version register (firmware-version selector 0).
inline constexpr uint32_t SAL_ZLS_REG_FPGA_VERSION = 11;

// Leader registers of the family's common handlers.
inline constexpr uint32_t SAL_ZLS_LEADER_EXPOSURE_US = 2;  // whole microseconds
inline constexpr uint32_t SAL_ZLS_LEADER_GAIN = 3;         // gain x 100, truncated
inline constexpr uint32_t SAL_ZLS_LEADER_MODE_A = 10;
inline constexpr uint32_t SAL_ZLS_LEADER_MODE_B = 9;
inline constexpr uint32_t SAL_ZLS_LEADER_MODE_C = 14;

// Camera CPU commands.
inline constexpr uint32_t SAL_ZLS_CMD_CPU1_VERSION = 2;

// The camera status record read through the data mailbox.
inline constexpr uint32_t SAL_ZLS_CAMERA_STATUS_SIZE = 44;
inline constexpr uint8_t SAL_ZLS_CAMERA_STATUS_REQUEST = 0xF7;

// Leader register write: register 64 := 1, wait, 65 := index, 66 := value,
// wait, 64 := 2, wait. -1003 without the device access layer's SetReg and
// GetReg; otherwise the first failing step's code.
[[nodiscard]] int32_t SAL_ZLS_SetLeaderRegister(SAL_Context* ctx, uint32_t index, uint32_t value);

// Leader register read: register 64 := 1, wait, 64 := 4, wait, 65 := index,
// read 66 into out (no wait between the last two). -1009 for a null context
// or output.
[[nodiscard]] int32_t SAL_ZLS_GetLeaderRegister(SAL_Context* ctx, uint32_t index, uint32_t* out);

// Command with a result: register 70 := command, 64 := 64, wait, read 71
// into out. -1009 for a null context or output.
[[nodiscard]] int32_t SAL_ZLS_GetCmdRegister(SAL_Context* ctx, uint32_t command, uint32_t* out);

// The three mode words: leader 10 := a, 9 := b, 14 := c, stopping at the
// first error. -1003 without register access; 0 without touching the camera
// while sensor_init_disabled is set.
[[nodiscard]] int32_t SAL_ZLS_SetMode(SAL_Context* ctx, uint32_t a, uint32_t b, uint32_t c);

// The 44-byte camera status through mailbox 3 (request 0xF7) under the
// device resource lock. out: at least SAL_ZLS_CAMERA_STATUS_SIZE bytes.
// -1003 without register access, -1022 when the lock cannot be taken, else
// the mailbox's code; the lock is never held on return.
[[nodiscard]] int32_t SAL_ZLS_GetCameraStatus(SAL_Context* ctx, void* out);

// Firmware version of the camera CPU (command 2). -1009 for a null context
// or output.
[[nodiscard]] int32_t SAL_ZLS_GetDeviceFirmwareVersion_CPU1(SAL_Context* ctx, uint32_t* out);

// A step of a sensor file run inside a live leader change.
typedef int32_t (*SAL_ZLS_StepFn)(SAL_Context* ctx) __attribute__((warn_unused_result));

// Writes one leader register of a live setting: a running acquisition is
// stopped (aborted when the stop times out), the leader written, then
// after_write (may be null) run, and the acquisition started again, also
// when the write or after_write failed. The first failing step's code is
// answered (the stop's and the abort's are not checked); unless the restart
// failed, acquisition_running is as it was on entry. Used by
// the family's exposure and gain setters and by the sensor files' ones
// that check or re-apply something before the restart.
[[nodiscard]] int32_t SAL_ZLS_ChangeLeaderAroundAcquisition(SAL_Context* ctx, uint32_t index, uint32_t value,
                                              SAL_ZLS_StepFn after_write, const char* function);

// ---- handlers of SAL_ZLS_Fill_Handlers ----

// Selector 0: FPGA register 11; selector 1: the camera CPU; others -1003.
// The version v becomes "%02x.%02x" of (v >> 8) & 0xFF and v & 0xFF, cut to
// size - 1 characters and always terminated within size.
[[nodiscard]] int32_t SAL_ZLS_GetDeviceFirmwareVersion(SAL_Context* ctx, char* text, size_t size);
// Checks through IsDeviceFirmwareVersionSelector_Settable, then caches.
[[nodiscard]] int32_t SAL_ZLS_SetDeviceFirmwareVersionSelector(SAL_Context* ctx, uint32_t selector);
// Leader 2 := microseconds (truncated); a running acquisition is stopped
// (aborted when the stop times out) and restarted around the write. The
// value is cached only when everything succeeded.
[[nodiscard]] int32_t SAL_ZLS_SetExposureTime(SAL_Context* ctx, float microseconds);
// IsGain_Settable, GainSelector above 1 -1003, then leader 3 := gain x 100
// (truncated) with the same stop and restart as the exposure.
[[nodiscard]] int32_t SAL_ZLS_SetGain(SAL_Context* ctx, float gain);

// Installs the four handlers above and nothing else.
void SAL_ZLS_Fill_Handlers(SAL_Context* ctx);

// ---- the family's sensor-specific record (spec_contexts.spec_context2) ----

inline constexpr uint32_t SAL_ZLS_DP_UNITS = 2;
inline constexpr uint32_t SAL_ZLS_DP_PROCS = 5;
inline constexpr uint32_t SAL_ZLS_DP_PARAMS = 6;

struct SAL_ZLS_SpecContext {
  uint32_t proc_selector[SAL_ZLS_DP_UNITS];                     // DPProcSelector per unit
  uint32_t param_selector[SAL_ZLS_DP_UNITS][SAL_ZLS_DP_PROCS];  // DPParamSelector
  float param_value[SAL_ZLS_DP_UNITS][SAL_ZLS_DP_PROCS][SAL_ZLS_DP_PARAMS];  // DPParamValue
};
static_assert(sizeof(SAL_ZLS_SpecContext) == 288);

// Accessors over the record; the record must exist (no checks).
[[nodiscard]] uint32_t SAL_ZLS_GetDPValue(const SAL_Context* ctx, uint32_t unit, uint32_t proc, uint32_t param);
void SAL_ZLS_SetDPValue(SAL_Context* ctx, uint32_t unit, uint32_t proc, uint32_t param,
                        uint32_t value);
[[nodiscard]] bool SAL_ZLS_IsReadoutMode5(const SAL_Context* ctx);
[[nodiscard]] bool SAL_ZLS_IsReadoutMode6(const SAL_Context* ctx);
[[nodiscard]] bool SAL_ZLS_IsReadoutMode11(const SAL_Context* ctx);
[[nodiscard]] uint32_t SAL_ZLS_GetReadoutMode(const SAL_Context* ctx);   // entry (0, 2, 4)
[[nodiscard]] uint32_t SAL_ZLS_GetCMuxVariant(const SAL_Context* ctx);   // entry (1, 1, 1)
[[nodiscard]] uint32_t SAL_ZLS_GetChannelCode(const SAL_Context* ctx, uint32_t proc);  // entry (0, proc, 5)
[[nodiscard]] bool SAL_ZLS_IsCMuxCH12(const SAL_Context* ctx);    // readout mode 5, CMux 2
[[nodiscard]] bool SAL_ZLS_IsCMuxMerged(const SAL_Context* ctx);  // readout mode 6 or 11, CMux 3
[[nodiscard]] bool SAL_ZLS_IsCMuxCMS(const SAL_Context* ctx);     // readout mode 6 or 11, CMux 4
// BinningHorizontal x DecimationHorizontal x DecimationVertical x
// BinningVertical.
[[nodiscard]] uint32_t SAL_ZLS_GetSubsamplingProduct(const SAL_Context* ctx);
