#include "data_updaters/CalibZetaLayout.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "data_updaters/CalibConverterSupport.h"
#include "data_updaters/calib_layouts.gen.h"

static_assert(calib_gen::kCalibFieldsZetaR31Count == 456 && calib_gen::kCalibFieldsZetaR32Count == 462);
static_assert(calib_gen::kCalibFieldsZetaR31Count * sizeof(CalibFieldDefinition) == 10944);
static_assert(calib_gen::kCalibFieldsZetaR32Count * sizeof(CalibFieldDefinition) == 11088);
// The register image fills registers 0 to 369 exactly and ends before the
// zero bytes that precede the check byte.
static_assert(calib_gen::kCalibFieldsZetaR31Bits == 8 * kZetaRegisterCount &&
              calib_gen::kCalibFieldsZetaR32Bits == 8 * kZetaRegisterCount);
static_assert(kZetaBitSectionStart + kZetaRegisterCount <= kZetaCheckByte);
static_assert(calib_gen::kCalibZetaSheetColumns == kZetaSheetColumns);
static_assert(sizeof(calib_gen::kCalibSheetZetaR31) / sizeof(uint16_t) == 32 * kZetaSheetColumns);
static_assert(sizeof(calib_gen::kCalibSheetZetaR32) / sizeof(uint16_t) == 35 * kZetaSheetColumns);
static_assert(calib_gen::kCalibBitNameEntries == kZetaBitNameEntries);
static_assert(sizeof(calib_gen::kCalibBitNamesZetaR31) / sizeof(CalibFieldDefinition) == kZetaBitNameEntries);
static_assert(sizeof(calib_gen::kCalibBitNamesZetaR32) / sizeof(CalibFieldDefinition) == kZetaBitNameEntries);

namespace {

// The family's gain table: no rows are filled.
struct ZetaGainTableState {
  GainTableEntry rows[kCalibGainTableRows];
  std::once_flag cleared;
};
ZetaGainTableState g_gain_table;

// The gain-table rows SetVal searches for a gain.
constexpr uint32_t kZetaGainSearchRows = 52;

// The index of the first entry from `from` on whose attributes word is 0,
// searching up to kZetaMaxEntries.
[[nodiscard]] uint32_t SectionEnd(const CalibFieldDefinition* values, uint32_t from) {
  uint32_t i = from;
  while (i < kZetaMaxEntries && values[i].attributes != 0) ++i;
  return i;
}

const char* NameOf(const CalibFieldDefinition& field) { return field.name != nullptr ? field.name : ""; }

// Rounded to nearest, halves away from zero, as a 32-bit signed integer.
[[nodiscard]] int32_t Rounded(double value) { return static_cast<int32_t>(std::llround(value)); }

[[nodiscard]] uint32_t Decimal(const char* text) { return static_cast<uint32_t>(std::strtol(text, nullptr, 10)); }

[[nodiscard]] uint32_t Hexadecimal(const char* text) { return static_cast<uint32_t>(std::stoi(text, nullptr, 16)); }

// True when a and b differ by less than 10^-n.
[[nodiscard]] bool ValuesEqual(int n, double a, double b) { return std::fabs(a - b) < std::pow(10.0, -n); }

// The value a text stores in a field, before the field's mask.
[[nodiscard]] uint32_t ValueFromText(ZetaStructure structure, const CalibFieldDefinition& field, const char* text,
                       const char* unknown_type) {
  const uint32_t type = CalibFieldType(field);
  switch (type) {
    case 0:
    case 5:
    case 7:
      return Decimal(text);
    case 1:
      return Hexadecimal(text);
    case 2:
      return static_cast<uint32_t>(Rounded(std::strtod(text, nullptr) * 1000.0));
    case 3: {
      if (structure == ZetaStructure::kV2) {
        return static_cast<uint32_t>(Rounded(std::strtod(text, nullptr) * 100.0));
      }
      // The count's low five bits, the offset 64, and the count divided by
      // 32 (less two) from bit 7 upwards.
      const uint32_t count = Decimal(text);
      return (((count - 64u) << 2) & 0xFF80u) + 64u + (count & 0x1Fu);
    }
    case 4: {
      // The first row whose gain is within 0.001; the table has no rows, so
      // only a gain of 0 finds one, and its code is 0.
      const double gain = std::strtod(text, nullptr);
      for (uint32_t row = 0; row < kZetaGainSearchRows; ++row) {
        if (ValuesEqual(3, g_gain_table.rows[row].gain, gain)) return g_gain_table.rows[row].code;
      }
      return 0;
    }
    case 6: {
      // A negative supply stored without its sign. The magnitude is taken in
      // 64 bits, so a text beyond the 32-bit range of thousandths cannot
      // overflow; the low 32 bits are kept, as for the other types.
      const long long thousandths = std::llround(std::strtod(text, nullptr) * 1000.0);
      const unsigned long long magnitude = thousandths < 0 ? 0ULL - static_cast<unsigned long long>(thousandths)
                                                           : static_cast<unsigned long long>(thousandths);
      return static_cast<uint32_t>(magnitude);
    }
    default:
      if (type >= 8 && type <= 15) return Hexadecimal(text);
      throw unknown_type;
  }
}

// A cell's value text and unit text; the unit starts empty for every cell.
void CellTexts(ZetaStructure structure, const CalibFieldDefinition& field, const char* unknown_type,
               std::string& value_text, const char*& unit) {
  const uint32_t v = field.value;
  const uint32_t type = CalibFieldType(field);
  switch (type) {
    case 0:
      value_text = CalibFormat("%2d", static_cast<int32_t>(v));
      break;
    case 1:
      value_text = CalibFormat("0x%2X", v);
      break;
    case 2:
      value_text = CalibFormat("%5.3f", v / 1000.0);
      unit = "V";
      break;
    case 3:
      if (structure == ZetaStructure::kV2) {
        value_text = CalibFormat("%5.2f", v / 100.0);
        unit = "V";
      } else {
        value_text = CalibFormat("%2d", static_cast<int32_t>(((v >> 2) & 0xFFE0u) + (v & 0x7Fu)));
      }
      break;
    case 4: {
      const double gain = v < kCalibGainTableRows ? g_gain_table.rows[v].gain : 0.0;
      value_text = CalibFormat("%3.1fx", gain);
      unit = "x";
      break;
    }
    case 5:
    case 7:
      value_text = CalibFormat("%3d", static_cast<int32_t>(v));
      break;
    case 6:
      value_text = CalibFormat("-%5.3f", v / 1000.0);
      unit = "V";
      break;
    default:
      if (type < 8 || type > 15) throw unknown_type;
      value_text = CalibFormat("0x%04X", v);
      break;
  }
}

}  // namespace

