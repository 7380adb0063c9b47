/*
 * Packs and unpacks calibration pages that hold a bit section growing down from the last byte and
 * 16-bit words growing up from the first, and converts the unpacked fields to and from sheet text.
 * The page functions and the sheet are common to the layouts, while messages, rounding and formats
 * come from each layout's traits. A page is unpacked into a field list, which SetVal edits and
 * GetCalibData prints, and is then packed again. Initialize has to run before gains are converted,
 * because both directions look them up in the layout's gain table.
 */
#include "data_updaters/CalibEndAnchoredLayout.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "data_updaters/calib_layouts.gen.h"

// SetVal and GetCalibData index the generated sheet as row * columns + column with no check at run
// time, so a generated table of another shape must stop the build.
static_assert(calib_gen::kCalibSheetRows == kEndAnchoredSheetRows);
static_assert(calib_gen::kCalibSheetColumns == kEndAnchoredSheetColumns);
static_assert(sizeof(calib_gen::kCalibSheet) / sizeof(calib_gen::kCalibSheet[0]) ==
              kEndAnchoredSheetRows * kEndAnchoredSheetColumns);

namespace {

// 2^width - 1 in 32 bits.
[[nodiscard]] uint32_t WidthMask(uint32_t width) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case. Width 8 gives 0xFF and
  // width 0 gives 0, which SetVal takes as nothing to store.
  return width >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << width) - 1u;
}

// A 21-bit ADC count setting shown as a signed count.
[[nodiscard]] int32_t CountFromValue(uint32_t v) {
  // Three bit groups add up to a 17-bit count: 772 (0x304) gives 1 * 32 + 64 + 4 = 100.
  const uint32_t t = ((v >> 9) & 0xFFFu) * 32u + ((v & 0x1F8u) >> 2) + (v & 7u);
  // Bit 16 is the sign: 0x1FF564 sums to 0x1FF9C, and taking 0x20000 off leaves -100.
  return (t & 0x10000u) != 0 ? static_cast<int32_t>(t) - 0x20000 : static_cast<int32_t>(t);
}

// The inverse of CountFromValue for the counts the setting can hold.
[[nodiscard]] uint32_t ValueFromCount(int32_t n) {
  // The 4 taken off here and the 64 below come back through the constant 260 (0x104), whose bits
  // CountFromValue reads as 64 + 4.
  const uint32_t m = static_cast<uint32_t>(n) - 4u;
  // For 100, m is 96, so the result is 512 + 0 + 260 = 772. Bit 0 of m is dropped, so 101 also
  // gives 772 and reads back as 100.
  return (((m - 64u) & 0x1FFE0u) << 4) + ((m & 0x1Eu) << 2) + 260u;
}

// True when a and b differ by less than 10^-n.
[[nodiscard]] bool ValuesEqual(int n, double a, double b) { return std::fabs(a - b) < std::pow(10.0, -n); }

// Formats into a stack buffer first and allocates by the measured length only when the result does
// not fit in 127 characters. A formatting error gives an empty string.
__attribute__((format(printf, 1, 2))) std::string Text(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) < sizeof(buffer)) return std::string(buffer, length);
  std::string text(static_cast<size_t>(length), '\0');
  // The first vsnprintf used up the argument list, so it is started again for the second pass.
  va_start(args, format);
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

// Odd codes 1 to 63 stand for gains 0.4 to 6.6 in steps of 0.2, and even codes from 24 on for
// gains from 7.0 in steps of 0.5, so no code appears twice. Rows past kEndAnchoredGainRows stay
// zero, which GetCalibData relies on for unknown codes.
void FillGainTable(GainTableEntry* table) {
  for (uint32_t k = 0; k < kCalibGainTableRows; ++k) table[k] = GainTableEntry{};
  for (uint32_t k = 0; k < 32; ++k) {
    table[k].code = 2 * k + 1;
    table[k].gain = 0.4 + 0.2 * k;
  }
  for (uint32_t k = 32; k < kEndAnchoredGainRows; ++k) {
    table[k].code = 24 + 2 * (k - 32);
    table[k].gain = 7.0 + 0.5 * (k - 32);
  }
  for (uint32_t k = 0; k < kEndAnchoredGainRows; ++k) {
    table[k].position = k;
    // Decibels are relative to gain 1.4, so row 5 (code 11) is 0 dB.
    table[k].gain_db = 20.0 * std::log10(table[k].gain / 1.4);
  }
}

