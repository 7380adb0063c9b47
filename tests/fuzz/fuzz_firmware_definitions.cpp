// The installed firmware definitions ("fw_update_tools_map.xml"): the series
// a camera model takes and its programming steps, read for two models.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "app/app_settings.h"
#include "app/cam_item.h"
#include "app/controller.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Writes each input over the definitions file that the settings name, then has one long-lived
// controller parse it for two camera models in turn.
struct Setup {
  std::unique_ptr<ScopedAppSettings> settings;
  // Declared after settings, so it is destroyed first, while the scoped settings still exist.
  std::unique_ptr<kvCam_Controller> controller;
  Setup() {
    AppSettings s;
    s.working_dir = kvfuzz::ScratchPath("work");
    s.fw_definitions_file = kvfuzz::ScratchPath("fw_update_tools_map.xml");
    s.package_version_file = kvfuzz::ScratchPath("version_LINUX_SP.txt");
    s.default_report_file = kvfuzz::ScratchPath("kvadm_report.xml");
    settings = std::make_unique<ScopedAppSettings>(s);
    controller = std::make_unique<kvCam_Controller>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused, so item 0 keeps its state between inputs.
  static Setup setup;
  kvfuzz::WriteScratchFile("fw_update_tools_map.xml", data, size);
  kvfuzz::QuietStdout quiet;
  kvCam* item = setup.controller->GetCameraByID(0);
  for (const char* model : {"ZE1A", "KV-0001-M"}) {
    // Caught inside the loop, so a text that throws for the first model is still parsed for the
    // second.
    try {
      item->SetParamValue("model name", model);
      setup.controller->ParseFirmwareDefinitions(item);
      for (const FwProgrammingStep& step : item->GetFwDefinitions()) (void)step;
    } catch (const std::exception&) {
    }
  }
  return 0;
}
