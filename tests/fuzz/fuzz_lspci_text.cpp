// The `lspci -vv` lines of each PCI device of a recorded host, as the scan
// reads them.
#include "tests/fuzz/fuzz_hw_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kLshw = kvfuzz::ReadWholeFile(KV_FUZZ_LSHW_HOST);
  kvfuzz::RunHardwareScan(kLshw, kvfuzz::AsText(data, size));
  return 0;
}
