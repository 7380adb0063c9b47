// The cross-layer feature context of one camera: the link throughput limit,
// the device-unit selectors, the transport data target and the 56-slot
// handler table (see CHF_Handlers.def).
//
// The context is a member of the camera's CAL context, which is allocated
// zero-filled; CHF neither allocates nor frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Include/kvFGenTL/GenTL_codes.h"

class CalibDataStructureConverter;
struct CAL_Context;
struct CHF_Context;
struct DAL_Context;
struct SAL_Context;

// Handler forms. Every handler takes the context first and answers a GenTL
// code (0 success).
typedef GC_ERROR (*CHF_SetU32Fn)(CHF_Context* ctx, uint32_t value) __attribute__((warn_unused_result));
typedef GC_ERROR (*CHF_GetU32Fn)(CHF_Context* ctx, uint32_t* value) __attribute__((warn_unused_result));
typedef GC_ERROR (*CHF_SetU64Fn)(CHF_Context* ctx, uint64_t value) __attribute__((warn_unused_result));
typedef GC_ERROR (*CHF_GetU64Fn)(CHF_Context* ctx, uint64_t* value) __attribute__((warn_unused_result));
typedef GC_ERROR (*CHF_GetF32Fn)(CHF_Context* ctx, float* value) __attribute__((warn_unused_result));
typedef GC_ERROR (*CHF_GetI32Fn)(CHF_Context* ctx, int32_t* value) __attribute__((warn_unused_result));
typedef GC_ERROR (*CHF_SetTextFn)(CHF_Context* ctx, const char* text, size_t size) __attribute__((warn_unused_result));
typedef GC_ERROR (*CHF_GetTextFn)(CHF_Context* ctx, char* buffer, size_t size) __attribute__((warn_unused_result));
// After-write events: the written feature address.
typedef GC_ERROR (*CHF_EventFn)(CHF_Context* ctx, uint32_t address) __attribute__((warn_unused_result));
typedef GC_ERROR (*CHF_CommandFn)(CHF_Context* ctx) __attribute__((warn_unused_result));
// Reserved positions: never filled, never called.
typedef GC_ERROR (*CHF_ReservedFn)(CHF_Context* ctx) __attribute__((warn_unused_result));

struct CHF_Handlers {
#define CHF_HANDLER(slot, name, type, common) type name;
#include "Layers/CHF/CHF_Handlers.def"
#undef CHF_HANDLER
};

inline constexpr uint32_t CHF_HANDLER_COUNT = 56;

static_assert(sizeof(CHF_Handlers) == CHF_HANDLER_COUNT * sizeof(void*),
              "CHF_Handlers must hold exactly 56 slots");
