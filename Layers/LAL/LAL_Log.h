// Failure messages of the lens layer. No line numbers are fixed for them, so
// they print LAL_SOURCE_LINE.
#pragma once

#include "platform/kv_log.h"

inline constexpr int LAL_SOURCE_LINE = 0;

// "kvFGenTL Fatal error: <what> in:../Layers/LAL/LAL_EF.cpp <func>/Line:0"
#define LAL_LOG_FATAL(what, func)                                                       \
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../Layers/LAL/LAL_EF.cpp %s/Line:%d\n", \
         what, func, LAL_SOURCE_LINE)

#define LAL_LOG_EXPECTED(func) LAL_LOG_FATAL("Expected GC_ERR_SUCCESS", func)
#define LAL_LOG_CTX_ZERO(func) LAL_LOG_FATAL("ctx is zero", func)
#define LAL_LOG_NOT_INITIALIZED(func) LAL_LOG_FATAL("Lens are not initialized.", func)
