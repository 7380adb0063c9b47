// The sensor kit's access layer, shared by the sensor handler files:
//  - the three fixed failure forms of a sensor file, with the file's source
//    path, the handler's name and a source line that the caller keeps as a
//    named constant next to the check;
//  - the entry guard of a handler (context, output, acquisition, register
//    access) in one call;
//  - waits for busy bits of camera registers (power-sequence controller,
//    power DACs, exposure-burst unit) and the sensor register port on camera
//    register 66 in its two dialects;
//  - the exposure-burst unit's words, the standby and disable of a sensor
//    behind a SERDES receiver, and the line period and stored exposure that
//    follow a new line timing.
//
// Camera registers are reached through SAL_Common_WriteReg and
// SAL_Common_ReadReg (unit 4 of the device access layer); every failure of a
// step logs the caller's "Expected GC_ERR_SUCCESS" form and returns the
// step's code unchanged. Nothing is rolled back.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "platform/hardware_wait.h"

// One sensor file: its source path less the extension, as the failure forms
// quote it, e.g. "../Layers/SAL/B/SAL_IMX_Common".
struct SAL_SensorFile {
  const char* path;
};

// The first failure of steps that all run even when one of them fails (a
// close, a power-down, a run of generator lines): each step's code is
// noted, and code keeps the first that is not GC_ERR_SUCCESS. Note answers
// the step's own code.
struct SAL_Kit_FirstFailure {
  int32_t code = GC_ERR_SUCCESS;
  [[nodiscard]] int32_t Note(int32_t r) {
    if (code == GC_ERR_SUCCESS) code = r;
    return r;
  }
};

// ---- failure forms ----

// "kvFGenTL Fatal error: <words> in:<path> <function>/Line:<line>\n" at
// severity 4.
void SAL_Kit_LogFatal(const SAL_SensorFile& file, const char* words, const char* function,
                      int line);
// The "ctx is zero" form; answers -1009.
[[nodiscard]] int32_t SAL_Kit_CtxZero(const SAL_SensorFile& file, const char* function, int line);
// The "<name> is zero" form of a missing output or argument; answers -1009.
[[nodiscard]] int32_t SAL_Kit_ArgumentZero(const SAL_SensorFile& file, const char* name, const char* function,
                             int line);
// Passes code through; a failure (non-zero) logs the "Expected
// GC_ERR_SUCCESS" form first.
[[nodiscard]] int32_t SAL_Kit_Expect(const SAL_SensorFile& file, int32_t code, const char* function, int line);

// ---- entry guard ----

// What a handler checks on entry, in this order.
struct SAL_KitGuard {
  const char* function = "";  // the handler's name in the forms
  int line_ctx = 0;           // line quoted by the "ctx is zero" form
  // The handler's output and its name ("value"); output_name null: the
  // handler has no output to check.
  const char* output_name = nullptr;
  const void* output = nullptr;
  int line_output = 0;
  // Refused with -1005 while acquisition runs; the message (may be null) is
  // logged at severity 4 as given.
  bool refuse_while_acquiring = false;
  const char* acquiring_message = nullptr;
  // The handler reaches camera registers: -1003 without a device-access
  // context with both SetReg and GetReg.
  bool needs_registers = false;
};

// 0 when the handler may go on. A null context gives the ctx-zero form and
// -1009; a null output the "<name> is zero" form and -1009; a running
// acquisition (when refused) -1005; missing register access -1003 (no
// form: nothing was tried). No refusal reads or writes anything.
[[nodiscard]] int32_t SAL_Kit_Guard(const SAL_SensorFile& file, SAL_Context* ctx, const SAL_KitGuard& guard);

// 1 when the context's device-access context has both SetReg and GetReg.
[[nodiscard]] bool SAL_Kit_HasRegisterAccess(const SAL_Context* ctx);

// The guard of a getter: the context, then its output under the name
// "value".
[[nodiscard]] int32_t SAL_Kit_GuardOutput(const SAL_SensorFile& file, SAL_Context* ctx, const void* output,
                            const char* function, int line_ctx, int line_output);
// Where a getter's failure forms point; output_name names its output in
// the "<name> is zero" form.
struct SAL_KitGetter {
  const char* function;
  int line_ctx;
  int line_output;
  const char* output_name = "value";
};
// The guard of a getter: the context, then its output under the getter's
// output name.
[[nodiscard]] int32_t SAL_Kit_GuardGetter(const SAL_SensorFile& file, SAL_Context* ctx, const void* output,
                            const SAL_KitGetter& getter);
// A getter that answers what the context holds: the guard of the context,
// then of the output, then *output := value(*ctx).
template <typename T, typename Value>
[[nodiscard]] int32_t SAL_Kit_Answer(const SAL_SensorFile& file, SAL_Context* ctx, T* output,
                       const SAL_KitGetter& getter, Value&& value) {
  const int32_t r = SAL_Kit_GuardGetter(file, ctx, output, getter);
  if (r != GC_ERR_SUCCESS) return r;
  *output = value(static_cast<const SAL_Context&>(*ctx));
  return GC_ERR_SUCCESS;
}
// The guard of a setter that is refused while acquisition runs: the
// context, then the acquisition (message logged as given, may be null).
[[nodiscard]] int32_t SAL_Kit_GuardIdle(const SAL_SensorFile& file, SAL_Context* ctx, const char* function,
                          int line_ctx, const char* acquiring_message);

