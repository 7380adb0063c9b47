// The camera definition record: one block per feature of the sensor-layer
// feature table, in table order, each block of one of four member kinds.
// The block list is generated from Layers/SAL/B/sal_features.csv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Layers/SAL/B/sal_features.gen.h"

// A text feature: NUL-terminated text of at most 29 characters.
struct SAL_TextFeature {
  char text[30];
  uint8_t available;
};

// value, min, max and inc of one component type, then the available flag.
// Float ranges have no increment: their fourth word is an unsigned 32-bit
// word that the definitions set to 1 and that nothing reads.
template <typename T>
struct SAL_FeatureRange {
  using inc_type = std::conditional_t<std::is_floating_point_v<T>, uint32_t, T>;
  T value;
  T min;
  T max;
  inc_type inc;
  uint8_t available;
};

using SAL_FeatureRangeU32 = SAL_FeatureRange<uint32_t>;
using SAL_FeatureRangeF32 = SAL_FeatureRange<float>;
using SAL_FeatureRangeU64 = SAL_FeatureRange<uint64_t>;

// An enumeration: the current code and the definition's constant list of
// allowed codes. Nothing writes through list.
struct SAL_FeatureEnum {
  uint32_t value;
  const uint32_t* list;
  uint32_t count;
  uint8_t available;
};

// A command stores nothing but its flag.
struct SAL_CommandFeature {
  uint8_t available;
};

struct SAL_CameraDefinition {
#define SAL_DEFINITION_MEMBER(name, type) type name;
  SAL_DEFINITION_BLOCKS(SAL_DEFINITION_MEMBER)
#undef SAL_DEFINITION_MEMBER
};

// Index of each block in record order.
enum SAL_DefinitionBlock : uint32_t {
#define SAL_DEFINITION_INDEX(name, type) SAL_BLOCK_##name,
  SAL_DEFINITION_BLOCKS(SAL_DEFINITION_INDEX)
#undef SAL_DEFINITION_INDEX
  SAL_BLOCK_COUNT
};

// Sizes of the member kinds (natural alignment on the 64-bit targets).
static_assert(sizeof(SAL_TextFeature) == 31 && alignof(SAL_TextFeature) == 1);
static_assert(sizeof(SAL_FeatureRangeU32) == 20);
static_assert(sizeof(SAL_FeatureRangeF32) == 20);
static_assert(sizeof(SAL_FeatureRangeU64) == 40);
static_assert(sizeof(SAL_FeatureEnum) == 24);
static_assert(sizeof(SAL_CommandFeature) == 1);
static_assert(offsetof(SAL_FeatureRangeF32, inc) == 12 &&
              std::is_same_v<SAL_FeatureRangeF32::inc_type, uint32_t>);
static_assert(offsetof(SAL_FeatureRangeU64, available) == 32);
static_assert(offsetof(SAL_FeatureEnum, list) == 8 &&
              offsetof(SAL_FeatureEnum, count) == 16 &&
              offsetof(SAL_FeatureEnum, available) == 20);
static_assert(std::is_standard_layout_v<SAL_CameraDefinition> &&
              std::is_trivially_copyable_v<SAL_CameraDefinition>);
static_assert(SAL_BLOCK_COUNT == 172 && SAL_TABLE_BLOCK_COUNT == 172);

// Offsets of the blocks, in record order; each lies past the one before it.
inline constexpr size_t SAL_DefinitionBlockOffsets[] = {
#define SAL_DEFINITION_OFFSET(name, type) offsetof(SAL_CameraDefinition, name),
    SAL_DEFINITION_BLOCKS(SAL_DEFINITION_OFFSET)
#undef SAL_DEFINITION_OFFSET
};

// Names of the blocks, in record order.
inline constexpr const char* SAL_DefinitionBlockNames[] = {
#define SAL_DEFINITION_NAME(name, type) #name,
    SAL_DEFINITION_BLOCKS(SAL_DEFINITION_NAME)
#undef SAL_DEFINITION_NAME
};

static_assert(sizeof(SAL_DefinitionBlockOffsets) / sizeof(size_t) == 172);

namespace sal_detail {
[[nodiscard]] constexpr bool BlocksAscend() {
  for (size_t i = 1; i < SAL_BLOCK_COUNT; ++i) {
    if (SAL_DefinitionBlockOffsets[i] <= SAL_DefinitionBlockOffsets[i - 1]) {
      return false;
    }
  }
  return SAL_DefinitionBlockOffsets[0] == 0;
}
}  // namespace sal_detail
static_assert(sal_detail::BlocksAscend(), "definition blocks out of order");
