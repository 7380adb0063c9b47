// The handler table of the device-access layer: 72 typed function pointers
// in a fixed order (see DAL_Handlers.def).
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvGenTL/common/GenTL_types.h"
#include "Include/kvFGenTL/GenTL_codes.h"

struct DAL_Context;
struct DAL_COMMON_Buffer;

// Function types, one per slot: DAL_<member>_fn.
#define DAL_HANDLER(slot, name, def, ret, ...) \
  typedef ret (*DAL_##name##_fn)(DAL_Context* __VA_OPT__(, ) __VA_ARGS__);
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER

struct DAL_Handlers {
#define DAL_HANDLER(slot, name, def, ret, ...) DAL_##name##_fn name;
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
};

// Number of slots, and the first slot that may stay empty.
constexpr uint32_t DAL_HANDLER_COUNT = 72;
constexpr uint32_t DAL_HANDLER_REQUIRED_COUNT = 64;

static_assert(sizeof(DAL_Handlers) == DAL_HANDLER_COUNT * sizeof(void*),
              "DAL_Handlers must hold exactly 72 slots");
#define DAL_HANDLER(slot, name, def, ret, ...)                      \
  static_assert(offsetof(DAL_Handlers, name) == (slot) * sizeof(void*), \
                "DAL_Handlers slot out of place: " #name);
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER

// Whether the slot of that number holds a function; false for a slot number
// of 72 or more or a null table.
[[nodiscard]] bool DAL_Handlers_IsSet(const DAL_Handlers* handlers, uint32_t slot);
// The member name of a slot ("GetBufferInfo"), or "" for a slot of 72 or
// more.
const char* DAL_Handlers_SlotName(uint32_t slot);
