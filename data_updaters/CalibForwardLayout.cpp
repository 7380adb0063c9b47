#include "data_updaters/CalibForwardLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "data_updaters/CalibConverterSupport.h"
#include "data_updaters/calib_layouts.gen.h"

static_assert(calib_gen::kCalibForwardSheetRows == kForwardSheetRows);
static_assert(calib_gen::kCalibSheetColumns == kForwardSheetColumns);
static_assert(calib_gen::kCalibFieldsGammaS2Count * sizeof(CalibFieldDefinition) == 3048);
static_assert(calib_gen::kCalibFieldsGammaS3Count * sizeof(CalibFieldDefinition) == 3048);
static_assert(calib_gen::kCalibFieldsDeltaCount * sizeof(CalibFieldDefinition) == 2040);
static_assert(calib_gen::kCalibFieldsEpsilonS2Count * sizeof(CalibFieldDefinition) == 3000);
static_assert(calib_gen::kCalibFieldsEpsilonS3Count * sizeof(CalibFieldDefinition) == 3000);
static_assert(calib_gen::kCalibFieldsGammaS3Bits == 256 && calib_gen::kCalibFieldsDeltaBits == 256 &&
              calib_gen::kCalibFieldsEpsilonS3Bits == 384);
static_assert(kForwardBitSectionStart + calib_gen::kCalibFieldsEpsilonS3Bits / 8 <= kForwardPageSize);

