// A flat-field stage loading the input as its dark and flat reference TIFF
// files and computing its gain map from them.
#include <cstddef>
#include <cstdint>

#include <tiffio.h>

#include "API/kvProc/processing/ImageProcessor.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// libtiff's warnings and errors go to standard error by default.
struct QuietTiff {
  QuietTiff() {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietTiff quiet;
  const std::string path = kvfuzz::WriteScratchFile("field.tif", data, size);
  ImageProcessor stage;
  if (stage.SetProcessorType(KVP_PROC_TYPE_FlatFieldCorrection) != KVPR_OK) __builtin_trap();
  stage.SetThreadsCount(0);
  if (stage.Initialize() != KVPR_OK) __builtin_trap();
  stage.SetParamPointer("DarkFieldPath", path.c_str());
  stage.SetParamPointer("FlatFieldPath", path.c_str());
  stage.SetParamPointer("UpdateFlatFieldCorrection", "");
  return 0;
}
