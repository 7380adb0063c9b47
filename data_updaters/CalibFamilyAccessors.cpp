// Value accessors of the calibration layout families.
#include "data_updaters/CalibFamilyAccessors.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "data_updaters/CalibConverterSupport.h"
#include "data_updaters/CalibDataStructureConverter.h"
#include "data_updaters/CalibEndAnchoredLayout.h"
#include "data_updaters/CalibForwardLayout.h"

namespace {

// Rows of family A's table that hold a gain.
constexpr uint32_t kFamilyAGainRows = kEndAnchoredGainRows;
// The last row searched for a stored form: family A, families B to D.
constexpr uint32_t kFamilyALastSearchedRow = 51;
// The forward tables are searched over their full 64 rows, the unfilled tail included. Those rows
// are zero, so a stored 0 that matches one of them gives gain 0, the same answer as no match.
constexpr uint32_t kForwardLastSearchedRow = 63;

constexpr uint32_t kUnitThousandths = 1000;

// Marked noreturn so that the value-returning switches below can end in a default case that calls
// it without a return of their own.
[[noreturn]] void ThrowUnknownType(const char* method, uint32_t type) {
  CalibDataStructureConverter::ThrowCDSError(method, "ERROR, unknown data type", CalibFormat("%u", type));
}

// Accepts 0 to 63. GainItem and GainItemRaw use the index directly as a table row, so this has to
// run before the table is read.
void CheckItemIndex(const char* method, uint32_t index) {
  if (index >= kCalibEnumItems) {
    CalibDataStructureConverter::ThrowCDSError(method, "ERROR, index value too high",
                                               CalibFormat("%u", index));
  }
}

// What a type-4 field holds for a row: the row's position in family D, its gain code in families A
// to C. Reading, searching and item listing all go through here, so they agree on the form.
[[nodiscard]] uint32_t StoredForm(const GainTableEntry& row, bool by_position) {
  return by_position ? row.position : row.code;
}

// Drops the fraction instead of rounding: 7.25 gives 7250, and 2.9999 would give 2999.
[[nodiscard]] uint32_t Thousandths(double gain) { return static_cast<uint32_t>(static_cast<int64_t>(gain * 1000.0)); }

// Gain in thousandths of the first of rows 0 to last_row whose stored form
// is v; 0 when none is.
[[nodiscard]] uint32_t GainByStoredForm(const GainTableEntry* table, uint32_t last_row, bool by_position, uint32_t v) {
  // The bound is inclusive, so last_row is an index and not a row count.
  for (uint32_t row = 0; row <= last_row; ++row) {
    if (StoredForm(table[row], by_position) == v) return Thousandths(table[row].gain);
  }
  // An unmatched form is no error when reading. The Delta table has no code 5, for example, so a
  // stored 5 reads as 0, while GainSearch throws for a gain it can't place.
  return 0;
}

// The stored form of the filled row nearest to v / 1000 among the first
// pair of adjacent filled rows that brackets it (a tie takes the upper
// row). Rows after the filled ones never bracket a gain.
[[nodiscard]] uint32_t GainSearch(const char* method, const GainTableEntry* table, uint32_t filled_rows,
                    bool by_position, uint32_t v) {
  const double g = static_cast<double>(v) / 1000.0;
  // Relies on the filled rows being in ascending order of gain, which is why the Delta fill sorts
  // its rows. The loop starts at 1 because each step looks at a row and the one before it.
  for (uint32_t i = 1; i < filled_rows; ++i) {
    const double lower = table[i - 1].gain;
    const double upper = table[i].gain;
    // Both ends count, so the lowest and the highest gain in the table are accepted. A gain
    // outside that range matches no pair and reaches the throw below.
    if (lower <= g && g <= upper) {
      // With the Delta table, 5000 is 5.0, between 4.95 and 7.25. The nearer row is 4.95, so its
      // code 6 is stored and the field then reads back as 4950. With Epsilon, 6900 lies between
      // 6.6 in row 29 and 7.0 in row 30 and stores position 30.
      const GainTableEntry& row = std::fabs(g - lower) < std::fabs(g - upper) ? table[i - 1] : table[i];
      return StoredForm(row, by_position);
    }
  }
  CalibDataStructureConverter::ThrowCDSError(method, "ERROR, unknown gain value", CalibFormat("%f", g));
}

// Adds three parts of the word: bits 9 to 20 count in steps of 32, bits 3 to 8 in steps of 2, and
// bits 0 to 2 in ones. The parts overlap in weight, so they must be added, not ORed. 812 gives 32
// + 74 + 4 = 110.
[[nodiscard]] uint32_t ReadOffsetA(uint32_t v) {
  const uint32_t s = ((v >> 9) & 0xFFFu) * 32u + ((v >> 3) & 0x3Fu) * 2u + (v & 7u);
  // The low 17 bits as a signed 17-bit number.
  const uint32_t low = s & 0x1FFFFu;
  // Bit 16 is the sign and is copied upwards: 0x1FFFC becomes 0xFFFFFFFC, which is -4 to a caller
  // that reads the result as signed.
  return (low & 0x10000u) != 0 ? low | ~0x1FFFFu : low;
}

// The inverse of ReadOffsetA for even values. The constant 260 itself reads as 64 + 4 = 68, which
// is why 68 is taken off first. For 110, (42 & 0x1FFE0) * 16 = 512, (106 & 0x1E) * 4 = 40, and
// with 260 the word is 812. Bit 0 is dropped, so 111 stores 812 too. Values below 68 wrap within
// 17 bits and still read back: 50 stores 0x1FFF3C.
[[nodiscard]] uint32_t WriteOffsetA(uint32_t v) { return ((v - 68u) & 0x1FFE0u) * 16u + ((v - 4u) & 0x1Eu) * 4u + 260u; }

// The bits from 7 upwards count in steps of 32 and the low 7 bits in ones. 292 gives 64 + 36 =
// 100.
[[nodiscard]] uint32_t ReadOffsetB(uint32_t v) { return ((v >> 2) & 0xFFE0u) + (v & 0x7Fu); }

// The inverse of ReadOffsetB for values from k to k + 16383. With k = 32, 100 becomes 256 + 32 + 4
// = 292; with k = 64 it becomes 128 + 64 + 4 = 196, and both read back as 100. k has to be a
// multiple of 32 that leaves room for the low five bits of v below bit 7. SetVal of the forward
// layouts uses the same formula with count_offset, so the two must change together.
[[nodiscard]] uint32_t WriteOffsetB(uint32_t v, uint32_t k) { return (((v - k) << 2) & 0xFF80u) + k + (v & 0x1Fu); }

// A linear factor in units of 1/32768 as signed thousandths of a decibel,
// rounded half away from zero; a factor of 0 gives the lowest value.
[[nodiscard]] uint32_t ReadDecibel(uint32_t v) {
  // 32768 is a factor of 1 and gives 0; 16384 gives -6.0206 dB, returned as -6021 in unsigned
  // form.
  const double db = 20.0 * std::log10(static_cast<double>(v) / 32768.0) * 1000.0;
  const double rounded = std::round(db);
  int32_t result;
  // A factor of 0 makes the logarithm minus infinity. The negated comparison catches it before the
  // cast, which is undefined for values outside the int32_t range.
  if (!(rounded > static_cast<double>(std::numeric_limits<int32_t>::min()))) {
    result = std::numeric_limits<int32_t>::min();
  } else if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    result = std::numeric_limits<int32_t>::max();
  } else {
    result = static_cast<int32_t>(rounded);
  }
  return static_cast<uint32_t>(result);
}

