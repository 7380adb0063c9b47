/*
 * Builds and changes configuration pages for the kit's ZLS cameras by driving the product's
 * calibration data converter, and sets the defaults of their command window. Each page operation
 * makes a fresh converter primed with the layout, loads default data or an existing page, selects
 * page 0, and then sets or reads fields by name. Pages that are changed are packed again and
 * copied out as bytes. The converter reports errors by throwing, so this work runs inside a
 * wrapper that turns a throw into a test failure and lets the caller return its fallback value.
 */
#include "tests/support/fake_hw/kit_zls_camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>

#include "data_updaters/CalibDataStructureConverter.h"

namespace fakehw {

namespace {

using Converter = CalibDataStructureConverter;

// The low byte is zero, so adding a page number below 256 changes that byte alone: page 5 gets
// 0x5A05.
constexpr uint32_t kModeIdBase = 0x5A00;
constexpr uint32_t kPageNumbers = 64;
constexpr const char kModeIdField[] = "Mode_ID";

// A converter that knows the layout (model and firmware, as the
// calibration-data unit primes it).
std::unique_ptr<Converter> ConverterOf(const ConfigPageLayout& layout) {
  auto c = std::make_unique<Converter>();
  const std::string firmware = ConfigPageFirmwareText(layout);
  c->AllocateCacheIfNeeded();
  c->SetCameraModel(layout.model_name);
  c->SetCurrentFirmwareVersion(firmware.c_str());
  c->SetPreparedFirmwareVersion(firmware.c_str());
  return c;
}

// Runs the converter work; a text it throws becomes a test failure.
bool Converted(const char* what, const std::function<void()>& work) {
  // ADD_FAILURE does not end the test, so callers go on after a refusal and must look at the
  // result or at what the work left behind.
  try {
    work();
    return true;
  } catch (const char* text) {  // the converter's own errors
    ADD_FAILURE() << what << ": " << text;
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": " << e.what();
  } catch (...) {
    ADD_FAILURE() << what << ": the converter threw";
  }
  return false;
}

// Page 0 of the converter packed into bytes of one page.
std::vector<uint8_t> PackedFirstPage(Converter& c) {
  // Packing comes before the bytes are fetched, because field changes reach the raw data through
  // it.
  c.PackSensorModesData();
  std::vector<uint8_t> page(c.GetPackedPageSize());
  c.GetRawData(page.data(), static_cast<uint32_t>(page.size()), kCalibDataModesTable);
  return page;
}

// Loads the page as the converter's page 0, unpacked and selected. Every
// page of the table is a copy of it: a layout with a check byte refuses a
// table whose other pages are blank.
void LoadPage(Converter& c, const std::vector<uint8_t>& page) {
  CalibPartitionInfo info{};
  Converter::GetCameraModesTableDataInfo(&info);
  const size_t pages = static_cast<size_t>(c.GetPackedPagesCount()) * page.size();
  // The table takes the largest of the partition size, one page and all packed pages. The loop
  // below copies whole pages: with a table of 1000 bytes and pages of 256 it fills 0 to 767 and
  // leaves the last 232 bytes zero.
  std::vector<uint8_t> table(std::max<size_t>({info.size, page.size(), pages}), 0);
  for (size_t at = 0; at + page.size() <= table.size(); at += page.size()) {
    std::copy(page.begin(), page.end(), table.begin() + static_cast<std::ptrdiff_t>(at));
  }
  c.SetRawData(table.data(), static_cast<uint32_t>(table.size()), kCalibDataModesTable);
  // Unpacking must follow SetRawData and come before any field is selected, since fields are read
  // from the unpacked data.
  c.UnpackSensorModesData();
  c.SelectFieldsPage(0);
}

void SetFields(Converter& c, const std::vector<ConfigField>& fields) {
  // Fields are set in order, so a later entry of the same name wins.
  for (const ConfigField& f : fields) {
    c.SelectFieldByName(f.name.c_str());
    c.SetFieldValueInt32(f.value);
  }
}

}  // namespace

bool IsPcieGsense6060Model(const PcieModelData& data) {
  return data.camera_cpu &&
         (data.sensor_type == kSensorTypeGsense6060 || data.sensor_type == kSensorTypeGsense6060Line);
}

bool IsPcieGmax4651Model(const PcieModelData& data) {
  return data.camera_cpu && data.sensor_type == kSensorTypeGmax4651;
}

ZlsWindow::Options PcieKitZlsOptions(const PcieModelData& data) {
  ZlsWindow::Options o;
  // Other models keep the window's own defaults untouched.
  if (!IsPcieGsense6060Model(data) && !IsPcieGmax4651Model(data)) return o;
  o.sensor_clock_khz = kZlsSensorClockKhz;
  // 500 clocks at 50000 kHz take 0.01 ms, the 10 us of kZlsLinePeriodUs.
  o.line_clocks = kZlsLineClocks;
  // A size of 0 means the model data gives none, and the default size stays.
  if (data.width != 0) o.full_width = data.width;
  if (data.height != 0) o.full_height = data.height;
  o.size_follows_binning = true;
  if (IsPcieGsense6060Model(data)) {
    o.feature_flags = kZlsFlagFixedBlackLevel | kZlsFlagLeaderCorrections;
  }
  return o;
}

std::string ConfigPageFirmwareText(const ConfigPageLayout& layout) {
  char text[8];
  // Each byte is printed as two hex digits: 0x0210 gives "02.10". Bits above the low 16 are masked
  // off, so the text is five characters and fits the buffer with its terminator.
  std::snprintf(text, sizeof(text), "%02x.%02x", (layout.cpu_firmware >> 8) & 0xFFu,
                layout.cpu_firmware & 0xFFu);
  return text;
}

std::vector<uint8_t> MakeConfigPage(const ConfigPageLayout& layout, uint8_t number,
                                    const std::vector<ConfigField>& fields) {
  std::vector<uint8_t> page;
  Converted("MakeConfigPage", [&] {
    std::unique_ptr<Converter> c = ConverterOf(layout);
    c->UnpackSensorModesDefaultsData();
    c->SelectFieldsPage(0);
    // Set before the caller's fields, so a "Mode_ID" among those replaces the numbered one.
    SetFields(*c, {{kModeIdField, static_cast<int32_t>(kModeIdBase + number)}});
    SetFields(*c, fields);
    // Assigned as the last step, so a throw anywhere before it leaves the page empty.
    page = PackedFirstPage(*c);
  });
  return page;
}

int32_t ConfigPageField(const ConfigPageLayout& layout, const std::vector<uint8_t>& page,
                        const std::string& name) {
  // A field can hold 0 as well, so the test failure alone tells a refusal from a real 0.
  int32_t value = 0;
  Converted("ConfigPageField", [&] {
    std::unique_ptr<Converter> c = ConverterOf(layout);
    LoadPage(*c, page);
    c->SelectFieldByName(name.c_str());
    value = c->GetFieldValueInt32();
  });
  return value;
}

bool ChangeConfigPageFromOutside(McuPersonality& mcu, const ConfigPageLayout& layout,
                                 const std::string& name, int32_t value) {
  const std::vector<uint8_t> in_force = mcu.ConfigPageInForce();
  if (in_force.empty()) {
    ADD_FAILURE() << "ChangeConfigPageFromOutside: the camera has no page in force";
    return false;
  }
  std::vector<uint8_t> changed;
  const bool done = Converted("ChangeConfigPageFromOutside", [&] {
    std::unique_ptr<Converter> c = ConverterOf(layout);
    LoadPage(*c, in_force);
    // The first byte is the current page number. 5 leads to 0x5A06, and 63 wraps to 0x5A00.
    const auto next = static_cast<int32_t>(kModeIdBase + (in_force[0] + 1u) % kPageNumbers);
    SetFields(*c, {{kModeIdField, next}, {name, value}});
    changed = PackedFirstPage(*c);
  });
  // After a refusal the camera keeps the page it had.
  if (!done) return false;
  mcu.PutConfigPage(changed);
  return true;
}

PcieFlashFiles ZlsSensorInfoFiles(const std::string& text) {
  PcieFlashFiles files;
  files.volume = PcieFlashFiles::Volume::kFormatted;
  // The file is as long as the text, with no byte added at the end.
  files.files[kSensorInfoFileName] = std::vector<uint8_t>(text.begin(), text.end());
  return files;
}

}  // namespace fakehw
