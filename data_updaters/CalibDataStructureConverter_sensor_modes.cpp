// The page list of the camera modes table: loading it from the cache,
// unpacking and packing its pages, saving it back and the mode defaults.
#include <cstring>
#include <memory>

#include "data_updaters/CalibConverterSupport.h"
#include "data_updaters/CalibDataStructureConverter.h"

namespace {

// A page whose buffers are smaller than the layout's would be read or
// written past their end by the layout's pack and unpack.
void CheckPageFitsLayout(const char* method, const SensorModePage& page,
                         const CalibStructureDefinition& definition) {
  if (page.GetPackedSize() < definition.page_size || page.GetUnpackedSize() < definition.fields_size) {
    CalibDataStructureConverter::ThrowCDSError(
        method, "Page buffers do not fit the layout",
        CalibFormat("page %u: %u and %u bytes, layout %u and %u bytes", page.GetPageIndex(),
                    page.GetPackedSize(), page.GetUnpackedSize(), definition.page_size,
                    definition.fields_size));
  }
}

}  // namespace

uint32_t CalibDataStructureConverter::GetPackedPagesCount() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(GetPackedPagesCount);
  CheckPreconditions(kTexts, CacheTest::kNone, false);
  CalibStructureDefinition definition;
  LookUpDefinition("GetPackedPagesCount", definition);
  return definition.page_count;
}

uint32_t CalibDataStructureConverter::GetPackedPageSize() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(GetPackedPageSize);
  CheckPreconditions(kTexts, CacheTest::kNone, false);
  CalibStructureDefinition definition;
  LookUpDefinition("GetPackedPageSize", definition);
  return definition.page_size;
}

void CalibDataStructureConverter::LoadSensorModes() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(LoadSensorModes);
  CheckPreconditions(kTexts, CacheTest::kFormatted, false);
  FreeSensorModes();

  CalibStructureDefinition definition;
  std::memset(static_cast<void*>(&definition), 0, sizeof(definition));
  if (!GetCurrentCalibInfo(&definition, model_name, eeprom_version, mode_defaults_version)) {
    ThrowCDSError("LoadSensorModes CDS definition not available for model and eeprom_version",
                  model_name, "");
  }
  if (uint64_t{definition.page_count} * definition.page_size > raw_data_cache_size) {
    ThrowCDSError("LoadSensorModes", "New data are out of bounds of camera memory space",
                  CalibFormat("%u pages of %u bytes", definition.page_count, definition.page_size));
  }
  for (uint32_t i = 0; i < definition.page_count; ++i) {
    auto page = std::make_unique<SensorModePage>();
    page->AllocateBuffers(definition.page_size, definition.fields_size);
    page->SetPackedData(raw_data_cache.get() + size_t{i} * definition.page_size, definition.page_size);
    page->SetUnPackedData(definition.fields, definition.fields_size);
    page->SetPageIndex(i);
    sensor_modes.push_back(std::move(page));
  }
}

void CalibDataStructureConverter::SaveSensorModes() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(SaveSensorModes);
  CheckPreconditions(kTexts, CacheTest::kFormatted, false);
  CalibStructureDefinition definition;
  LookUpDefinition("SaveSensorModes", definition);

  size_t offset = 0;
  for (const std::unique_ptr<SensorModePage>& page : sensor_modes) {
    CheckPageFitsLayout("SaveSensorModes", *page, definition);
    if (offset + definition.page_size > raw_data_cache_size) {
      ThrowCDSError("SaveSensorModes", "New data are out of bounds of camera memory space",
                    CalibFormat("%zu is bigger than %u", offset + definition.page_size,
                                raw_data_cache_size));
    }
    // Only pages whose field list is current are packed; the field lists
    // stay as they are.
    if (page->IsPacked() != 1) {
      definition.PackPage(page->GetPackedData(), page->GetUnpackedData());
      page->SetPacked(1);
    }
    std::memcpy(raw_data_cache.get() + offset, page->GetPackedData(), definition.page_size);
    offset += definition.page_size;
  }
}

