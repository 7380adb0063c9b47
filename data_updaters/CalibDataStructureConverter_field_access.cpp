// Field access of the calibration data converter: pages, fields, values,
// enumerations and the bits of the image-control words.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "data_updaters/CalibConverterSupport.h"
#include "data_updaters/CalibDataStructureConverter.h"
#include "data_updaters/CalibFamilyAccessors.h"

namespace {

// Works on one calibration value at a time through a selection the converter remembers: page,
// field, field name, bit, type and enumeration index. A caller picks a page, then a field by index
// or name, and the value calls act on that choice. Plain fields go through the current layout's
// accessors, while a dotted name led by IMG_CTRL or IMG_CTR2 leads to one bit of a 16-bit word.
// Because the selection outlives a change of page, the index is tested again at the time of use.
// UpdateUnpackedSpecificField and WriteUnpackedSpecificFields take the page's values directly
// instead.
constexpr const char* kImageControlWord = "IMG_CTRL";
constexpr const char* kImageControlWord2 = "IMG_CTR2";
// Bits per image-control word; the bit names of the second word follow
// those of the first in the layout's table.
constexpr uint32_t kImageControlBits = 16;
// Keeps the low 16 bits of a 32-bit field value, the part that holds the named bits.
constexpr uint32_t kImageControlMask = 0xFFFFu;
// UpdateUnpackedFieldBit addresses any field as a 32-bit word, so its limit is 31 and not the 15
// of a named bit.
constexpr uint32_t kLastUpdatableBit = 31;

// The offset of the word's bit names in the table, or -1 when the name is
// not an image-control word.
[[nodiscard]] int BitNamesOffset(const char* name) {
  // Entries without a name may stand in a field list, and strcmp must not be given a null pointer.
  if (name == nullptr) return -1;
  if (std::strcmp(name, kImageControlWord) == 0) return 0;
  // Bit 3 of the second word therefore has its name at table index 16 + 3 = 19.
  if (std::strcmp(name, kImageControlWord2) == 0) return static_cast<int>(kImageControlBits);
  return -1;
}

// A null name matches nothing, not even an empty text, so unnamed entries are passed over in
// searches.
[[nodiscard]] bool NameIs(const char* name, const std::string& text) { return name != nullptr && text == name; }

// Only the first point separates: "IMG_CTRL.a.b" gives "IMG_CTRL" and "a.b". Without a point the
// second part is empty, and null counts as empty text.
std::pair<std::string, std::string> SplitAtFirstPoint(const char* full_name) {
  const std::string text = full_name != nullptr ? full_name : "";
  const size_t point = text.find('.');
  if (point == std::string::npos) return {text, std::string()};
  return {text.substr(0, point), text.substr(point + 1)};
}

// Null text is copied as an empty string, which still needs one byte, so a size of 0 throws for
// any text. The text is never cut short: it is copied whole with its terminator or not at all.
void CopyText(const char* method, const char* too_small, const char* text, char* buffer, uint32_t size) {
  const char* source = text != nullptr ? text : "";
  const size_t length = std::strlen(source);
  // The terminator counts: "IMG_CTRL" has 8 characters and needs a size of at least 9.
  if (length + 1 > size) CalibDataStructureConverter::ThrowCDSError(method, too_small, "");
  std::memcpy(buffer, source, length + 1);
}

// The selected field must lie inside the page's field list: a selection
// made under a layout of more fields survives loading the pages of another.
void CheckSelectedField(const char* method, const SensorModePage& page, uint32_t index) {
  // The size is in bytes, and the division drops a partial entry at the end. A page that holds
  // nothing gives 0 entries, so every index is refused.
  const uint32_t entries = page.GetUnpackedSize() / static_cast<uint32_t>(sizeof(CalibFieldDefinition));
  if (index >= entries) {
    CalibDataStructureConverter::ThrowCDSError(method, "Selected field is beyond the page's field list",
                                               CalibFormat("curr. %u, max. %u", index, entries));
  }
}

}  // namespace

// --- Checks -------------------------------------------------------------------

SensorModePage& CalibDataStructureConverter::SelectedPage() { return *sensor_modes.at(selected_page); }

// Must come before any use of current_calib_data_desc in a method, since the callers dereference
// it without a test of their own.
void CalibDataStructureConverter::CheckLayout(const char* method) {
  if (!UpdateCurrentCalibDataDesc()) ThrowCDSError(method, "CDS definition not available", "");
}

