// Preparing a freshly allocated sensor-layer context.
#include "Layers/SAL/B/SAL_Context.h"

#include <cstring>

void SAL_ClearContext(SAL_Context* ctx) {
  if (ctx == nullptr) {
    return;
  }
  std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
  for (SAL_RegionRow& row : ctx->regions) {
    row.mode = 0;
  }
}