void CalibDataStructureConverter::UnpackSensorModesData() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(UnpackSensorModesData);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  CalibStructureDefinition definition;
  LookUpDefinition("UnpackSensorModesData", definition);

  const SensorModePage* first_bad_page = nullptr;
  for (const std::unique_ptr<SensorModePage>& page : sensor_modes) {
    CheckPageFitsLayout("UnpackSensorModesData", *page, definition);
    // The layout's names, formats and defaults first: values edited and not
    // packed are lost.
    page->SetUnPackedData(definition.fields, definition.fields_size);
    if (definition.UnpackPage(page->GetPackedData(), page->GetUnpackedData()) != 0) {
      // A 512-byte page whose check byte fails fills no value: its list
      // holds the layout defaults. It stays packed, so that saving keeps
      // the camera's bytes instead of writing the defaults over them.
      page->SetPacked(1);
      if (first_bad_page == nullptr) first_bad_page = page.get();
      continue;
    }
    page->SetPacked(0);
  }
  // The other pages are unpacked; a caller that goes on (a CSV insert, a
  // data upgrade) is stopped here.
  if (first_bad_page != nullptr) {
    ThrowCDSError("UnpackSensorModesData", "ERROR, page check byte is not valid, the page stays packed",
                  CalibFormat("page %u", first_bad_page->GetPageIndex()));
  }
}

void CalibDataStructureConverter::PackSensorModesData() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(PackSensorModesData);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  CalibStructureDefinition definition;
  LookUpDefinition("PackSensorModesData", definition);

  for (const std::unique_ptr<SensorModePage>& page : sensor_modes) {
    CheckPageFitsLayout("PackSensorModesData", *page, definition);
    // Only pages whose field list is current are packed, as in
    // SaveSensorModes: a page still packed (never unpacked, or refused by
    // the unpack for its check byte) has a list of layout defaults, and
    // packing it would write those over the camera's bytes.
    if (page->IsPacked() != 1) {
      definition.PackPage(page->GetPackedData(), page->GetUnpackedData());
      page->SetPacked(1);
    }
    // The field list must be unpacked again before it is used.
    std::memset(static_cast<void*>(page->GetUnpackedData()), 0, definition.fields_size);
  }
}

void CalibDataStructureConverter::UnpackSensorModesDefaultsData() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(UnpackSensorModesDefaultsData);
  CheckPreconditions(kTexts, CacheTest::kNone, false);
  CalibStructureDefinition definition;
  LookUpDefinition("UnpackSensorModesDefaultsData", definition);
  FreeSensorModes();
  LoadAndUnpackDstModeDefaults(model_name, definition, sensor_modes);
  for (const std::unique_ptr<SensorModePage>& page : sensor_modes) page->SetPacked(0);
}

void CalibDataStructureConverter::FreeSensorModes() {
  for (std::unique_ptr<SensorModePage>& page : sensor_modes) {
    page->FreeBuffers();
    page.reset();
  }
  sensor_modes.clear();
}

void CalibDataStructureConverter::LoadAndUnpackDstModeDefaults(const char* model,
                                                               CalibStructureDefinition& definition,
                                                               SensorModePageList& pages) {
  // A layout that a second firmware range repeats carries no defaults of
  // its own: the first record of the model with the same pair lends them.
  if (definition.mode_defaults_data == nullptr) {
    for (uint32_t i = 0; i < CalibStructureDefinitionCount; ++i) {
      const CalibStructureDefinition& record = CalibStructureDefinitionTable[i];
      if (CalibRecordMatchesModel(i, model) &&
          record.structure_version == definition.structure_version &&
          record.mode_defaults_version == definition.mode_defaults_version &&
          record.mode_defaults_data != nullptr) {
        definition.mode_defaults_data = record.mode_defaults_data;
        break;
      }
    }
  }
  if (definition.mode_defaults_data == nullptr) {
    ThrowCDSError("LoadAndUnpackDstModeDefaults", "ERROR mode defaults file is not defined", "");
  }

  for (uint32_t j = 0; j < definition.page_count; ++j) {
    auto page = std::make_unique<SensorModePage>();
    page->AllocateBuffers(definition.page_size, definition.fields_size);
    page->SetPackedData(definition.mode_defaults_data + size_t{j} * definition.page_size,
                        definition.page_size);
    page->SetUnPackedData(definition.fields, definition.fields_size);
    page->SetPageIndex(j);
    pages.push_back(std::move(page));
  }
  for (const std::unique_ptr<SensorModePage>& page : pages) {
    CheckPageFitsLayout("LoadAndUnpackDstModeDefaults", *page, definition);
    page->SetUnPackedData(definition.fields, definition.fields_size);
    definition.UnpackPage(page->GetPackedData(), page->GetUnpackedData());
    page->SetPacked(0);
  }
}