// A handler slot called with one value: -1003 when the slot is empty.
template <typename Slot, typename Value>
[[nodiscard]] int32_t SAL_Kit_CallSlot(Slot slot, SAL_Context* ctx, Value value) {
  return slot != nullptr ? slot(ctx, value) : GC_ERR_NOT_IMPLEMENTED;
}

// ---- camera registers through the context's members ----

// One camera register through the context's WriteReg and ReadReg members;
// without them through SAL_Common_WriteReg and SAL_Common_ReadReg. Null
// context -1009; no form is logged.
[[nodiscard]] int32_t SAL_Kit_WriteCameraRegister(SAL_Context* ctx, uint32_t reg, uint32_t value);
[[nodiscard]] int32_t SAL_Kit_ReadCameraRegister(SAL_Context* ctx, uint32_t reg, uint32_t* value);
// reg := (reg & ~mask) | (bits & mask) with the two accesses above; a
// failed read logs the Expected form at line_read (nothing is written), a
// failed write at line_write.
[[nodiscard]] int32_t SAL_Kit_ModifyCameraRegister(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t reg,
                                     uint32_t mask, uint32_t bits, const char* function,
                                     int line_read, int line_write);

// ---- busy-bit waits on camera registers ----

inline constexpr uint32_t SAL_KIT_REG_SENSOR_PORT = 66;
inline constexpr uint32_t SAL_KIT_REG_BURST_UNIT = 73;
inline constexpr uint32_t SAL_KIT_REG_POWER_DAC = 75;
inline constexpr uint32_t SAL_KIT_REG_POWER_STAGE = 76;
inline constexpr uint32_t SAL_KIT_REG_POWER_SEQUENCE = 84;

inline constexpr uint32_t SAL_KIT_SENSOR_PORT_BUSY = 0x80000000u;    // 66 bit 31
inline constexpr uint32_t SAL_KIT_POWER_SEQUENCE_BUSY = 0x80000000u; // 84 bit 31
inline constexpr uint32_t SAL_KIT_POWER_DAC_BUSY = 0x1u;             // 75 and 76 bit 0
inline constexpr uint32_t SAL_KIT_BURST_UNIT_BUSY = 0x06000000u;     // 73 bits 25, 26

// Bounded by the operation timer, read first, no pause.
inline constexpr KvPollRule SAL_KIT_RULE_BUSY_BIT = {KV_POLL_READ_FIRST, KV_POLL_PAUSE_NONE, 0, 1};
// The same with a 1 ms sleep between reads.
inline constexpr KvPollRule SAL_KIT_RULE_BUSY_BIT_1MS = {KV_POLL_READ_FIRST, KV_POLL_PAUSE_1MS, 0,
                                                         1};

// Reads camera register reg until (word & mask) == 0 under rule, bounded by
// the context's op_timer (or the rule's own window). last (may be null)
// receives the word that ended the wait. A failed read or a time-out logs
// the Expected form with function and line and answers its code (-1011 on
// time-out, after the time-out message when the rule logs it).
[[nodiscard]] int32_t SAL_Kit_WaitBitsClear(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t reg,
                              uint32_t mask, const KvPollRule& rule, uint32_t* last,
                              const char* function, int line);

// ---- the exposure-burst unit (camera register 73) ----

// Written: bit 0 bursts on with the count in bits 1-12, or 2 to end them.
// Read: bit 25 busy setting bursts up, bit 26 busy ending them.
inline constexpr uint32_t SAL_KIT_BURST_UNIT_ON = 0x1u;
inline constexpr uint32_t SAL_KIT_BURST_UNIT_END = 2;
inline constexpr uint32_t SAL_KIT_BURST_UNIT_BUSY_SET_UP = 1u << 25;
inline constexpr uint32_t SAL_KIT_BURST_UNIT_BUSY_END = 1u << 26;
static_assert((SAL_KIT_BURST_UNIT_BUSY_SET_UP | SAL_KIT_BURST_UNIT_BUSY_END) ==
              SAL_KIT_BURST_UNIT_BUSY);

// The unit's word for bursts of count exposures.
[[nodiscard]] constexpr uint32_t SAL_Kit_BurstUnitWord(uint32_t count) {
  return count << 1 | SAL_KIT_BURST_UNIT_ON;
}

// Waits until the unit takes a new count: bit 25 clear for a count other
// than 1 (a set-up), bit 26 for 1 (an end); read first, 1 ms pauses, under
// the operation timer. word (may be null) receives the unit's last word,
// whose bit 0 tells whether bursts run. Failures as SAL_Kit_WaitBitsClear.
[[nodiscard]] int32_t SAL_Kit_WaitBurstUnit(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t count,
                              uint32_t* word, const char* function, int line);

