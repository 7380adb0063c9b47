// The CSV import of the calibration data: a sheet read into the pages of a
// converter holding a layout's default pages, then packed.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "data_updaters/CalibDataStructureConverter.h"
#include "tests/data_updaters/calib_field_access_support.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = kvfuzz::WriteScratchFile("sheet.csv", data, size);
  kvfuzz::QuietStdout quiet;
  // The first byte picks the layout: an end-anchored, a forward and a Zeta
  // record.
  static const uint32_t kRecords[] = {8, 20, 31};
  const uint32_t record = kRecords[size == 0 ? 0 : data[0] % 3];
  try {
    CalibDataStructureConverter converter;
    calibtest::LoadRecord(converter, record, true, true);
    converter.UpdateAllPagesFromCsv(path.c_str());
    converter.PackSensorModesData();
  } catch (const std::exception&) {
  } catch (const char*) {
    // The converter's failures are thrown as their texts.
  }
  return 0;
}