// Whole decibels (the fraction of the thousandths dropped) as a linear
// factor in units of 1/32768.
[[nodiscard]] uint32_t WriteDecibel(uint32_t v) {
  // The division truncates toward zero, so a value that was read does not always write back
  // unchanged: 16384 reads as -6021, which becomes -6 dB and is stored as 16423.
  const int32_t whole_db = static_cast<int32_t>(v) / 1000;
  const double factor = std::pow(10.0, static_cast<double>(whole_db) / 20.0) * 32768.0;
  const double rounded = std::round(factor);
  // Reached from 97 dB upwards, where the factor no longer fits an int32_t. At the other end, the
  // lowest value that ReadDecibel gives for 0 underflows in pow and is stored as 0 again.
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  }
  return static_cast<uint32_t>(static_cast<int32_t>(rounded));
}

// One family of the forward layouts (B to D) or family A.
struct GainFamily {
  // Run at the start of the value readers and writers; initialize_items is its counterpart for the
  // item calls. Either must have filled the table that table() returns before a row is used.
  void (*initialize_values)();
  void (*initialize_items)();
  const GainTableEntry* (*table)();
  // Bounds the search when a gain is written, so that zero rows can't take part in a bracket.
  // last_searched_row bounds the lookup when a value is read.
  uint32_t filled_rows;
  uint32_t last_searched_row;
  // True when the gain fields hold a row position instead of a code.
  bool by_position;
};

