// Counts the "update_current_bpl" texts a bad-pixel processor's
// "BadPixelsCorrection" parameter hears: put CountingBplChange in the
// processor's parameter-change hook (keeping the hook it had in `forward`,
// to which every change is passed on) and read BplUpdates().count.
#pragma once

#include <cstdint>
#include <cstring>

#include "API/kvProc/processing/ImageProcessor.h"

namespace kvtest {

struct BplUpdateCount {
  int count = 0;
  int32_t (*forward)(ImageProcessor*, const char*) = nullptr;
};

inline BplUpdateCount& BplUpdates() {
  static BplUpdateCount updates;
  return updates;
}

inline int32_t CountingBplChange(ImageProcessor* stage, const char* name) {
  if (name != nullptr && std::strcmp(name, "BadPixelsCorrection") == 0) {
    void* text = nullptr;
    stage->GetParamPointer("BadPixelsCorrection", &text);
    const char* told = static_cast<const char*>(text);
    if (told != nullptr && std::strcmp(told, "update_current_bpl\n") == 0) ++BplUpdates().count;
  }
  return BplUpdates().forward != nullptr ? BplUpdates().forward(stage, name) : KVPR_OK;
}

}  // namespace kvtest