// ---- standby of a sensor behind a SERDES receiver ----

// A sensor whose standby is one sensor register (1 standby, 0 running),
// whose receiver must be reset each time the sensor runs again, and that a
// camera control register switches off.
struct SAL_KitSerdesSensor {
  uint32_t standby_address;           // the sensor's standby register
  uint32_t control_reg;               // the camera's control register
  uint32_t off_bits;                  // cleared there by the disable
  int32_t (*reset_serdes)(SAL_Context* ctx);  // the file's receiver reset
};
// Where the failure forms of the standby and the disable point.
struct SAL_KitStandbyLines {
  int ctx;
  int write;  // the standby register's write
  int reset;  // the receiver reset
};
struct SAL_KitDisableLines {
  int ctx;
  int standby;
  int control_read;
  int control_write;
};

// on == 1: the standby register := 1. Anything else: := 0, then the
// receiver reset. Each failure logs its Expected form and ends the step.
[[nodiscard]] int32_t SAL_Kit_SerdesStandby(const SAL_SensorFile& file, SAL_Context* ctx,
                              const SAL_KitSerdesSensor& sensor, uint32_t on,
                              const char* function, const SAL_KitStandbyLines& lines);
// The sensor into standby, then the off bits of the control register
// cleared (read, then written); the receiver is not reset.
[[nodiscard]] int32_t SAL_Kit_SerdesDisable(const SAL_SensorFile& file, SAL_Context* ctx,
                              const SAL_KitSerdesSensor& sensor, const char* function,
                              const SAL_KitDisableLines& lines);

// ---- line period and stored exposure after a new line timing ----

// The line-period count (HMAX) of the new timing: the sensor's minimal
// count, or the stored SensorLinePeriod in counts (toward zero, saturating)
// when the stored period is longer. SensorLinePeriod's minimum becomes the
// minimal count in us.
[[nodiscard]] uint32_t SAL_Kit_LinePeriodCount(SAL_Context* ctx, uint32_t minimal_count, float count_us);

// The stored ExposureTime kept within the bounds its getters answer: raised
// to the minimum first, then lowered to the maximum; warn logs each move
// (above: the maximum) in the handler's own words. A getter's failure logs
// the Expected form at its line and ends the step; an empty getter -1003.
struct SAL_KitExposureLimits {
  int32_t (*get_min)(SAL_Context* ctx, float* exposure_us);
  int32_t (*get_max)(SAL_Context* ctx, float* exposure_us);
  void (*warn)(bool above, float exposure_us, float bound_us);
  int line_min;
  int line_max;
};
[[nodiscard]] int32_t SAL_Kit_LimitStoredExposure(const SAL_SensorFile& file, SAL_Context* ctx,
                                    const SAL_KitExposureLimits& limits, const char* function);

// ---- sensor register port (camera register 66) ----

enum SAL_SensorPortDialect : uint8_t {
  // Write word address * 256 + value; read: word (address | 0x8000) * 256,
  // wait, low byte of the port.
  SAL_SENSOR_PORT_STANDARD = 0,
  // Write word 0x01000000 + address * 256 + value; read: word
  // address * 256, wait, low byte of the port.
  SAL_SENSOR_PORT_IMX4XX = 1,
};

struct SAL_SensorPort {
  SAL_SensorPortDialect dialect;
  uint32_t reg;      // the port's camera register
  KvPollRule rule;   // every wait for bit 31 to clear
};

// The FPGA mailbox of the IMX common files: the bound is tested after every
// read and before the busy bit, and the port is read again at once.
inline constexpr SAL_SensorPort SAL_KIT_PORT_STANDARD = {
    SAL_SENSOR_PORT_STANDARD, SAL_KIT_REG_SENSOR_PORT,
    {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_NONE, 0, 1}};
// The port of the IMX4xx boards: read until idle, then the bound; no pause.
inline constexpr SAL_SensorPort SAL_KIT_PORT_IMX4XX = {
    SAL_SENSOR_PORT_IMX4XX, SAL_KIT_REG_SENSOR_PORT,
    {KV_POLL_READ_FIRST, KV_POLL_PAUSE_NONE, 0, 1}};

// Writes one 8-bit sensor register: waits until the port is idle, then
// writes the dialect's word and answers that write's code. The two are
// added, not masked: callers pass value 0 to 255. No address check here;
// the sensor files check their windows first.
[[nodiscard]] int32_t SAL_Kit_SensorPortWrite(const SAL_SensorFile& file, SAL_Context* ctx,
                                const SAL_SensorPort& port, uint32_t address, uint32_t value,
                                const char* function, int line);
// Reads one 8-bit sensor register into *value (0 to 255): waits until idle,
// writes the dialect's read word, waits again, stores the low byte of the
// word that ended the wait. A null value gives the "value is zero" form.
[[nodiscard]] int32_t SAL_Kit_SensorPortRead(const SAL_SensorFile& file, SAL_Context* ctx,
                               const SAL_SensorPort& port, uint32_t address, uint32_t* value,
                               const char* function, int line);