uint8_t ZetaPageSum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) {
    sum += data[i];
    sum = (sum + (sum >> 8)) & 0xFFu;
  }
  return static_cast<uint8_t>(sum);
}

uint8_t ZetaCheckByteOf(const uint8_t* page) {
  return static_cast<uint8_t>((0u - ZetaPageSum(page, kZetaCheckByte)) & 0xFFu);
}

bool ZetaPageIsValid(const uint8_t* page) { return ZetaPageSum(page, kZetaPageSize) == kZetaValidPageSum; }

int ZetaPackPage(uint8_t* page, const CalibFieldDefinition* values) {
  std::memset(page, 0, kZetaPageSize);
  const uint32_t bit_fields = SectionEnd(values, 0);

  // The last bit field first, each least significant bit first; the bits
  // never reach the check byte.
  uint32_t position = kZetaBitSectionStart;
  uint32_t mask = 0x01;
  for (uint32_t i = bit_fields; i-- > 0 && position < kZetaCheckByte;) {
    const uint32_t value = values[i].value;
    for (uint32_t bit = 0; bit < ZetaFieldWidth(values[i]); ++bit) {
      if (mask > 0x80u) {
        if (++position >= kZetaCheckByte) break;
        mask = 0x01;
      }
      if (bit < 32 && ((value >> bit) & 1u) != 0) page[position] |= static_cast<uint8_t>(mask);
      mask <<= 1;
    }
  }

  // The words, low 16 bits little-endian from byte 0; the section after
  // them is not stored.
  uint32_t offset = 0;
  for (uint32_t i = bit_fields + 1;
       i < kZetaMaxEntries && values[i].attributes != 0 && offset + 1 < kZetaBitSectionStart;
       ++i, offset += 2) {
    page[offset] = static_cast<uint8_t>(values[i].value & 0xFFu);
    page[offset + 1] = static_cast<uint8_t>((values[i].value >> 8) & 0xFFu);
  }

  page[kZetaCheckByte] = ZetaCheckByteOf(page);
  return 0;
}

