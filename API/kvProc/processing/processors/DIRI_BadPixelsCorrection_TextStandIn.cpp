// Stand-in for the defect-list text interpreter of the bad-pixel correction
// processor (the BadPixelsCorrection parameter): not built yet, so every
// text is answered with KVPR_NOT_IMPLEMENTED and changes nothing. The
// interpreter, once built, replaces this file.
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection.h"

int32_t DIRI_BadPixelsCorrection_InterpretText(ImageProcessor*, const char*) {
  return KVPR_NOT_IMPLEMENTED;
}