void CalibDataStructureConverter::CheckUnpacked(const char* method, const SensorModePage& page) const {
  // Both conditions are needed: a page not marked as packed may still have no field list to index.
  if (page.IsPacked() != 0 || page.GetUnpackedData() == nullptr) {
    ThrowCDSError(method, "Selected page was not unpacked", "");
  }
}

void CalibDataStructureConverter::CheckFieldSizes(const char* method) const {
  if (current_calib_data_desc->fields_size == 0 || current_calib_data_desc->field_size == 0) {
    ThrowCDSError(method, "Invalid unpacked data definitions", "");
  }
}

// Neither index is tested here. Callers go through SelectedPage, CheckUnpacked and
// CheckSelectedField first, otherwise this may point outside the page's field list.
const CalibFieldDefinition* CalibDataStructureConverter::SelectedEntry() {
  return &sensor_modes[selected_page]->GetUnpackedData()[selected_field];
}

// Decides whether a value call goes to a bit or to the field. With "IMG_CTRL" as the selected
// entry and a dotted bit name as the selected name the two differ, which gives true; equal names,
// or a name without a point, give false.
bool CalibDataStructureConverter::SelectedNameIsBit() {
  if (selected_field_name.find('.') == std::string::npos) return false;
  // A field whose own name holds a point ("Vdd1.8A") is selected whole, by
  // index or by name: its value is the field's, not a bit of a word.
  return !NameIs(SelectedEntry()->name, selected_field_name);
}

const CalibFieldDefinition* CalibDataStructureConverter::SpecificFieldNames(
    const char* method, const CalibStructureDefinition& layout) const {
  // The layout may lack the function, or the function may return no table; both end in the same
  // error. Callers index the result up to 16 + 15 = 31, so a table must hold names for both words.
  const CalibFieldDefinition* names =
      layout.GetSpecificFieldNames != nullptr ? layout.GetSpecificFieldNames() : nullptr;
  if (names == nullptr) {
    ThrowCDSError(method, "ERROR, not supported for specified camera model and EEPROM version", "");
  }
  return names;
}

// --- Pages and fields -----------------------------------------------------------

uint32_t CalibDataStructureConverter::GetPagesCount() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(GetPagesCount);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  // The one operation that selects the layout again.
  FreeCurrentCalibDataDesc();
  // With the old description released above, this check has to obtain a new one before page_count
  // is read.
  CheckLayout("GetPagesCount");
  return current_calib_data_desc->page_count;
}

void CalibDataStructureConverter::SelectFieldsPage(uint32_t page) {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(SelectFieldsPage);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  CheckLayout("SelectFieldsPage");
  const uint32_t count = current_calib_data_desc->page_count;
  // The limit is the layout's page count, not the number of pages held. Whether the page is really
  // held shows later, when SelectedPage looks it up with at(), which throws std::out_of_range.
  if (page >= count) {
    ThrowCDSError("SelectFieldsPage", "Page index is too high", CalibFormat("curr. %d, max. %d", page, count));
  }
  // The selected field and its name stay as they were, so the same field can be read on page after
  // page.
  selected_page = page;
}

// The count comes from the layout, so it is available without an unpacked page.
uint32_t CalibDataStructureConverter::GetFieldsCount() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(GetFieldsCount);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  CheckLayout("GetFieldsCount");
  CheckFieldSizes("GetFieldsCount");
  return current_calib_data_desc->fields_count;
}

void CalibDataStructureConverter::SelectFieldByIndex(uint32_t index) {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(SelectFieldByIndex);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  CheckLayout("SelectFieldByIndex");
  CheckFieldSizes("SelectFieldByIndex");
  const uint32_t count = current_calib_data_desc->fields_count;
  if (index >= count) {
    ThrowCDSError("SelectFieldByIndex", "Field index is too high", CalibFormat("curr. %d, max. %d", index, count));
  }
  selected_field = index;
  const SensorModePage& page = SelectedPage();
  const CalibFieldDefinition* values = page.GetUnpackedData();
  // On a page without unpacked data the index is still selected, with an empty name.
  const char* name = values != nullptr ? values[index].name : nullptr;
  // The name must be replaced along with the index. A dotted bit name left from an earlier
  // SelectFieldByName would send the next value call to the bit path.
  selected_field_name = name != nullptr ? name : "";
}