// Each end-anchored layout has a gain table of its own, so kFamilyA must call Initialize of this
// same layout. Filling another layout's table would leave this one at zero.
const GainTableEntry* FamilyATable() { return RegBeta_V2_2_Def::GainTable(); }
// The forward tables belong to a family, not to a layout: Initialize fills the table of the family
// named in the layout's traits.
const GainTableEntry* GammaTable() { return ForwardGainTable(ForwardFamily::kGamma); }
const GainTableEntry* DeltaTable() { return ForwardGainTable(ForwardFamily::kDelta); }
const GainTableEntry* EpsilonTable() { return ForwardGainTable(ForwardFamily::kEpsilon); }

const GainFamily kFamilyA{&RegBeta_V2_2_Def::Initialize, &RegBeta_V2_2_Def::Initialize, &FamilyATable,
                          kFamilyAGainRows, kFamilyALastSearchedRow, false};
const GainFamily kFamilyB{&RegGamma_V2_0_Def::Initialize, &RegGamma_V2_1_Def::Initialize, &GammaTable,
                          kGammaGainRows, kForwardLastSearchedRow, false};
const GainFamily kFamilyC{&CalibStructure_Delta_V2_0::Initialize, &CalibStructure_Delta_V2_0::Initialize,
                          &DeltaTable, kDeltaGainRows, kForwardLastSearchedRow, false};
// Positions are used here because the Epsilon gain fields hold a row index, as gain_holds_index
// says in the forward layouts' rules.
const GainFamily kFamilyD{&RegEpsilon_V2_0_Def::Initialize, &RegEpsilon_V2_1_Def::Initialize, &EpsilonTable,
                          kEpsilonGainRows, kForwardLastSearchedRow, true};

// The item index is the table row itself. Forward rows past the filled ones are zero, so Delta
// items 7 to 63 give 0.
[[nodiscard]] uint32_t GainItem(const GainFamily& family, const char* method, uint32_t index) {
  CheckItemIndex(method, index);
  family.initialize_items();
  return Thousandths(family.table()[index].gain);
}

// For family D the first item past the filled rows gives kGainTableEndMarker, which the fill
// writes into that row's position; the items after it give 0.
[[nodiscard]] uint32_t GainItemRaw(const GainFamily& family, const char* method, uint32_t index) {
  CheckItemIndex(method, index);
  family.initialize_items();
  return StoredForm(family.table()[index], family.by_position);
}

// Families B to D: data types 0 to 8.
constexpr uint32_t kForwardLastType = 8;
// The last index of the type table in CalibFamilyA_GetFieldType; both must grow together.
constexpr uint32_t kFamilyALastType = 7;

}  // namespace

// --- Family A ---------------------------------------------------------------

uint32_t CalibFamilyA_GetFieldValue(const CalibFieldDefinition* field) {
  kFamilyA.initialize_values();
  const uint32_t v = field->value;
  switch (CalibFieldType(*field)) {
    case 0: case 1: case 2: case 5: case 6:
      return v;
    case 3:
      return ReadOffsetA(v);
    case 4:
      return GainByStoredForm(kFamilyA.table(), kFamilyA.last_searched_row, false, v);
    case 7:
      // The result is a signed number in unsigned form, negative for stored factors below 32768.
      return ReadDecibel(v);
    default:
      ThrowUnknownType("CalibFamilyA_GetFieldValue", CalibFieldType(*field));
  }
}

void CalibFamilyA_SetFieldValue(uint32_t value, CalibFieldDefinition* field) {
  kFamilyA.initialize_values();
  const uint32_t mask = CalibValueMask(*field);
  // Comes before the type switch, so a field of width 0 or 32 keeps its value and an unknown type
  // in it is not reported.
  if (mask == 0) return;
  uint32_t stored = value;
  switch (CalibFieldType(*field)) {
    case 0: case 1: case 2: case 5: case 6:
      break;
    case 3:
      stored = WriteOffsetA(value);
      break;
    case 4:
      // A gain outside the table throws here, before the assignment at the end, so the field keeps
      // its old value.
      stored = GainSearch("CalibFamilyA_SetFieldValue", kFamilyA.table(), kFamilyA.filled_rows, false, value);
      break;
    case 7:
      stored = WriteDecibel(value);
      break;
    default:
      ThrowUnknownType("CalibFamilyA_SetFieldValue", CalibFieldType(*field));
  }
  // Bits beyond the field's width are dropped without an error: in a 6-bit field, 70 is stored as
  // 6.
  field->value = stored & mask;
}

