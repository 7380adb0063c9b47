// Helpers of the field access tests: converters with the pages of a chosen
// record loaded and unpacked, and field entries made for one data type.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "data_updaters/CalibDataStructureConverter.h"
#include "tests/data_updaters/calib_converter_support.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calibtest {

// A camera model that the record's pattern finds.
inline const char* ModelOfRecord(uint32_t record) {
  if (record <= 3) return "TestCam01";
  if (record <= 5) return "TestCam02";
  if (record <= 7) return "TestCam03";
  if (record <= 10) return "KVLINE1-25M-ALPHA-C";
  if (record <= 13) return "KVLINE1-25M-BETA-C";
  if (record <= 25) return "KVLINE2-5M-GAMMA-C";
  if (record <= 27) return "KVLINE2-5M-DELTA-C";
  if (record <= 30) return "KVLINE3-5M-EPSILON-C";
  return "KVLINE4-12M-ZETA-M";
}

// Model, firmware and the record's version pair set, the cache holding the
// record's pattern pages, the pages loaded; unpacked unless asked not to.
// With `defaults` the pages are the layout's mode defaults instead.
inline void LoadRecord(CalibDataStructureConverter& c, uint32_t record, bool unpack = true,
                       bool defaults = false) {
  const CalibStructureDefinition& r = Record(record);
  Prepare(c, ModelOfRecord(record), r.cpu_fw_min);
  const std::vector<uint8_t> image = PatternImage(r, r.structure_version, r.mode_defaults_version);
  c.SetRawData(image.data(), static_cast<uint32_t>(image.size()), kCalibDataWholeEeprom);
  c.eeprom_version = r.structure_version;
  c.mode_defaults_version = r.mode_defaults_version;
  c.LoadSensorModes();
  if (defaults) {
    c.UnpackSensorModesDefaultsData();
  } else if (unpack) {
    c.UnpackSensorModesData();
  }
}

// A field entry of the data type and width holding the value.
inline CalibFieldDefinition TypedField(uint32_t type, uint32_t width, uint32_t value = 0) {
  return CalibFieldDefinition{(type << 12) | width, value, "f", "d"};
}

inline uint32_t NearestInt(double x) { return static_cast<uint32_t>(std::lround(x)); }

}  // namespace calibtest
