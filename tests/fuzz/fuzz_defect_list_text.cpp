// The defect-list text a bad-pixel stage executes (its BadPixelsCorrection
// parameter), then written back as text and in the compact camera form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ImageProcessor stage;
  if (stage.SetProcessorType(KVP_PROC_TYPE_BadPixelsCorrection) != KVPR_OK) __builtin_trap();
  stage.SetThreadsCount(0);
  if (stage.Initialize() != KVPR_OK) __builtin_trap();
  stage.SetParamPointer("BadPixelsCorrection", text.c_str());

  uint32_t capacity = 1 << 16;
  char* buffer = static_cast<char*>(std::malloc(capacity));
  if (buffer == nullptr) return 0;
  CreateDefectCorrectionFile(&buffer, &stage, &capacity, 0, "KV-0001", "10912345", "1.0", true, 1);
  std::free(buffer);
  uint8_t compact[8192];
  uint32_t compact_size = sizeof(compact);
  CreateDefectCorrectionFileBinary(compact, &stage, &compact_size);
  return 0;
}