uint32_t CalibFamilyA_GetFieldType(const CalibFieldDefinition* field) {
  if (CalibValueMask(*field) == 0) return kCalibTypeNone;
  // Indexed by data type. Type 7 is listed as thousandths because the reader turns it into
  // decibels; the forward families return it as stored and list it as a fraction.
  static constexpr uint32_t kTypes[] = {1, 5, 3, 1, 6, 1, 2, 3};
  const uint32_t d = CalibFieldType(*field);
  if (d > kFamilyALastType) ThrowUnknownType("CalibFamilyA_GetFieldType", d);
  return kTypes[d];
}

uint32_t CalibFamilyA_GetEnumValue(uint32_t index) {
  return GainItem(kFamilyA, "CalibFamilyA_GetEnumValue", index);
}

uint32_t CalibFamilyA_GetEnumValueRaw(uint32_t index) {
  return GainItemRaw(kFamilyA, "CalibFamilyA_GetEnumValueRaw", index);
}

// --- Families B, C and D ----------------------------------------------------

namespace {

// The shared reader of families B to D. reads_offset selects whether a type-3 word is decoded or
// handed out as it stands; method is the accessor name used in errors.
[[nodiscard]] uint32_t ForwardGetFieldValue(const GainFamily& family, bool reads_offset, const char* method,
                              const CalibFieldDefinition* field) {
  family.initialize_values();
  const uint32_t v = field->value;
  const uint32_t d = CalibFieldType(*field);
  switch (d) {
    case 0: case 1: case 2: case 5: case 6: case 7: case 8:
      return v;
    case 3:
      return reads_offset ? ReadOffsetB(v) : v;
    case 4:
      return GainByStoredForm(family.table(), family.last_searched_row, family.by_position, v);
    default:
      ThrowUnknownType(method, d);
  }
}

// The shared writer of families B to D. k goes to WriteOffsetB and affects type 3 alone. As in
// family A, a zero mask ends the call early, and a failed gain search leaves the field unchanged.
void ForwardSetFieldValue(const GainFamily& family, uint32_t k, const char* method, uint32_t value,
                          CalibFieldDefinition* field) {
  family.initialize_values();
  const uint32_t mask = CalibValueMask(*field);
  if (mask == 0) return;
  uint32_t stored = value;
  const uint32_t d = CalibFieldType(*field);
  switch (d) {
    case 0: case 1: case 2: case 5: case 6: case 7: case 8:
      break;
    case 3:
      stored = WriteOffsetB(value, k);
      break;
    case 4:
      stored = GainSearch(method, family.table(), family.filled_rows, family.by_position, value);
      break;
    default:
      ThrowUnknownType(method, d);
  }
  field->value = stored & mask;
}

[[nodiscard]] uint32_t ForwardGetFieldType(const char* method, const CalibFieldDefinition* field) {
  if (CalibValueMask(*field) == 0) return kCalibTypeNone;
  static constexpr uint32_t kTypes[] = {1, 5, 3, 1, 6, 1, 2, 4, 1};
  const uint32_t d = CalibFieldType(*field);
  // Keeps the index inside the nine entries of kTypes. The width test above comes first, so a
  // field with a zero mask gives kCalibTypeNone whatever its type.
  if (d > kForwardLastType) ThrowUnknownType(method, d);
  return kTypes[d];
}

}  // namespace

// The stringized family name is joined to the method suffix, so errors name the accessor that was
// called. k must equal the count_offset of the matching forward family: 32 for Gamma, 64 for Delta
// and Epsilon.
#define KV_CALIB_FORWARD_FAMILY_DEFINE(family, gain_family, reads_offset, k)                            \
  uint32_t family##_GetFieldValue(const CalibFieldDefinition* field) {                           \
    return ForwardGetFieldValue(gain_family, reads_offset, #family "_GetFieldValue", field);            \
  }                                                                                              \
  void family##_SetFieldValue(uint32_t value, CalibFieldDefinition* field) {                     \
    ForwardSetFieldValue(gain_family, k, #family "_SetFieldValue", value, field);                       \
  }                                                                                              \
  uint32_t family##_GetFieldType(const CalibFieldDefinition* field) {                            \
    return ForwardGetFieldType(#family "_GetFieldType", field);                                  \
  }                                                                                              \
  uint32_t family##_GetEnumValue(uint32_t index) {                                               \
    return GainItem(gain_family, #family "_GetEnumValue", index);                                       \
  }                                                                                              \
  uint32_t family##_GetEnumValueRaw(uint32_t index) {                                            \
    return GainItemRaw(gain_family, #family "_GetEnumValueRaw", index);                                 \
  }