void CalibDataStructureConverter::SelectFieldByName(const char* name) {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(SelectFieldByName);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  // Comes first because the name is searched for in the selected page, so SelectFieldsPage has to
  // precede this call.
  SensorModePage& page = SelectedPage();
  CheckLayout("SelectFieldByName");
  CheckUnpacked("SelectFieldByName", page);
  CheckFieldSizes("SelectFieldByName");
  const std::string wanted = name != nullptr ? name : "";
  // A field's whole name first, a point in it or not ("Vdd1.8A").
  const CalibFieldDefinition* values = page.GetUnpackedData();
  // The first field of that name wins when a name occurs twice, and the selected bit is left
  // untouched.
  for (uint32_t i = 0; i < current_calib_data_desc->fields_count; ++i) {
    if (NameIs(values[i].name, wanted)) {
      selected_field_name = wanted;
      selected_field = i;
      return;
    }
  }
  if (wanted.find('.') != std::string::npos) {
    // A bit of an image-control word. The name stays selected even when the
    // bit is not found, so the value calls keep going to the bit path.
    selected_field_name = wanted;
    // Sets selected_field and selected_field_bit, or throws and leaves both as they were.
    SelectSpecificFieldByName(wanted.c_str());
    return;
  }
  ThrowCDSError("SelectFieldByName", "Field name not present in unpacked calibration data", wanted);
}

// Gives the name of the entry itself. After a bit of IMG_CTRL was selected the result is
// "IMG_CTRL", without the bit's name.
void CalibDataStructureConverter::GetFieldName(char* buffer, uint32_t size) {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(GetFieldName);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  if (buffer == nullptr) ThrowCDSError("GetFieldName", "Invalid field name buffer provided", "");
  const SensorModePage& page = SelectedPage();
  CheckUnpacked("GetFieldName", page);
  CheckSelectedField("GetFieldName", page, selected_field);
  CopyText("GetFieldName", "Field name buffer too small", page.GetUnpackedData()[selected_field].name, buffer,
           size);
}

void CalibDataStructureConverter::GetFieldDescription(char* buffer, uint32_t size) {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(GetFieldDescription);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  if (buffer == nullptr) ThrowCDSError("GetFieldDescription", "Invalid field name buffer provided", "");
  const SensorModePage& page = SelectedPage();
  CheckUnpacked("GetFieldDescription", page);
  CheckSelectedField("GetFieldDescription", page, selected_field);
  // As with the name, a selected bit yields the description of the word that contains it.
  CopyText("GetFieldDescription", "Field description buffer too small",
           page.GetUnpackedData()[selected_field].description, buffer, size);
}

uint32_t CalibDataStructureConverter::GetFieldType() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(GetFieldType);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  const SensorModePage& page = SelectedPage();
  CheckLayout("GetFieldType");
  CheckUnpacked("GetFieldType", page);
  CheckSelectedField("GetFieldType", page, selected_field);
  // The code is also remembered, because GetEnumValueItem chooses its lookup by the stored type
  // and does not ask the layout again.
  selected_field_type = current_calib_data_desc->GetFieldType(SelectedEntry());
  return selected_field_type;
}

// Replaces only the remembered type; the field's entry is not changed. The next GetFieldType or
// GetEnumValueCount overwrites it with the layout's answer.
void CalibDataStructureConverter::SetFieldType(uint32_t code) {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(SetFieldType);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  selected_field_type = code;
}

int32_t CalibDataStructureConverter::GetFieldValueInt32() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(GetFieldValueInt32);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  const SensorModePage& page = SelectedPage();
  CheckLayout("GetFieldValueInt32");
  CheckUnpacked("GetFieldValueInt32", page);
  CheckSelectedField("GetFieldValueInt32", page, selected_field);
  // The test reads the selected entry, so it has to follow the three checks above.
  if (SelectedNameIsBit()) return GetSpecificFieldValueInt32();
  return static_cast<int32_t>(current_calib_data_desc->GetFieldValue(SelectedEntry()));
}

void CalibDataStructureConverter::SetFieldValueInt32(int32_t value) {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(SetFieldValueInt32);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  SensorModePage& page = SelectedPage();
  CheckLayout("SetFieldValueInt32");
  CheckUnpacked("SetFieldValueInt32", page);
  CheckSelectedField("SetFieldValueInt32", page, selected_field);
  if (SelectedNameIsBit()) {
    SetSpecificFieldValueInt32(value);
    return;
  }
  // The conversion to unsigned keeps the bit pattern: -1 is handed on as 0xFFFFFFFF.
  current_calib_data_desc->SetFieldValue(static_cast<uint32_t>(value),
                                         &page.GetUnpackedData()[selected_field]);
}

// --- Enumerations ------------------------------------------------------------------