#define CHF_HANDLER(slot, name, type, common)                                  \
  static_assert(offsetof(CHF_Handlers, name) == ((slot) - 1) * sizeof(void*), \
                "CHF_Handlers slot out of place: " #name);
#include "Layers/CHF/CHF_Handlers.def"
#undef CHF_HANDLER

// Size of the camera I2C transfer buffer of the device-unit window.
inline constexpr uint32_t CHF_I2C_BUFFER_SIZE = 256;

// The camera I2C window of device unit 11: configure bus, device and
// register, set the length (which empties the buffer), then stream exactly
// length bytes through the data register.
struct CHF_I2CWindow {
  uint32_t bus;
  uint32_t device_address;    // must be non-zero for transfers
  uint32_t register_address;
  uint32_t length;            // 0 to 256
  uint32_t byte_index;        // always below 256
  uint8_t buffer[CHF_I2C_BUFFER_SIZE];
};

// Values of the device-unit registers that the cross-layer features keep for
// themselves: the sensor-layer line-timing flag of unit 2 and the I2C window
// of unit 11. The values that units 2 and 3 store for the device access layer
// are members of the camera's DAL_Context, written through the DAL link.
struct CHF_DeviceUnitState {
  uint8_t tof_line_timing;        // sensor-layer time-of-flight line-timing flag

  // Unit 11.
  CHF_I2CWindow i2c;
};

struct CHF_Context {
  CAL_Context* cal_ctx;                 // the owning camera context
  uint8_t link_throughput_limit_mode;   // 0 off, 1 on
  uint64_t link_throughput_limit;       // bytes per second, as last accepted
  uint32_t unit_selector;
  uint32_t unit_register_selector;
  uint32_t transport_data_target;       // as last accepted by the device access layer
  CHF_Handlers handlers;
  // The calibration-data converter of device unit 9 (the camera modes page)
  // and whether it knows the camera model and firmware version. The context
  // is zero-filled memory, so the converter is held by pointer: the
  // calibration-data functions make it on first use and CHF_ReleaseContext
  // destroys it when the camera's context is freed.
  CalibDataStructureConverter* cds;
  bool cds_initialized;
  CHF_DeviceUnitState device_unit_state;  // see CHF_DeviceUnitState
};

static_assert(std::is_standard_layout_v<CHF_Context>);
static_assert(offsetof(CHF_Context, cal_ctx) == 0);
static_assert(offsetof(CHF_Context, link_throughput_limit_mode) <
              offsetof(CHF_Context, link_throughput_limit));
static_assert(offsetof(CHF_Context, transport_data_target) < offsetof(CHF_Context, handlers));
static_assert(offsetof(CHF_Context, handlers) < offsetof(CHF_Context, cds) &&
              offsetof(CHF_Context, cds) < offsetof(CHF_Context, cds_initialized));

// Frees what the context owns (the calibration-data converter) and clears
// its calibration-data state; the rest of the context stays as it is. The
// owner of the camera's context calls it before the context's memory goes.
// A null context is ignored.
void CHF_ReleaseContext(CHF_Context* ctx);

// ---- the table by slot number (counted from 1) ----

// Member name of a slot ("SetDeviceUnitSelector"), "" outside 1 to 56.
const char* CHF_Handlers_SlotName(uint32_t slot);
// Whether the slot holds a function; false for a null table or a slot
// outside 1 to 56.
[[nodiscard]] bool CHF_Handlers_IsSet(const CHF_Handlers* handlers, uint32_t slot);
// Whether CHF_Common_Fill_Handlers fills the slot.
[[nodiscard]] bool CHF_Handlers_IsCommonSlot(uint32_t slot);
// The first slot that the common fill sets but that is empty, or 0 when
// every such slot holds a function (also 0 for a null table). The other
// slots stay empty on every camera that receives the common set.
[[nodiscard]] uint32_t CHF_FirstEmptyCommonSlot(const CHF_Handlers* handlers);

// ---- links to the other layers ----

// How CHF reaches the camera's sensor and device-access contexts and the
// feature bridge through its CAL context. The CAL layer installs its access
// once; until then (and after CHF_SetCalAccess(nullptr)) the access without
// a CAL layer answers no contexts and GC_ERR_NOT_IMPLEMENTED for every bridge
// call.
struct CHF_CalAccess {
  SAL_Context* (*sensor_context)(CAL_Context* cal);
  DAL_Context* (*device_context)(CAL_Context* cal);
  // The bridge's read and write of one feature (size in bytes in, and out
  // for reads).
  GC_ERROR (*get_param)(CAL_Context* cal, uint32_t address, void* value, size_t* size);
  GC_ERROR (*set_param)(CAL_Context* cal, uint32_t address, void* value, size_t* size);
};

void CHF_SetCalAccess(const CHF_CalAccess* access);
const CHF_CalAccess* CHF_GetCalAccess();

// The sensor and device-access contexts of the camera, or null.
SAL_Context* CHF_SensorContextOf(const CHF_Context* ctx);
DAL_Context* CHF_DeviceContextOf(const CHF_Context* ctx);
// The device-unit values kept for the device access layer, or null.
CHF_DeviceUnitState* CHF_DeviceUnitStateOf(CHF_Context* ctx);
