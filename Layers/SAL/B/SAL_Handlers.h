// The sensor-layer handler table: 696 typed slots in the generated order of
// Layers/SAL/B/sal_features.csv (per feature Set, Is_Settable, Get_Capab,
// Get, Get_Min, Get_Max, Get_Inc as it has them, then the internal
// operations), with its slot enumeration, slot names and row descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/sal_features.gen.h"

struct SAL_Context;

// Every slot but FillSalHandlers answers a GenTL code (0 success).
typedef int32_t (*SAL_SetU32Fn)(SAL_Context* ctx, uint32_t value) __attribute__((warn_unused_result));
typedef int32_t (*SAL_SetF32Fn)(SAL_Context* ctx, float value) __attribute__((warn_unused_result));
typedef int32_t (*SAL_SetTextFn)(SAL_Context* ctx, const char* text, size_t length) __attribute__((warn_unused_result));
typedef int32_t (*SAL_IsSettableU32Fn)(SAL_Context* ctx, uint32_t value) __attribute__((warn_unused_result));
typedef int32_t (*SAL_IsSettableF32Fn)(SAL_Context* ctx, float value) __attribute__((warn_unused_result));
typedef int32_t (*SAL_GetCapabFn)(SAL_Context* ctx, uint32_t* capability) __attribute__((warn_unused_result));
typedef int32_t (*SAL_GetU32Fn)(SAL_Context* ctx, uint32_t* out) __attribute__((warn_unused_result));
typedef int32_t (*SAL_GetF32Fn)(SAL_Context* ctx, float* out) __attribute__((warn_unused_result));
typedef int32_t (*SAL_GetU64Fn)(SAL_Context* ctx, uint64_t* out) __attribute__((warn_unused_result));
// Copies at most length bytes of the text into the caller's buffer.
typedef int32_t (*SAL_GetTextFn)(SAL_Context* ctx, char* buffer, size_t length) __attribute__((warn_unused_result));
// Commands and internal operations without arguments.
typedef int32_t (*SAL_CommandFn)(SAL_Context* ctx) __attribute__((warn_unused_result));
// I2CTransfer: a transfer record of the filling handler's own.
typedef int32_t (*SAL_TransferFn)(SAL_Context* ctx, void* transfer) __attribute__((warn_unused_result));
// FillSalHandlers: rebuilds the table; answers nothing.
typedef void (*SAL_FillFn)(SAL_Context* ctx);
// SetSensorRegister (address, value); SetColumnCorrection_Config (enable,
// reload count).
typedef int32_t (*SAL_U32U32Fn)(SAL_Context* ctx, uint32_t a, uint32_t b) __attribute__((warn_unused_result));
// GetSensorRegister (address, result).
typedef int32_t (*SAL_U32PU32Fn)(SAL_Context* ctx, uint32_t a, uint32_t* out) __attribute__((warn_unused_result));
// SetRowCorrection_Config (enable, line width, row count).
typedef int32_t (*SAL_U32U32U32Fn)(SAL_Context* ctx, uint32_t a, uint32_t b, uint32_t c) __attribute__((warn_unused_result));
// SetColumnCorrection_ColumnCoef (column, bit depth, gain, offset).
typedef int32_t (*SAL_ColumnCoefFn)(SAL_Context* ctx, uint32_t column, uint32_t bit_depth,
                                    double gain, double offset) __attribute__((warn_unused_result));
// SetRowCorrection_RowCoef (row, bit depth, even gain, even offset, odd gain,
// odd offset).
typedef int32_t (*SAL_RowCoefFn)(SAL_Context* ctx, uint32_t row, uint32_t bit_depth,
                                 double even_gain, double even_offset, double odd_gain,
                                 double odd_offset) __attribute__((warn_unused_result));
// GetSensorSpecificValues (selector, three sensor-specific outputs).
typedef int32_t (*SAL_SpecificValuesFn)(SAL_Context* ctx, uint32_t selector, uint32_t* out1,
                                        uint32_t* out2, uint32_t* out3) __attribute__((warn_unused_result));
// CalculateFpsFromLinePeriod (frame rate out, without exposure, line period us).
typedef int32_t (*SAL_FpsFromLinePeriodFn)(SAL_Context* ctx, float* fps,
                                           uint8_t without_exposure, float line_period_us) __attribute__((warn_unused_result));
// CalculateLinePeriodFromBandwidth (line period us out, bytes per second).
typedef int32_t (*SAL_LinePeriodFromBandwidthFn)(SAL_Context* ctx, float* line_period_us,
                                                 uint64_t bytes_per_second) __attribute__((warn_unused_result));
// CalculateBandwidthFromLinePeriod (bytes per second out, line period us).
typedef int32_t (*SAL_BandwidthFromLinePeriodFn)(SAL_Context* ctx, uint64_t* bytes_per_second,
                                                 float line_period_us) __attribute__((warn_unused_result));

struct SAL_Handlers {
#define SAL_HANDLER_MEMBER(member, type, slot) type member;
  SAL_HANDLER_SLOTS(SAL_HANDLER_MEMBER)
#undef SAL_HANDLER_MEMBER
};

enum SAL_HandlerSlot : uint32_t {
#define SAL_HANDLER_ENUM(member, type, slot) SAL_SLOT_##member,
  SAL_HANDLER_SLOTS(SAL_HANDLER_ENUM)
#undef SAL_HANDLER_ENUM
  SAL_SLOT_COUNT
};

