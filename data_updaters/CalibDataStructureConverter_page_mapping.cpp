// The page mapping of the data upgrade: the mapping rules of an updater
// run page by page or field by field over the camera's pages.
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "data_updaters/CalibConverterSupport.h"
#include "data_updaters/CalibDataStructureConverter.h"
#include "data_updaters/CalibUpdateContext.h"
#include "data_updaters/CsvIterator.h"

namespace {

[[nodiscard]] bool SameName(const char* a, const char* b) {
  // Two null names count as equal, a null and a real name do not; strcmp must not see a null.
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// The first entry of the list with that name, or -1.
[[nodiscard]] int64_t FindField(const CalibFieldDefinition* fields, uint32_t count, const char* name) {
  // The 64-bit result holds every uint32_t index as well as -1.
  for (uint32_t j = 0; j < count; ++j) {
    if (SameName(fields[j].name, name)) return j;
  }
  return -1;
}

// Unpacks a source page whose packed bytes are still the current data.
void UnpackSourcePage(SensorModePage& page, const CalibStructureDefinition& definition) {
  // A page that is already unpacked is left alone. Several rules may read the same page, and
  // unpacking it again would overwrite the values in its list.
  if (page.IsPacked() != 1) return;
  // Both buffers are checked before the first write, so a page that does not fit is refused
  // unchanged.
  if (page.GetPackedSize() < definition.page_size || page.GetUnpackedSize() < definition.fields_size) {
    CalibDataStructureConverter::ThrowCDSError(
        "DoPageUpdate", "Page buffers do not fit the layout",
        CalibFormat("page %u", page.GetPageIndex()));
  }
  // The layout's field list goes in first, because UnpackPage is handed that list together with
  // the packed bytes. Clearing the packed mark last makes a repeated call for this page return at
  // once.
  page.SetUnPackedData(definition.fields, definition.fields_size);
  definition.UnpackPage(page.GetPackedData(), page.GetUnpackedData());
  page.SetPacked(0);
}

// A working field list of the target layout, filled from a defaults page.
std::unique_ptr<CalibFieldDefinition[]> WorkingList(const char* method,
                                                    const CalibStructureDefinition& target,
                                                    const SensorModePage& defaults) {
  // fields_size is in bytes, so it is divided to get the number of entries; loops over the result
  // use fields_count instead.
  const size_t entries = target.fields_size / sizeof(CalibFieldDefinition);
  // The nothrow form turns a failed allocation into a null pointer, so it is reported through
  // ThrowCDSError like the other errors here.
  std::unique_ptr<CalibFieldDefinition[]> list(new (std::nothrow) CalibFieldDefinition[entries]());
  if (!list) {
    CalibDataStructureConverter::ThrowCDSError(method, "Failed to allocate buffer for unpacked data update",
                                               "");
  }
  if (defaults.GetUnpackedSize() < target.fields_size) {
    CalibDataStructureConverter::ThrowCDSError(method, "Page buffers do not fit the layout",
                                               CalibFormat("page %u", defaults.GetPageIndex()));
  }
  // A bytewise copy: the entries' name pointers are shared with the defaults page, so the strings
  // behind them must outlive the list.
  std::memcpy(static_cast<void*>(list.get()), defaults.GetUnpackedData(), target.fields_size);
  return list;
}

}  // namespace

// Picks one of three mappings: page rules if there are some, else field rules, else each page onto
// itself. The rules read source_pages and write target_pages; the camera pages take over the
// results at the end, so an error in a rule leaves them without the target field lists.
void CalibDataStructureConverter::RunCameraDataUpdate(CalibUpdateContext* context) {
  static const char kMethod[] = "RunCameraDataUpdate";
  if (context == nullptr) ThrowCDSError(kMethod, "Context pointer is not valid", "");
  if (context->source_pages == nullptr) ThrowCDSError(kMethod, "Source data pointer is not valid", "");
  const CalibStructureDefinition& source = context->source_definition;
  const CalibStructureDefinition& target = context->target_definition;
  // The page indices below address the source and the target side alike, which works only with
  // equal counts.
  if (source.page_count != target.page_count) {
    ThrowCDSError(kMethod, "Packed page count must match for source and target version", "");
  }
  const uint32_t pages = target.page_count;

  if (!context->page_rules.empty()) {
    for (const CalibPageRule& rule : context->page_rules) {
      if (rule.from >= pages) ThrowCDSError(kMethod, "Invalid page index value 'from' provided", "");
      if (rule.to >= pages) ThrowCDSError(kMethod, "Invalid page index value 'to' provided", "");
      if (rule.method == "range") {
        // A range is inclusive and maps pages onto themselves: from 2 to 4 updates pages 2, 3 and
        // 4. The 32-bit counter lets a range ending at 255 finish, where an 8-bit one would wrap.
        if (rule.to < rule.from) {
          ThrowCDSError(kMethod, "Invalid page range definition provided",
                        CalibFormat("curr. %d, max. %d", rule.from, rule.to));
        }
        for (uint32_t i = rule.from; i <= rule.to; ++i) {
          DoPageUpdate(context, static_cast<uint8_t>(i), static_cast<uint8_t>(i));
        }
      } else if (rule.method == "page") {
        // Here the indices may differ: the values of camera page from go into target page to.
        DoPageUpdate(context, rule.from, rule.to);
      } else {
        ThrowCDSError(kMethod, "Unknown mapping method used in definition", rule.method);
      }
    }
  } else if (!context->field_rules.empty()) {
    for (const CalibFieldRule& rule : context->field_rules) {
      if (rule.page >= pages) throw "RunCameraDataUpdate - invalid page index value provided";
      // Each call starts again from the target defaults, so the fields wanted for one page belong
      // together in one rule.
      DoPageFieldUpdate(context, rule.page, rule.field_names);
    }
  } else {
    for (uint32_t j = 0; j < pages; ++j) {
      DoPageUpdate(context, static_cast<uint8_t>(j), static_cast<uint8_t>(j));
    }
  }

  // Every camera page now takes its target page's field list. The packed
  // bytes still hold the source layout, so every page is marked for
  // packing, also the pages no rule read: their bytes must not be saved
  // as they are under the target layout.
  for (uint32_t k = 0; k < pages; ++k) {
    SensorModePage& page = *context->source_pages->at(k);
    // The buffer is resized before the copy, as the target list may be larger than the source one.
    if (source.fields_size != target.fields_size) page.ReAllocUnapckedDataBuffer(target.fields_size);
    page.SetUnPackedData(context->target_pages.at(k)->GetUnpackedData(), target.fields_size);
    page.SetPacked(0);
  }
}

// Merges three lists: the target defaults, the camera's values and the source defaults. With an
// old default of 10 and a new one of 12, a camera value of 10 becomes 12, while 11 counts as
// changed and is kept.
void CalibDataStructureConverter::DoPageUpdate(CalibUpdateContext* context, uint8_t from, uint8_t to) {
  const CalibStructureDefinition& source = context->source_definition;
  const CalibStructureDefinition& target = context->target_definition;
  SensorModePage& camera = *context->source_pages->at(from);
  UnpackSourcePage(camera, source);
  const SensorModePage& source_defaults = *context->source_defaults.at(from);
  const SensorModePage& target_defaults = *context->target_defaults.at(to);
  std::unique_ptr<CalibFieldDefinition[]> work = WorkingList("DoPageUpdate", target, target_defaults);

  const CalibFieldDefinition* held = camera.GetUnpackedData();
  // The index j found in the camera's list is used for this one too, so the source defaults page
  // must be unpacked and hold its fields in the same order.
  const CalibFieldDefinition* held_defaults = source_defaults.GetUnpackedData();
  for (uint32_t i = 0; i < target.fields_count; ++i) {
    CalibFieldDefinition& entry = work[i];
    if (entry.name == nullptr) continue;
    // Fields listed in the target's CSV for page to keep the new default, even if the camera's
    // value was changed.
    if (IsFieldInModeDefaultsCsv(target.mode_defaults_csv, to, entry.name)) continue;
    const int64_t j = FindField(held, source.fields_count, entry.name);
    // A field the source layout does not have keeps its target default.
    if (j < 0) continue;
    // A value the camera still holds at the old default takes the new one.
    if (held_defaults[j].value != held[j].value) entry.value = held[j].value;
  }
  context->target_pages.at(to)->SetUnPackedData(work.get(), target.fields_size);
}

// Copies the named fields whatever their value: neither the old defaults nor the mode defaults CSV
// is consulted, unlike DoPageUpdate. Fields not named take the target defaults.
void CalibDataStructureConverter::DoPageFieldUpdate(CalibUpdateContext* context, uint8_t page,
                                                    const std::vector<std::string>& field_names) {
  static const char kMethod[] = "DoPageFieldUpdate";
  const CalibStructureDefinition& source = context->source_definition;
  const CalibStructureDefinition& target = context->target_definition;
  SensorModePage& camera = *context->source_pages->at(page);
  UnpackSourcePage(camera, source);
  std::unique_ptr<CalibFieldDefinition[]> work =
      WorkingList(kMethod, target, *context->target_defaults.at(page));

  for (const std::string& name : field_names) {
    const int64_t j = FindField(camera.GetUnpackedData(), source.fields_count, name.c_str());
    if (j < 0) ThrowCDSError(kMethod, "Could not find field in source EEPROM data", name);
    const int64_t i = FindField(work.get(), target.fields_count, name.c_str());
    if (i < 0) ThrowCDSError(kMethod, "Could not find filed in target EEPROM data", name);
    work[i].value = camera.GetUnpackedData()[j].value;
  }
  // Reached after the whole list was found on both sides; an unknown name throws earlier and
  // leaves the target page as it was.
  context->target_pages.at(page)->SetUnPackedData(work.get(), target.fields_size);
}

// Parses the CSV text anew on each call and stops at the first row that matches both page and
// field. A null CSV lists nothing.
bool CalibDataStructureConverter::IsFieldInModeDefaultsCsv(const char* csv, uint32_t page,
                                                           const char* field_name) {
  if (csv == nullptr || field_name == nullptr) return false;
  std::istringstream text(csv);
  for (CsvIterator row(text); row != CsvIterator(); ++row) {
    if (row->Size() < 2) continue;
    const std::string& mode_id = (*row)[0];
    const std::string& name = (*row)[1];
    // The header has to be skipped before the number is parsed, since stoul would throw on what
    // remains of "Mode ID".
    if (mode_id == "Mode ID" || name.empty()) continue;
    // "0x5A" and the page index in hexadecimal; a malformed id throws.
    const unsigned long index = std::stoul(mode_id.substr(mode_id.size() < 4 ? mode_id.size() : 4), nullptr, 16);
    // The first four characters of the id are cut off, so "0x5A1F" stands for page 31.
    if (index == page && name == field_name) return true;
  }
  return false;
}