uint32_t CalibDataStructureConverter::GetEnumValueCount() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(GetEnumValueCount);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  const SensorModePage& page = SelectedPage();
  CheckLayout("GetEnumValueCount");
  CheckUnpacked("GetEnumValueCount", page);
  // Refreshes the remembered type as a side effect and also checks the selected field, so calling
  // this before GetEnumValueItem puts the right type in place.
  const uint32_t code = GetFieldType();
  return code == kCalibTypeGain || code == kCalibTypeRawGain ? kCalibEnumItems : 0;
}

uint32_t CalibDataStructureConverter::GetEnumValueIndex() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(GetEnumValueIndex);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  // Called for its check alone: at() throws when the selected page is not held.
  SelectedPage();
  CheckLayout("GetEnumValueIndex");
  return selected_enum_index;
}

void CalibDataStructureConverter::SetEnumValueIndex(uint32_t index) {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(SetEnumValueIndex);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  SelectedPage();
  CheckLayout("SetEnumValueIndex");
  // The index belongs to the converter, not to a field, and stays in force when another field is
  // selected.
  selected_enum_index = index;
}

// Relies on the type stored by an earlier GetFieldType, GetEnumValueCount or SetFieldType. Types
// other than the two gain types give 0.
uint32_t CalibDataStructureConverter::GetEnumValueItem() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(GetEnumValueItem);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  const SensorModePage& page = SelectedPage();
  CheckLayout("GetEnumValueItem");
  CheckUnpacked("GetEnumValueItem", page);
  if (selected_field_type == kCalibTypeGain) return current_calib_data_desc->GetEnumValue(selected_enum_index);
  if (selected_field_type == kCalibTypeRawGain) {
    return current_calib_data_desc->GetEnumValueRaw(selected_enum_index);
  }
  return 0;
}

// --- Image-control bits --------------------------------------------------------------

void CalibDataStructureConverter::SelectSpecificFieldByName(const char* full_name) {
  const auto [group, bit_name] = SplitAtFirstPoint(full_name);
  CalibStructureDefinition layout;
  LookUpDefinition("SelectSpecificFieldByName", layout);
  const uint32_t count = layout.GetFieldDefinitionsCount();
  const CalibFieldDefinition* names = SpecificFieldNames("SelectSpecificFieldByName", layout);
  const CalibFieldDefinition* values = sensor_modes[selected_page]->GetUnpackedData();
  bool found = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!NameIs(values[i].name, group)) continue;
    const int offset = BitNamesOffset(values[i].name);
    // Has to come before the table is indexed: -1 marks a field without bit names.
    if (offset < 0) continue;
    for (uint32_t bit = 0; bit < kImageControlBits; ++bit) {
      if (NameIs(names[offset + bit].name, bit_name)) {
        // A later match replaces an earlier one.
        selected_field = i;
        selected_field_bit = bit;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    ThrowCDSError("SelectSpecificFieldByName", "ERROR, field name not present in unpacked calibration data",
                  full_name != nullptr ? full_name : "");
  }
}

int32_t CalibDataStructureConverter::GetSpecificFieldValueInt32() {
  CheckLayout("GetSpecificFieldValueInt32");
  // Only the check matters here; the table itself is not needed to read a bit that is already
  // selected.
  SpecificFieldNames("GetSpecificFieldValueInt32", *current_calib_data_desc);
  const CalibFieldDefinition& entry = *SelectedEntry();
  // A selected field that is not an image-control word has no named bits and reads as 0.
  if (BitNamesOffset(entry.name) < 0) return 0;
  // With a value of 0x0014, bit 2 gives (0x14 >> 2) & 1 = 1 and bit 3 gives 0.
  return static_cast<int32_t>(((entry.value & kImageControlMask) >> selected_field_bit) & 1u);
}

void CalibDataStructureConverter::SetSpecificFieldValueInt32(int32_t value) {
  CheckLayout("SetSpecificFieldValueInt32");
  SpecificFieldNames("SetSpecificFieldValueInt32", *current_calib_data_desc);
  CalibFieldDefinition& entry = sensor_modes[selected_page]->GetUnpackedData()[selected_field];
  if (BitNamesOffset(entry.name) < 0) return;
  // Masking before the change means that bits 16 to 31 of the stored value are zero afterwards.
  uint32_t word = entry.value & kImageControlMask;
  const uint32_t bit = 1u << selected_field_bit;
  // Any value but 0 sets the bit, negative ones included. From 0x0014, setting bit 0 gives 0x0015
  // and clearing bit 2 gives 0x0010.
  word = value != 0 ? word | bit : word & ~bit;
  entry.value = word;
}