namespace {

constexpr size_t kForwardSheetCells = kForwardSheetRows * kForwardSheetColumns;
static_assert(sizeof(calib_gen::kCalibSheetGammaR14) / sizeof(uint16_t) == kForwardSheetCells);
static_assert(sizeof(calib_gen::kCalibSheetGammaR16) / sizeof(uint16_t) == kForwardSheetCells);
static_assert(sizeof(calib_gen::kCalibSheetGammaR21) / sizeof(uint16_t) == kForwardSheetCells);
static_assert(sizeof(calib_gen::kCalibSheetDeltaR26) / sizeof(uint16_t) == kForwardSheetCells);
static_assert(sizeof(calib_gen::kCalibSheetEpsilonR28) / sizeof(uint16_t) == kForwardSheetCells);
static_assert(sizeof(calib_gen::kCalibSheetEpsilonR30) / sizeof(uint16_t) == kForwardSheetCells);

// How the text conversions of the families differ.
struct FamilyRules {
  // Offset of the count-to-value conversion of SetVal (data type 3).
  uint32_t count_offset;
  // GetCalibData shows a type-3 value as its count (else as the number).
  bool shows_count;
  // The gain fields hold a row index (else a gain code).
  bool gain_holds_index;
  // SetVal also takes the row whose gain, printed as the sheet prints it,
  // equals the text.
  bool gain_matches_printed_text;
  // Unit of a gain that was found.
  const char* gain_unit;
};

constexpr FamilyRules kFamilyRules[] = {
    {32, true, false, false, "dB"},  // Gamma
    {64, false, false, true, "dB"},  // Delta
    {64, true, true, false, "x"},    // Epsilon
};

const FamilyRules& RulesOf(ForwardFamily family) { return kFamilyRules[static_cast<int>(family)]; }

// One family's gain table, the number of its used rows, and its fill.
struct FamilyGainTable {
  GainTableEntry rows[kCalibGainTableRows];
  uint32_t used_rows;
  std::once_flag filled;
};

FamilyGainTable g_gain_tables[3];

FamilyGainTable& TableOf(ForwardFamily family) { return g_gain_tables[static_cast<int>(family)]; }

// Appends rows from a running gain: the gain grows by step, by addition,
// while the code grows by 2 up to last_code.
[[nodiscard]] uint32_t AppendAccumulatedRows(GainTableEntry* rows, uint32_t next, double gain, uint32_t code,
                               uint32_t last_code, double step) {
  for (; code <= last_code; code += 2, gain += step, ++next) {
    rows[next].gain = gain;
    rows[next].gain_db = 20.0 * std::log10(gain);
    rows[next].position = next;
    rows[next].code = code;
  }
  return next;
}

void FillGammaTable(FamilyGainTable& table) {
  uint32_t used = AppendAccumulatedRows(table.rows, 0, 0.8, 5, 53, 0.2);
  used = AppendAccumulatedRows(table.rows, used, 6.0, 20, 62, 0.5);
  table.rows[used].position = kGainTableEndMarker;
  table.used_rows = used;
}

void FillEpsilonTable(FamilyGainTable& table) {
  uint32_t used = AppendAccumulatedRows(table.rows, 0, 0.8, 5, 63, 0.2);
  used = AppendAccumulatedRows(table.rows, used, 7.0, 24, 62, 0.5);
  table.rows[used].position = kGainTableEndMarker;
  table.used_rows = used;
}

// Seven measured gains, sorted by gain; dB relative to the smallest.
void FillDeltaTable(FamilyGainTable& table) {
  static constexpr double kGains[kDeltaGainRows] = {0.66, 1.85, 2.49, 3.68, 1.29, 4.95, 7.25};
  static constexpr uint32_t kCodes[kDeltaGainRows] = {0, 1, 2, 3, 4, 6, 7};
  GainTableEntry* rows = table.rows;
  for (uint32_t i = 0; i < kDeltaGainRows; ++i) {
    rows[i].gain = kGains[i];
    rows[i].code = kCodes[i];
  }
  // Gains closer than 0.001 compare equal.
  std::sort(rows, rows + kDeltaGainRows, [](const GainTableEntry& a, const GainTableEntry& b) {
    return static_cast<int>((a.gain - b.gain) * 1000.0) < 0;
  });
  for (uint32_t i = 0; i < kDeltaGainRows; ++i) {
    rows[i].gain_db = 20.0 * std::log10(rows[i].gain / rows[0].gain);
    rows[i].position = i;
  }
  table.used_rows = kDeltaGainRows;
}

// The bits that one field of w bits contributes, most significant first:
// w - 32 zero bits for a field wider than 32 bits, then its value's bits.
[[nodiscard]] inline bool FieldBit(uint32_t value, uint32_t bit) { return bit < 32 && ((value >> bit) & 1u) != 0; }

const char* NameOf(const CalibFieldDefinition& field) { return field.name != nullptr ? field.name : ""; }

// Rounded to nearest, halves away from zero, as a 32-bit signed integer.
[[nodiscard]] uint32_t Rounded(double value) { return static_cast<uint32_t>(static_cast<int32_t>(std::llround(value))); }

[[nodiscard]] uint32_t Decimal(const char* text) { return static_cast<uint32_t>(std::strtol(text, nullptr, 10)); }

// True when a and b differ by less than 10^-n.
[[nodiscard]] bool ValuesEqual(int n, double a, double b) { return std::fabs(a - b) < std::pow(10.0, -n); }

// The value a gain text stores: the row within 0.001 (Delta: else the row
// whose printed gain is the text); its index or its code. A text that
// matches no row is refused with bad_text: 0 is a valid gain of these
// tables and would silently change the gain.
[[nodiscard]] uint32_t GainFromText(ForwardFamily family, const char* text, const char* bad_text) {
  const FamilyRules& rules = RulesOf(family);
  const FamilyGainTable& table = TableOf(family);
  const double gain = std::strtod(text, nullptr);
  const GainTableEntry* found = nullptr;
  for (uint32_t row = 0; row < table.used_rows && found == nullptr; ++row) {
    if (ValuesEqual(3, table.rows[row].gain, gain)) found = &table.rows[row];
  }
  for (uint32_t row = 0; row < table.used_rows && found == nullptr && rules.gain_matches_printed_text; ++row) {
    if (CalibFormat("%3.1f", table.rows[row].gain) == text) found = &table.rows[row];
  }
  if (found == nullptr) throw bad_text;
  return rules.gain_holds_index ? found->position : found->code;
}

// The value a text stores in a field, before the field's mask.
[[nodiscard]] uint32_t ValueFromText(ForwardFamily family, const CalibFieldDefinition& field, const char* text,
                       const char* unknown_type, const char* bad_text) {
  switch (CalibFieldType(field)) {
    case 0:
    case 5:
    case 8:
      return Decimal(text);
    case 1:
      return static_cast<uint32_t>(std::stoi(text, nullptr, 16));
    case 2:
      return Rounded(std::strtod(text, nullptr) * 1000.0);
    case 3: {
      // The count's low five bits, the offset, and the count divided by 32
      // (less one) from bit 7 upwards.
      const uint32_t count = Decimal(text);
      const uint32_t offset = RulesOf(family).count_offset;
      return (((count - offset) << 2) & 0xFF80u) + offset + (count & 0x1Fu);
    }
    case 4:
      return GainFromText(family, text, bad_text);
    case 6:
      return Rounded(std::strtod(text, nullptr) * 100.0);
    case 7:
      return Rounded(std::strtod(text, nullptr) * 32768.0);
    default:
      throw unknown_type;
  }
}

// A cell's value text and unit text; both start empty for every cell.
void CellTexts(ForwardFamily family, const CalibFieldDefinition& field, bool structured,
               const char* unknown_type, std::string& value_text, const char*& unit) {
  const uint32_t v = field.value;
  const FamilyRules& rules = RulesOf(family);
  switch (CalibFieldType(field)) {
    case 0:
      value_text = CalibFormat("%2d", static_cast<int32_t>(v));
      break;
    case 1:
      value_text = CalibFormat("0x%X", v);
      break;
    case 2:
      value_text = CalibFormat("%5.3f", v / 1000.0);
      unit = "V";
      break;
    case 3: {
      const uint32_t shown = rules.shows_count ? ((v >> 2) & 0xFFE0u) + (v & 0x7Fu) : v;
      value_text = CalibFormat("%2d", static_cast<int32_t>(shown));
      break;
    }
    case 4: {
      // An index past the used rows, or a code in no row, shows nothing.
      const FamilyGainTable& table = TableOf(family);
      const GainTableEntry* found = nullptr;
      if (rules.gain_holds_index) {
        if (v < table.used_rows) found = &table.rows[v];
      } else {
        for (uint32_t row = 0; row < table.used_rows && found == nullptr; ++row) {
          if (table.rows[row].code == v) found = &table.rows[row];
        }
      }
      if (found != nullptr) {
        value_text = CalibFormat("%3.1f", found->gain);
        unit = rules.gain_unit;
      }
      break;
    }
    case 5:
      value_text = CalibFormat("%3d", static_cast<int32_t>(v));
      break;
    case 6:
      value_text = CalibFormat("%5.2f", v / 100.0);
      unit = "dB";
      break;
    case 7:
      value_text = CalibFormat(structured ? "%.15f" : "%.3f", v / 32768.0);
      break;
    case 8:
      value_text = CalibFormat("%3d", static_cast<int>(static_cast<int16_t>(v & 0xFFFFu)));
      break;
    default:
      throw unknown_type;
  }
}

// The text of the last not-found error that names its field, one per
// thread: it stays readable in the catcher after the throw.
thread_local std::string t_not_found_text;

}  // namespace