// Family C reads its offset words as stored but writes them encoded.
KV_CALIB_FORWARD_FAMILY_DEFINE(CalibFamilyB, kFamilyB, true, 32u)
KV_CALIB_FORWARD_FAMILY_DEFINE(CalibFamilyC, kFamilyC, false, 64u)
KV_CALIB_FORWARD_FAMILY_DEFINE(CalibFamilyD, kFamilyD, true, 64u)
#undef KV_CALIB_FORWARD_FAMILY_DEFINE

// --- Families E and F ---------------------------------------------------------
// Every data type is read and written as stored: the writers take the
// thousandths and hundredths the readers give. No mask test: a field of
// width 0 or 32 is set to 0 by any write.

namespace {

// The array reference makes the compiler insist on a table of exactly 16 entries, and
// CalibFieldType must answer below 16. The width is not looked at, so a blank field gets its
// type's code here and not kCalibTypeNone.
[[nodiscard]] uint32_t ZetaGetFieldType(const uint32_t (&types)[16], const CalibFieldDefinition* field) {
  return types[CalibFieldType(*field)];
}

constexpr uint32_t kFamilyETypes[16] = {1, 5, 3, 1, 1, 1, 3, 5, 5, 5, 5, 5, 5, 5, 5, 5};
// Differs from family E in data type 3 alone, which is hundredths here and a plain integer there.
constexpr uint32_t kFamilyFTypes[16] = {1, 5, 3, 2, 1, 1, 3, 5, 5, 5, 5, 5, 5, 5, 5, 5};

}  // namespace

// These families have no gain table, so nothing is initialized and each item is 0. The index is
// still checked, so that 64 and above fail as they do in families A to D.
#define KV_CALIB_ZETA_FAMILY_DEFINE(family, types)                                    \
  uint32_t family##_GetFieldValue(const CalibFieldDefinition* field) { return field->value; } \
  void family##_SetFieldValue(uint32_t value, CalibFieldDefinition* field) {          \
    field->value = value & CalibValueMask(*field);                                    \
  }                                                                                   \
  uint32_t family##_GetFieldType(const CalibFieldDefinition* field) {                 \
    return ZetaGetFieldType(types, field);                                            \
  }                                                                                   \
  uint32_t family##_GetEnumValue(uint32_t index) {                                    \
    CheckItemIndex(#family "_GetEnumValue", index);                                   \
    return 0;                                                                         \
  }                                                                                   \
  uint32_t family##_GetEnumValueRaw(uint32_t index) {                                 \
    CheckItemIndex(#family "_GetEnumValueRaw", index);                                \
    return 0;                                                                         \
  }
KV_CALIB_ZETA_FAMILY_DEFINE(CalibFamilyE, kFamilyETypes)
KV_CALIB_ZETA_FAMILY_DEFINE(CalibFamilyF, kFamilyFTypes)
#undef KV_CALIB_ZETA_FAMILY_DEFINE

// --- Forwarding accessors -------------------------------------------------------

#define KV_CALIB_FORWARDER_DEFINE(layouts, family)                                                          \
  uint32_t layouts##_GetFieldValue(const CalibFieldDefinition* field) { return family##_GetFieldValue(field); } \
  void layouts##_SetFieldValue(uint32_t value, CalibFieldDefinition* field) {                              \
    family##_SetFieldValue(value, field);                                                                   \
  }                                                                                                         \
  uint32_t layouts##_GetFieldType(const CalibFieldDefinition* field) { return family##_GetFieldType(field); } \
  uint32_t layouts##_GetEnumValue(uint32_t index) { return family##_GetEnumValue(index); }               \
  uint32_t layouts##_GetEnumValueRaw(uint32_t index) { return family##_GetEnumValueRaw(index); }
KV_CALIB_FORWARDER_DEFINE(CalibTestAlphaLayouts, CalibFamilyA)
KV_CALIB_FORWARDER_DEFINE(CalibZetaV21Layouts, CalibFamilyF)
#undef KV_CALIB_FORWARDER_DEFINE