// Counterpart of the two calls above for imports: it finds the word and changes the bit in one
// pass over the given values, without moving the selection. A group that names no image-control
// word in the list changes nothing and raises no error.
void CalibDataStructureConverter::UpdateUnpackedSpecificField(CalibFieldDefinition* values, const char* full_name,
                                                              int32_t value) {
  const auto [group, bit_name] = SplitAtFirstPoint(full_name);
  CalibStructureDefinition layout;
  LookUpDefinition("UpdateUnpackedSpecificField", layout);
  const uint32_t count = layout.GetFieldDefinitionsCount();
  const CalibFieldDefinition* names = layout.GetSpecificFieldNames();
  if (names == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    if (!NameIs(values[i].name, group)) continue;
    const int offset = BitNamesOffset(values[i].name);
    if (offset < 0) continue;
    uint32_t word = values[i].value & kImageControlMask;
    for (uint32_t bit = 0; bit < kImageControlBits; ++bit) {
      if (NameIs(names[offset + bit].name, bit_name)) {
        // Here only values from 1 upwards set the bit; 0 and negative values clear it, unlike in
        // SetSpecificFieldValueInt32.
        word = value >= 1 ? word | (1u << bit) : word & ~(1u << bit);
        break;
      }
    }
    values[i].value = word;
    // Stops at the first word of that name, whereas SelectSpecificFieldByName goes on to the last
    // one.
    return;
  }
}

// Adds sixteen lines for each image-control word of the page, lowest bit first. The caller owns
// the file and closes it.
void CalibDataStructureConverter::WriteUnpackedSpecificFields(const SensorModePage& page, FILE* file, bool csv) {
  CalibStructureDefinition layout;
  LookUpDefinition("WriteUnpackedSpecificFields", layout);
  const uint32_t count = layout.GetFieldDefinitionsCount();
  const CalibFieldDefinition* names = layout.GetSpecificFieldNames();
  if (names == nullptr) return;
  const CalibFieldDefinition* values = page.GetUnpackedData();
  for (uint32_t i = 0; i < count; ++i) {
    const int offset = BitNamesOffset(values[i].name);
    if (offset < 0) continue;
    for (uint32_t bit = 0; bit < kImageControlBits; ++bit) {
      const int state = static_cast<int>(((values[i].value & kImageControlMask) >> bit) & 1u);
      const char* bit_name = names[offset + bit].name;
      if (csv) {
        // The empty last column stands for the unit, which keeps the four columns of the sheet.
        // Page 10 is written as 0x5A0A, the form the import reads back.
        std::fprintf(file, "0x5A%02X,%s.%s,%d,\n", page.GetPageIndex(), values[i].name, bit_name, state);
      } else {
        std::fprintf(file, "%s.%s : %d\n", values[i].name, bit_name, state);
      }
    }
  }
}

// Takes a name and a bit number joined by two colons, as in "FOO::5", and changes that bit in the
// named field. The call moves the converter's page and field selection and does not restore it.
void CalibDataStructureConverter::UpdateUnpackedFieldBit(uint32_t page, const char* text, int32_t value) {
  const std::string whole = text != nullptr ? text : "";
  const size_t colon = whole.find(':');
  const std::string field_name = whole.substr(0, colon);
  // Skips both colons: in "FOO::5" the first is at 3, so the number starts at 5. The length test
  // keeps substr from starting past the end of the text.
  const std::string bit_text = colon == std::string::npos || colon + 2 > whole.size() ? "" : whole.substr(colon + 2);
  // Text without a number, or without the colons, throws std::invalid_argument here, before
  // anything is selected or changed.
  const int bit = std::stoi(bit_text);
  // Must precede the shift below, which is undefined for a negative count or one of 32 and more.
  if (bit < 0 || bit > static_cast<int>(kLastUpdatableBit)) {
    ThrowCDSError("UpdateUnpackedFieldBit", "ERROR, not supported to update other bits than in range 0-31",
                  CalibFormat("%u", static_cast<uint32_t>(bit)));
  }
  // The page goes first, because the name is looked up in the selected page.
  SelectFieldsPage(page);
  SelectFieldByName(field_name.c_str());
  uint32_t word = static_cast<uint32_t>(GetFieldValueInt32());
  const uint32_t mask = 1u << bit;
  // For bit 5 the mask is 0x20: 0x41 becomes 0x61 when set, and 0x61 returns to 0x41 when cleared.
  // The unsigned 1 also keeps bit 31 well defined.
  word = value >= 1 ? word | mask : word & ~mask;
  SetFieldValueInt32(static_cast<int32_t>(word));
}