int ZetaUnpackPage(const uint8_t* page, CalibFieldDefinition* values) {
  if (!ZetaPageIsValid(page)) return -1;
  const uint32_t bit_fields = SectionEnd(values, 0);

  uint32_t offset = 0;
  for (uint32_t i = bit_fields + 1;
       i < kZetaMaxEntries && values[i].attributes != 0 && offset + 1 < kZetaBitSectionStart;
       ++i, offset += 2) {
    values[i].value = static_cast<uint32_t>(page[offset]) | (static_cast<uint32_t>(page[offset + 1]) << 8);
  }

  // A field wider than 32 bits keeps its first 32 bits.
  uint32_t position = kZetaBitSectionStart;
  uint32_t mask = 0x01;
  for (uint32_t i = bit_fields; i-- > 0;) {
    uint32_t value = 0;
    for (uint32_t bit = 0; bit < ZetaFieldWidth(values[i]); ++bit) {
      if (mask > 0x80u) {
        ++position;
        mask = 0x01;
      }
      if (bit < 32 && position < kZetaCheckByte && (page[position] & mask) != 0) value |= 1u << bit;
      mask <<= 1;
    }
    values[i].value = value;
  }
  return 0;
}

const GainTableEntry* ZetaGainTable() { return g_gain_table.rows; }

template <const ZetaTraits& Traits>
void ZetaLayout<Traits>::Initialize() {
  // Cleared once: a repeated call never writes under a concurrent reader.
  std::call_once(g_gain_table.cleared,
                 [] { std::memset(static_cast<void*>(g_gain_table.rows), 0, sizeof(g_gain_table.rows)); });
}

template <const ZetaTraits& Traits>
void ZetaLayout<Traits>::SetVal(CalibFieldDefinition* values, const char* name, const char* text) {
  if (values == nullptr) throw Traits.set_val_bad_values;
  if (name == nullptr) throw Traits.set_val_bad_name;
  if (text == nullptr) throw Traits.set_val_bad_text;

  // The first matching cell of each row; a later row wins.
  CalibFieldDefinition* field = nullptr;
  for (int row = 0; row < Traits.sheet_rows; ++row) {
    for (int column = 0; column < kZetaSheetColumns; ++column) {
      CalibFieldDefinition& cell = values[Traits.sheet[row * kZetaSheetColumns + column]];
      if (std::strcmp(NameOf(cell), name) == 0) {
        field = &cell;
        break;
      }
    }
  }
  if (field == nullptr) throw Traits.set_val_not_found;

  // Bits 0 to 7 of the width, modulo 32 (every sheet field is 1 to 16 bits
  // wide): a blank cell (width 0) changes nothing.
  const uint32_t mask = (uint32_t{1} << (CalibFieldWidth(*field) % 32u)) - 1u;
  if (mask == 0) return;
  field->value = ValueFromText(Traits.structure, *field, text, Traits.set_val_unknown_type) & mask;
}

template <const ZetaTraits& Traits>
void ZetaLayout<Traits>::GetCalibData(const CalibFieldDefinition* values, void* out, bool structured) {
  if (out == nullptr) throw Traits.get_calib_data_bad_out;
  for (int column = 0; column < kZetaSheetColumns; ++column) {
    for (int row = 0; row < Traits.sheet_rows; ++row) {
      const CalibFieldDefinition& field = values[Traits.sheet[row * kZetaSheetColumns + column]];
      std::string value_text;
      const char* unit = "";
      CellTexts(Traits.structure, field, Traits.get_calib_data_unknown_type, value_text, unit);
      if (structured) {
        static_cast<CalibSheetEntryList*>(out)->push_back(CalibSheetEntry{NameOf(field), value_text, unit});
        continue;
      }
      // The name padded or cut so that name and value text take the
      // column width, then ":", the value text, a blank and the unit.
      const int length = static_cast<int>(value_text.size());
      const size_t name_width =
          length < kZetaNameColumnWidth ? static_cast<size_t>(kZetaNameColumnWidth - length) : 0;
      std::string line(NameOf(field), strnlen(NameOf(field), name_width));
      line.resize(name_width, ' ');
      line += ':';
      line += value_text;
      line += ' ';
      line += unit;
      static_cast<CalibSheetTextList*>(out)->push_back(std::move(line));
    }
  }
}

#define KV_ZETA_DEFINE(layout, structure, sheet, rows, bit_names, bad_values, bad_name, bad_text, not_found, \
                       set_val_type, bad_out, get_type)                                                      \
  const ZetaTraits layout##_Traits = {#layout,   ZetaStructure::structure,                                   \
                                      sheet,     rows,                                                       \
                                      bit_names, bad_values,                                                 \
                                      bad_name,  bad_text,                                                   \
                                      not_found, set_val_type,                                               \
                                      bad_out,   get_type};                                                  \
  template struct ZetaLayout<layout##_Traits>;
KV_CALIB_ZETA_LAYOUTS(KV_ZETA_DEFINE)
#undef KV_ZETA_DEFINE