int ForwardPackPage(uint8_t* page, const CalibFieldDefinition* values) {
  std::memset(page, 0, kForwardPageSize);
  uint32_t position = kForwardBitSectionStart;
  uint8_t mask = 0x80;
  const CalibFieldDefinition* field = values;
  for (; CalibFieldWidth(*field) != 0; ++field) {
    for (uint32_t bit = CalibFieldWidth(*field); bit-- > 0;) {
      if (mask == 0) {
        ++position;
        mask = 0x80;
      }
      if (FieldBit(field->value, bit)) page[position] |= mask;
      mask >>= 1;
    }
  }
  uint32_t offset = 0;
  for (++field; CalibFieldWidth(*field) != 0; ++field, offset += 2) {
    page[offset] = static_cast<uint8_t>(field->value & 0xFFu);
    page[offset + 1] = static_cast<uint8_t>((field->value >> 8) & 0xFFu);
  }
  return 0;
}

int ForwardUnpackPage(const uint8_t* page, CalibFieldDefinition* values) {
  uint32_t position = kForwardBitSectionStart;
  uint8_t mask = 0x80;
  CalibFieldDefinition* field = values;
  for (; CalibFieldWidth(*field) != 0; ++field) {
    // A field wider than 32 bits keeps its last 32 bits.
    uint32_t value = 0;
    for (uint32_t bit = CalibFieldWidth(*field); bit-- > 0;) {
      if (mask == 0) {
        ++position;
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

int ForwardSheetRowCount() { return kForwardSheetRows; }
int ForwardSheetColumnCount() { return kForwardSheetColumns; }
const CalibFieldDefinition* ForwardNoSpecificFieldNames() { return nullptr; }

void InitializeForwardGainTable(ForwardFamily family) {
  FamilyGainTable& table = TableOf(family);
  std::call_once(table.filled, [family, &table] {
    switch (family) {
      case ForwardFamily::kGamma:
        FillGammaTable(table);
        break;
      case ForwardFamily::kDelta:
        FillDeltaTable(table);
        break;
      case ForwardFamily::kEpsilon:
        FillEpsilonTable(table);
        break;
    }
  });
}

const GainTableEntry* ForwardGainTable(ForwardFamily family) { return TableOf(family).rows; }

uint32_t ForwardGainRows(ForwardFamily family) { return TableOf(family).used_rows; }

template <const ForwardTraits& Traits>
void ForwardLayout<Traits>::Initialize() {
  InitializeForwardGainTable(Traits.family);
}

template <const ForwardTraits& Traits>
const GainTableEntry* ForwardLayout<Traits>::GainTable() {
  return ForwardGainTable(Traits.family);
}

template <const ForwardTraits& Traits>
const uint16_t* ForwardLayout<Traits>::Sheet() {
  return Traits.sheet;
}

template <const ForwardTraits& Traits>
void ForwardLayout<Traits>::SetVal(CalibFieldDefinition* values, const char* name, const char* text) {
  if (values == nullptr) throw Traits.set_val_bad_values;
  if (name == nullptr) throw Traits.set_val_bad_name;
  if (text == nullptr) throw Traits.set_val_bad_text;

  // The first matching cell of each row; a later row wins.
  CalibFieldDefinition* field = nullptr;
  for (int row = 0; row < kForwardSheetRows; ++row) {
    for (int column = 0; column < kForwardSheetColumns; ++column) {
      CalibFieldDefinition& cell = values[Traits.sheet[row * kForwardSheetColumns + column]];
      if (std::strcmp(NameOf(cell), name) == 0) {
        field = &cell;
        break;
      }
    }
  }
  if (field == nullptr) {
    if (!Traits.not_found_adds_name) throw Traits.set_val_not_found;
    t_not_found_text = Traits.set_val_not_found;
    t_not_found_text += name;
    throw t_not_found_text.c_str();
  }

  // The width taken modulo 32: a blank cell (width 0) changes nothing.
  const uint32_t mask = (uint32_t{1} << (CalibFieldWidth(*field) % 32u)) - 1u;
  if (mask == 0) return;
  // An empty gain is what the sheet shows for a code that no row of the
  // gain table has; sheets written so are read back as before, with 0.
  if (CalibFieldType(*field) == 4 && text[0] == '\0') {
    field->value = 0;
    return;
  }
  field->value =
      ValueFromText(Traits.family, *field, text, Traits.set_val_unknown_type, Traits.set_val_bad_text) &
      mask;
}

template <const ForwardTraits& Traits>
void ForwardLayout<Traits>::GetCalibData(const CalibFieldDefinition* values, void* out, bool structured) {
  if (out == nullptr) throw Traits.get_calib_data_bad_out;
  for (int column = 0; column < kForwardSheetColumns; ++column) {
    for (int row = 0; row < kForwardSheetRows; ++row) {
      const CalibFieldDefinition& field = values[Traits.sheet[row * kForwardSheetColumns + column]];
      std::string value_text;
      const char* unit = "";
      CellTexts(Traits.family, field, structured, Traits.get_calib_data_unknown_type, value_text, unit);
      if (structured) {
        static_cast<CalibSheetEntryList*>(out)->push_back(CalibSheetEntry{NameOf(field), value_text, unit});
        continue;
      }
      // The name padded or cut so that name and value text take the
      // column width, then ":", the value text, a blank and the unit.
      const int length = static_cast<int>(value_text.size());
      const size_t name_width =
          length < kForwardNameColumnWidth ? static_cast<size_t>(kForwardNameColumnWidth - length) : 0;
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

#define KV_FORWARD_DEFINE(layout, family, sheet, adds_name, bad_values, bad_name, bad_text, not_found, \
                          set_val_type, bad_out, get_type)                                             \
  const ForwardTraits layout##_Traits = {                                                              \
      #layout, ForwardFamily::family, sheet, adds_name, bad_values, bad_name,                          \
      bad_text, not_found, set_val_type, bad_out, get_type};                                           \
  template struct ForwardLayout<layout##_Traits>;
KV_CALIB_FORWARD_LAYOUTS(KV_FORWARD_DEFINE)
#undef KV_FORWARD_DEFINE
