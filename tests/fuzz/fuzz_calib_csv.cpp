// The calibration CSV row reader over a whole text.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "data_updaters/CsvIterator.h"

// Walks the input row by row until the iterator equals a default-constructed one, reading the size
// of each cell so that every column is accessed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  size_t columns = 0;
  for (CsvIterator row(in); row != CsvIterator(); ++row) {
    for (size_t i = 0; i < row->Size(); ++i) columns += (*row)[i].size();
  }
  (void)columns;
  return 0;
}