// Slot names, indexed by SAL_HandlerSlot ("SetWidth", "GetWidth_Min", ...).
inline constexpr const char* SAL_HandlerSlotNames[] = {
#define SAL_HANDLER_NAME(member, type, slot) #member,
    SAL_HANDLER_SLOTS(SAL_HANDLER_NAME)
#undef SAL_HANDLER_NAME
};

static_assert(SAL_SLOT_COUNT == 696 && SAL_TABLE_SLOT_COUNT == 696);

// True when no slot stands twice in the given lists together: the
// compile-time check of a fill that writes each of its slots once.
template <size_t... N>
[[nodiscard]] constexpr bool SAL_SlotsDistinct(const SAL_HandlerSlot (&... lists)[N]) {
  bool seen[SAL_SLOT_COUNT] = {};
  bool distinct = true;
  auto mark = [&](const auto& list) {
    for (SAL_HandlerSlot slot : list) {
      if (seen[slot]) distinct = false;
      seen[slot] = true;
    }
  };
  (mark(lists), ...);
  return distinct;
}
static_assert(sizeof(SAL_HandlerSlotNames) / sizeof(const char*) == SAL_SLOT_COUNT);
static_assert(sizeof(SAL_Handlers) == SAL_SLOT_COUNT * sizeof(SAL_CommandFn));
// Each slot sits at the position its table row gives, and its enumerator
// carries the same number.
#define SAL_HANDLER_POSITION(member, type, slot)                              \
  static_assert(offsetof(SAL_Handlers, member) == (slot) * sizeof(SAL_CommandFn) && \
                SAL_SLOT_##member == (slot));
SAL_HANDLER_SLOTS(SAL_HANDLER_POSITION)
#undef SAL_HANDLER_POSITION

// Row descriptors of the feature table.
enum SAL_FeatureKind : uint8_t {
  SAL_KIND_TEXT,
  SAL_KIND_RANGE,
  SAL_KIND_ENUM,
  SAL_KIND_VALUE,  // range layout of which only value and available are used
  SAL_KIND_COMMAND,
  SAL_KIND_INTERNAL,
};

enum SAL_ValueType : uint8_t {
  SAL_VALUE_TEXT,
  SAL_VALUE_U32,
  SAL_VALUE_F32,
  SAL_VALUE_U64,
  SAL_VALUE_NONE,
  SAL_VALUE_OPERATION,
};

enum SAL_OperationBits : uint16_t {
  SAL_OP_SET = 1u << 0,
  SAL_OP_IS_SETTABLE = 1u << 1,
  SAL_OP_GET_CAPAB = 1u << 2,
  SAL_OP_GET = 1u << 3,
  SAL_OP_GET_MIN = 1u << 4,
  SAL_OP_GET_MAX = 1u << 5,
  SAL_OP_GET_INC = 1u << 6,
  SAL_OP_COMMAND = 1u << 7,
  SAL_OP_INTERNAL = 1u << 8,
};

enum SAL_FeatureFlags : uint8_t {
  // The default fill makes the feature available on every model.
  SAL_FLAG_DEFAULT_AVAILABLE = 1u << 0,
  // Increment getters the model leaves without a value: the default writes
  // the definition's increment, or 1 where it is 0.
  SAL_FLAG_INC_NOT_WRITTEN = 1u << 1,
};

struct SAL_FeatureDescriptor {
  const char* name;
  SAL_FeatureKind kind;
  SAL_ValueType type;
  uint16_t operations;  // SAL_OperationBits
  uint16_t first_slot;
  uint8_t flags;        // SAL_FeatureFlags
};

inline constexpr SAL_FeatureDescriptor SAL_FeatureDescriptors[] = {
#define SAL_FEATURE_DESCRIPTOR(name, kind, type, ops, slot, flags) \
  {#name, kind, type, static_cast<uint16_t>(ops), slot, static_cast<uint8_t>(flags)},
    SAL_FEATURE_ROWS(SAL_FEATURE_DESCRIPTOR)
#undef SAL_FEATURE_DESCRIPTOR
};

inline constexpr size_t SAL_FEATURE_ROW_COUNT =
    sizeof(SAL_FeatureDescriptors) / sizeof(SAL_FeatureDescriptor);
static_assert(SAL_FEATURE_ROW_COUNT == 161 + 11 + 21);

// Number of slots a row owns (one per operation bit).
[[nodiscard]] constexpr uint32_t SAL_SlotCountOf(uint16_t operations) {
  uint32_t n = 0;
  for (uint16_t bits = operations; bits != 0; bits &= static_cast<uint16_t>(bits - 1)) {
    ++n;
  }
  return n;
}

// True when the slot holds a function. Slots beyond the table are never set.
[[nodiscard]] bool SAL_IsHandlerSlotSet(const SAL_Handlers* handlers, uint32_t slot);
// Name of a slot, or nullptr for a number beyond the table.
const char* SAL_GetHandlerSlotName(uint32_t slot);
// Row of the table that owns the slot, or nullptr beyond the table.
const SAL_FeatureDescriptor* SAL_FindSlotOwner(uint32_t slot);
// Row of the named feature, command or operation, or nullptr.
const SAL_FeatureDescriptor* SAL_FindFeature(const char* name);
