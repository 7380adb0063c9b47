// The working state of one structure-version update: the camera's pages,
// the two layouts, the mapping rules and the mode defaults of both layouts.
// An updater builds one per call and releases it before it returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/SensorModePage.h"

// Sends source page `from` to target page `to` ("page"), or every page of
// `from` to `to` to the same index ("range").
struct CalibPageRule {
  std::string method;
  uint8_t from = 0;
  uint8_t to = 0;
};

// Carries only the named fields of one page; every other field of the page
// takes the target default.
struct CalibFieldRule {
  std::string label;
  uint8_t page = 0;
  std::vector<std::string> field_names;
};

struct CalibUpdateContext {
  // The pages being upgraded; not owned.
  SensorModePageList* source_pages = nullptr;
  // The target layout's pages, first holding its mode defaults.
  SensorModePageList target_pages;
  CalibStructureDefinition source_definition;
  CalibStructureDefinition target_definition;
  std::vector<CalibPageRule> page_rules;
  std::vector<CalibFieldRule> field_rules;
  SensorModePageList source_defaults;
  SensorModePageList target_defaults;
};

// The common body of the structure updaters: converts the pages of the
// record's predecessor pair to the record's pair with the record's rules.
void CalibRunStructureUpdater(uint32_t record, SensorModePageList& pages, const char* model_name);

// The updater held by a record of the layout table.
template <uint32_t Record>
void CalibStructure_UpdateData(SensorModePageList& pages, const char* model_name) {
  CalibRunStructureUpdater(Record, pages, model_name);
}