// Each layout's gain table, filled once by its Initialize.
template <const EndAnchoredTraits& Traits>
GainTableEntry g_gain_table[kCalibGainTableRows];
// One flag for each layout, so that filling one layout's table does not keep another's from being
// filled.
template <const EndAnchoredTraits& Traits>
std::once_flag g_gain_table_filled;

// Fields may have no name; an empty string keeps strcmp and strnlen away from a null pointer.
const char* NameOf(const CalibFieldDefinition& field) {
  return field.name != nullptr ? field.name : "";
}

}  // namespace

// Expects two runs of fields in one list, each closed by a field of width 0: first the bit fields,
// then the words. The bit fields together must fit in the page, as position is not checked. Bits
// of a value above its field's width are not written.
int EndAnchoredPackPage(uint8_t* page, const CalibFieldDefinition* values) {
  std::memset(page, 0, kEndAnchoredPageSize);
  uint32_t position = kEndAnchoredPageSize - 1;
  uint8_t mask = 0x80;
  const CalibFieldDefinition* field = values;
  for (; CalibFieldWidth(*field) != 0; ++field) {
    // Highest bit first, from the top of the last byte towards lower addresses. A 4-bit 0xA
    // followed by an 8-bit 0x5C makes the last byte 0xA5 and the one before it 0xC0.
    for (uint32_t bit = CalibFieldWidth(*field); bit-- > 0;) {
      // The step to the next byte waits until another bit is due, so a section that ends on a byte
      // border does not move past it.
      if (mask == 0) {
        --position;
        mask = 0x80;
      }
      if (((field->value >> bit) & 1u) != 0) page[position] |= mask;
      mask >>= 1;
    }
  }
  // The words come after the bit section, so where a table's bits reach
  // into the word bytes, the words win.
  uint32_t offset = 0;
  // The first ++field skips the field that closed the bit section. Words are stored low byte first
  // whatever their width says: 0x1234 becomes 0x34, 0x12.
  for (++field; CalibFieldWidth(*field) != 0; ++field, offset += 2) {
    page[offset] = static_cast<uint8_t>(field->value & 0xFFu);
    page[offset + 1] = static_cast<uint8_t>((field->value >> 8) & 0xFFu);
  }
  return 0;
}

// Mirrors EndAnchoredPackPage and must keep the same field order and bit direction. Only the
// values are written, so the list must already carry the layout's widths. The page content is not
// verified: the result is 0 for any bytes.
int EndAnchoredUnpackPage(const uint8_t* page, CalibFieldDefinition* values) {
  uint32_t position = kEndAnchoredPageSize - 1;
  uint8_t mask = 0x80;
  CalibFieldDefinition* field = values;
  for (; CalibFieldWidth(*field) != 0; ++field) {
    uint32_t value = 0;
    for (uint32_t bit = CalibFieldWidth(*field); bit-- > 0;) {
      if (mask == 0) {
        --position;
        mask = 0x80;
      }
      value = (value << 1) | ((page[position] & mask) != 0 ? 1u : 0u);
      mask >>= 1;
    }
    field->value = value;
  }
  uint32_t offset = 0;
  for (++field; CalibFieldWidth(*field) != 0; ++field, offset += 2) {
    field->value = static_cast<uint32_t>(page[offset]) | (static_cast<uint32_t>(page[offset + 1]) << 8);
  }
  return 0;
}

int EndAnchoredSheetRowCount() { return kEndAnchoredSheetRows; }
int EndAnchoredSheetColumnCount() { return kEndAnchoredSheetColumns; }
// Each cell is an index into the unpacked field list, stored row by row.
const uint16_t* EndAnchoredSheet() { return calib_gen::kCalibSheet; }
const CalibFieldDefinition* EndAnchoredNoSpecificFieldNames() { return nullptr; }

template <const EndAnchoredTraits& Traits>
void EndAnchoredLayout<Traits>::Initialize() {
  if (Traits.ops == EndAnchoredOps::kNotImplemented) throw Traits.initialize_not_implemented;
  // Filled once: a repeated call never shows a cleared or half-filled table
  // to a thread that reads it.
  std::call_once(g_gain_table_filled<Traits>, [] { FillGainTable(g_gain_table<Traits>); });
}

