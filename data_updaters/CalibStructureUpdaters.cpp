// The structure-version updaters of the layout table: one body, with each
// updater's version pairs and mapping rules taken from the layout data.
#include <cstring>
#include <memory>

#include "data_updaters/CalibConverterSupport.h"
#include "data_updaters/CalibDataStructureConverter.h"
#include "data_updaters/CalibUpdateContext.h"
#include "data_updaters/calib_layouts.gen.h"

namespace {

struct UpdaterPairs {
  uint32_t record;
  uint8_t source_structure;
  uint8_t source_defaults;
  uint8_t target_structure;
  uint8_t target_defaults;
};

struct UpdaterRule {
  uint32_t record;
  const char* method;  // "page", "range" or "field"
  const char* label;
  uint8_t from;  // the page of a field rule
  uint8_t to;
  const char* field_name;
};

#define KV_CALIB_UPDATER_ROW(record, ss, sd, ts, td) {record, ss, sd, ts, td},
constexpr UpdaterPairs kUpdaters[] = {KV_CALIB_UPDATERS(KV_CALIB_UPDATER_ROW)};
#undef KV_CALIB_UPDATER_ROW
static_assert(sizeof(kUpdaters) / sizeof(kUpdaters[0]) == kCalibStructureUpdaters);

#define KV_CALIB_UPDATE_RULE_ROW(record, method, label, from, to, name) \
  {record, method, label, from, to, name},
constexpr UpdaterRule kRules[] = {KV_CALIB_UPDATE_RULES(KV_CALIB_UPDATE_RULE_ROW)};
#undef KV_CALIB_UPDATE_RULE_ROW

const UpdaterPairs& PairsOf(uint32_t record) {
  for (const UpdaterPairs& updater : kUpdaters) {
    if (updater.record == record) return updater;
  }
  CalibDataStructureConverter::ThrowCDSError("CalibStructure_UpdateData", "Record has no updater",
                                             CalibFormat("record %u", record));
}

// The record's rules in data order; consecutive field rows with the same
// label and page form one field rule.
void AppendRules(uint32_t record, CalibUpdateContext& context) {
  for (const UpdaterRule& rule : kRules) {
    if (rule.record != record) continue;
    if (std::strcmp(rule.method, "field") == 0) {
      if (context.field_rules.empty() || context.field_rules.back().label != rule.label ||
          context.field_rules.back().page != rule.from) {
        context.field_rules.push_back(CalibFieldRule{rule.label, rule.from, {}});
      }
      context.field_rules.back().field_names.emplace_back(rule.field_name);
    } else {
      context.page_rules.push_back(CalibPageRule{rule.method, rule.from, rule.to});
    }
  }
}

void ReleasePages(SensorModePageList& pages) {
  for (std::unique_ptr<SensorModePage>& page : pages) {
    if (page) page->FreeBuffers();
    page.reset();
  }
  pages.clear();
}

// Releases the context's own pages however the update ends; the caller's
// pages stay.
struct ContextRelease {
  CalibUpdateContext& context;
  ~ContextRelease() {
    ReleasePages(context.target_pages);
    ReleasePages(context.source_defaults);
    ReleasePages(context.target_defaults);
  }
};

}  // namespace

void CalibRunStructureUpdater(uint32_t record, SensorModePageList& pages, const char* model_name) {
  const UpdaterPairs& pairs = PairsOf(record);
  auto context = std::make_unique<CalibUpdateContext>();
  ContextRelease release{*context};
  context->source_pages = &pages;

  // A pair without a layout leaves its copy zero-filled; loading its
  // defaults below then fails, after the lookup has printed the pair it missed.
  std::memset(static_cast<void*>(&context->source_definition), 0, sizeof(CalibStructureDefinition));
  (void)CalibDataStructureConverter::GetCurrentCalibInfo(&context->source_definition, model_name,
                                                   pairs.source_structure, pairs.source_defaults);
  std::memset(static_cast<void*>(&context->target_definition), 0, sizeof(CalibStructureDefinition));
  (void)CalibDataStructureConverter::GetCurrentCalibInfo(&context->target_definition, model_name,
                                                   pairs.target_structure, pairs.target_defaults);

  context->page_rules.clear();
  context->field_rules.clear();
  AppendRules(record, *context);

  CalibDataStructureConverter::LoadAndUnpackDstModeDefaults(model_name, context->source_definition,
                                                            context->source_defaults);
  CalibDataStructureConverter::LoadAndUnpackDstModeDefaults(model_name, context->target_definition,
                                                            context->target_defaults);
  CalibDataStructureConverter::LoadAndUnpackDstModeDefaults(model_name, context->target_definition,
                                                            context->target_pages);
  CalibDataStructureConverter::RunCameraDataUpdate(context.get());
}
