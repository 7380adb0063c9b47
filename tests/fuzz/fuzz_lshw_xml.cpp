// lshw's XML report as the hardware scan reads it.
#include "tests/fuzz/fuzz_hw_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kLspci = "Supported:\tMaxPayload 256 bytes\tSpeed 8GT/s\tWidth x4\n"
                                    "Status:\tMaxPayload 256 bytes\tSpeed 8GT/s\tWidth x4\n";
  kvfuzz::RunHardwareScan(kvfuzz::AsText(data, size), kLspci);
  return 0;
}