template <const EndAnchoredTraits& Traits>
const GainTableEntry* EndAnchoredLayout<Traits>::GainTable() {
  return g_gain_table<Traits>;
}

// Finds the field by its sheet name, converts the text by the field's type and stores the raw
// value in the list; the page itself changes only when it is packed. Every throw comes before the
// store, so a failed call leaves the old value.
template <const EndAnchoredTraits& Traits>
void EndAnchoredLayout<Traits>::SetVal(CalibFieldDefinition* values, const char* name,
                                       const char* text) {
  if (Traits.ops == EndAnchoredOps::kOwnFormats || Traits.ops == EndAnchoredOps::kNotImplemented) {
    throw Traits.set_val_not_implemented;
  }
  if (values == nullptr) throw Traits.set_val_bad_values;
  if (name == nullptr) throw Traits.set_val_bad_name;
  if (text == nullptr) throw Traits.set_val_bad_text;

  // The first matching cell of each row; a later row wins.
  const uint16_t* sheet = EndAnchoredSheet();
  CalibFieldDefinition* field = nullptr;
  for (int row = 0; row < kEndAnchoredSheetRows; ++row) {
    for (int column = 0; column < kEndAnchoredSheetColumns; ++column) {
      CalibFieldDefinition& cell = values[sheet[row * kEndAnchoredSheetColumns + column]];
      if (std::strcmp(NameOf(cell), name) == 0) {
        field = &cell;
        break;
      }
    }
  }
  if (field == nullptr) throw Traits.set_val_not_found;

  const uint32_t mask = WidthMask(CalibFieldWidth(*field));
  // A field of width 0 holds nothing, so the call returns before the text is even parsed.
  if (mask == 0) return;

  uint32_t converted = 0;
  switch (CalibFieldType(*field)) {
    case 0:
    case 5:
      converted = static_cast<uint32_t>(std::strtol(text, nullptr, 10));
      break;
    case 1:
      // Unlike strtol, which gives 0 for text without digits, stoi throws a standard exception for
      // it and for values beyond int.
      converted = static_cast<uint32_t>(std::stoi(text, nullptr, 16));
      break;
    case 2:
      // Rounded because the product can fall just below the whole number; "1.234" is stored as
      // 1234.
      converted = static_cast<uint32_t>(std::llround(std::strtod(text, nullptr) * 1000.0));
      break;
    case 3:
      converted = ValueFromCount(static_cast<int32_t>(std::strtol(text, nullptr, 10)));
      break;
    case 4: {
      const double gain = std::strtod(text, nullptr);
      const GainTableEntry* table = g_gain_table<Traits>;
      for (uint32_t row = 0; row < kEndAnchoredGainRows; ++row) {
        // The table's gains are computed in floating point, so they are compared within 0.001.
        // "1.4" finds code 11; a gain in no row leaves 0.
        if (ValuesEqual(3, table[row].gain, gain)) {
          converted = table[row].code;
          break;
        }
      }
      break;
    }
    case 6:
      converted = static_cast<uint32_t>(std::llround(std::strtod(text, nullptr) * 100.0));
      break;
    case 7: {
      // 32768 is 0 dB. "6" gives about 65380.76, stored as 65380 by a kTruncate layout and as
      // 65381 by the others.
      const double factor = 32768.0 * std::pow(10.0, std::strtod(text, nullptr) / 20.0);
      converted = static_cast<uint32_t>(
          std::llround(Traits.ops == EndAnchoredOps::kTruncate ? std::trunc(factor) : factor));
      break;
    }
    default:
      throw Traits.set_val_unknown_type;
  }
  // Values too large are cut, not clamped: 300 in an 8-bit field becomes 44, and -1 becomes 255.
  field->value = converted & mask;
}

