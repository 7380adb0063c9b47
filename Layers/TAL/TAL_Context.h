// The temperature layer context of one camera: the selected temperature
// source, the sources the model accepts, the control mode and target with
// their bounds, the temperature elements and the 32-slot handler table.
//
// The context is a member of the camera's CAL context, which is allocated
// zero-filled and sets the two links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Include/kvFGenTL/GenTL_codes.h"

struct DAL_Context;
struct SAL_Context;
struct TAL_Context;

typedef GC_ERROR (*TAL_CommandFn)(TAL_Context* ctx) __attribute__((warn_unused_result));
typedef GC_ERROR (*TAL_SetU32Fn)(TAL_Context* ctx, uint32_t value) __attribute__((warn_unused_result));
typedef GC_ERROR (*TAL_GetU32Fn)(TAL_Context* ctx, uint32_t* value) __attribute__((warn_unused_result));
typedef GC_ERROR (*TAL_SetF32Fn)(TAL_Context* ctx, float value) __attribute__((warn_unused_result));
typedef GC_ERROR (*TAL_GetF32Fn)(TAL_Context* ctx, float* value) __attribute__((warn_unused_result));
// The maintenance poll: the current time in milliseconds.
typedef GC_ERROR (*TAL_PollFn)(TAL_Context* ctx, uint32_t now_ms) __attribute__((warn_unused_result));

struct TAL_Handlers {
#define TAL_HANDLER(slot, name, type) type name;
#include "Layers/TAL/TAL_Handlers.def"
#undef TAL_HANDLER
};

inline constexpr uint32_t TAL_HANDLER_COUNT = 32;

static_assert(sizeof(TAL_Handlers) == TAL_HANDLER_COUNT * sizeof(void*),
              "TAL_Handlers must hold exactly 32 slots");
#define TAL_HANDLER(slot, name, type)                                  \
  static_assert(offsetof(TAL_Handlers, name) == (slot) * sizeof(void*), \
                "TAL_Handlers slot out of place: " #name);
#include "Layers/TAL/TAL_Handlers.def"
#undef TAL_HANDLER

// Temperature selector values (feature values of DeviceTemperatureSelector).
enum : uint32_t {
  TAL_SELECTOR_SCIENTIFIC_INTERNAL = 0,  // status index 3 of the scientific PCIe cameras
  TAL_SELECTOR_FRONT_HOUSING = 1,
  TAL_SELECTOR_SENSOR_BOARD = 2,
  TAL_SELECTOR_REAR_HOUSING = 3,
  TAL_SELECTOR_SENSOR_DIE_RAW = 4,
  TAL_SELECTOR_SENSOR_DIE = 5,
  TAL_SELECTOR_TEC1_COLD = 6,
  TAL_SELECTOR_TEC1_HOT = 7,
  TAL_SELECTOR_INTERFACE_BOARD = 8,
  TAL_SELECTOR_VCSEL_BOARD_A = 9,
};

// Control modes and element selectors.
enum : uint32_t {
  TAL_CTRL_MODE_OFF = 0,
  TAL_CTRL_MODE_AUTO = 1,
  TAL_CTRL_MODE_MANUAL = 2,
  TAL_ELEM_TEC1 = 11,
  TAL_ELEM_TEC2 = 12,
  TAL_ELEM_FAN1 = 31,
  TAL_ELEM_FAN1_THRS_TEMP = 32,
};

struct TAL_Context {
  DAL_Context* dal_ctx;
  SAL_Context* sal_ctx;
  uint32_t temperature_selector;
  const int32_t* selector_table;   // the selectors the camera accepts; never written
  uint32_t selector_count;         // 0 when the model has no configuration
  uint32_t control_mode;           // 0 off, 1 auto, 2 manual
  uint32_t element_selector;       // 11 TEC1, 12 TEC2, 31 FAN1, 32 FAN1 threshold
  float element_value;             // TEC1 drive in percent, ...
  float control_target;            // degrees Celsius
  float control_target_min_bound;
  float control_target_max_bound;
  uint32_t last_poll_time;         // ms of the previous control poll
  float target_minimum;            // the ControlTargetMinimum feature
  float target_minimum_lower_limit;
  float target_minimum_upper_limit;
  TAL_Handlers handlers;
};

static_assert(std::is_standard_layout_v<TAL_Context>);
static_assert(offsetof(TAL_Context, dal_ctx) == 0);
static_assert(offsetof(TAL_Context, target_minimum_upper_limit) < offsetof(TAL_Context, handlers));

// Member name of a slot ("GetDeviceTemperature"), "" for 32 or more.
const char* TAL_Handlers_SlotName(uint32_t slot);
// Whether the slot holds a function; false for a null table or slot >= 32.
[[nodiscard]] bool TAL_Handlers_IsSet(const TAL_Handlers* handlers, uint32_t slot);
// The first empty slot, or TAL_HANDLER_COUNT when every slot holds a
// function (a null table answers 0).
[[nodiscard]] uint32_t TAL_FirstEmptySlot(const TAL_Handlers* handlers);

// ---- operations of other layers that the temperature layer calls ----

// The camera microcontroller value and the scientific PCIe cameras' command
// and status registers. By default the command and status registers are
// the sensor layer's (SAL_ZLS_SetCmdRegister, SAL_ZLS_GetCamStatusRegister)
// and the unit value is the data mailbox's (SL_GetUnitValue).
struct TAL_ExternalOps {
  // The microcontroller value of a unit (512: the auxiliary flags word).
  GC_ERROR (*SL_GetUnitValue)(DAL_Context* dal, uint32_t unit, uint32_t* value);
  // Command and value to the camera's command registers.
  GC_ERROR (*SAL_ZLS_SetCmdRegister)(SAL_Context* sal, uint32_t command, uint32_t value);
  // One word of the camera's status registers.
  GC_ERROR (*SAL_ZLS_GetCamStatusRegister)(SAL_Context* sal, uint32_t index, uint32_t* value);
};

// Installs the operations; null restores the defaults.
void TAL_SetExternalOps(const TAL_ExternalOps* ops);
const TAL_ExternalOps* TAL_GetExternalOps();