// Appends one entry for each sheet cell to out, without clearing it first. The structured flag
// must match the real type behind out: CalibSheetEntryList when true, CalibSheetTextList when
// false, since the pointer is cast unchecked.
template <const EndAnchoredTraits& Traits>
void EndAnchoredLayout<Traits>::GetCalibData(const CalibFieldDefinition* values, void* out,
                                             bool structured) {
  if (Traits.ops == EndAnchoredOps::kNotImplemented) throw Traits.get_calib_data_not_implemented;
  if (out == nullptr) throw Traits.get_calib_data_bad_out;

  const bool own_formats = Traits.ops == EndAnchoredOps::kOwnFormats;
  const char* const decibel_unit = own_formats ? "db" : "dB";
  const uint16_t* sheet = EndAnchoredSheet();
  const GainTableEntry* table = g_gain_table<Traits>;
  // Columns are the outer loop, so the output runs down the first column before the second begins.
  for (int column = 0; column < kEndAnchoredSheetColumns; ++column) {
    for (int row = 0; row < kEndAnchoredSheetRows; ++row) {
      const CalibFieldDefinition& field = values[sheet[row * kEndAnchoredSheetColumns + column]];
      const uint32_t value = field.value;
      std::string value_text;
      const char* unit = "";
      switch (CalibFieldType(field)) {
        case 0:
        case 3:
          value_text = Text("%2d", CalibFieldType(field) == 3 ? CountFromValue(value)
                                                              : static_cast<int32_t>(value));
          break;
        case 1:
          // The width 2 pads with a blank, not a zero: 5 shows as "0x 5" in a kOwnFormats layout
          // and as "0x5" elsewhere.
          value_text = own_formats ? Text("0x%2X", value) : Text("0x%X", value);
          break;
        case 2:
          value_text = Text("%5.3f", value / 1000.0);
          unit = "V";
          break;
        case 4: {
          // A code in no row shows the first unused row's gain, zero.
          uint32_t row_index = 0;
          while (row_index < kEndAnchoredGainRows && table[row_index].code != value) ++row_index;
          value_text = Text("%3.1f", table[row_index].gain);
          unit = "x";
          break;
        }
        case 5:
          value_text = Text("%3d", static_cast<int32_t>(value));
          break;
        case 6:
          value_text = Text("%5.2f", value / 100.0);
          unit = decibel_unit;
          break;
        case 7: {
          // The inverse of SetVal's type 7: 16384 shows as -6.021, or as -6.020600 in a kRound
          // layout. A value of 0 gives minus infinity.
          const double decibel = 20.0 * std::log10(value / 32768.0);
          value_text = Traits.ops == EndAnchoredOps::kRound ? Text("%lf", decibel)
                                                            : Text("%5.3f", decibel);
          unit = decibel_unit;
          break;
        }
        default:
          throw Traits.get_calib_data_unknown_type;
      }
      if (structured) {
        static_cast<CalibSheetEntryList*>(out)->push_back(
            CalibSheetEntry{NameOf(field), value_text, unit});
      } else {
        // The name padded or cut so that name and value text take the
        // column width, then ":", the value text, a blank and the unit.
        const int length = static_cast<int>(value_text.size());
        // A value text as wide as the column or wider leaves no room for the name; without this
        // case the negative difference would turn into a huge size.
        const size_t name_width =
            length < kEndAnchoredNameColumnWidth ? static_cast<size_t>(kEndAnchoredNameColumnWidth - length) : 0;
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
}

// Defines a layout's traits and instantiates its members here, where the template bodies are
// visible. The initializers are matched by position, so their order must follow the members of
// EndAnchoredTraits. set_val_method supplies the method name shown in SetVal's unknown type
// message.
#define KV_END_ANCHORED_DEFINE(layout, ops_kind, set_val_method)            \
  const EndAnchoredTraits layout##_Traits = {                               \
      #layout,                                                              \
      EndAnchoredOps::ops_kind,                                             \
      #layout "::Initialize - error, not implemented",                      \
      #layout "::SetVal - error, not implemented",                          \
      #layout "::GetCalibData - not implemented",                           \
      #layout "::SetVal - error, data pointer is not valid",                \
      #layout "::SetVal - error, name pointer is not valid",                \
      #layout "::SetVal - error, value pointer is not valid",               \
      #layout "::SetVal - error, could not find respective value in unpacked features list", \
      #layout "::" set_val_method " - ERROR, unknown data type",           \
      #layout "::GetCalibData - error, data pointer is not valid",          \
      #layout "::GetCalibData - ERROR, unknown data type",                  \
  };                                                                        \
  template struct EndAnchoredLayout<layout##_Traits>;
// A layout has its traits and members defined here only if it is in this list.
KV_CALIB_END_ANCHORED_LAYOUTS(KV_END_ANCHORED_DEFINE)
#undef KV_END_ANCHORED_DEFINE
