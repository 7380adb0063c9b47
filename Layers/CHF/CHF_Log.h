// Failure messages of the cross-layer feature layer. They quote the source
// file that the handler belongs to and a line number; no line numbers are
// fixed for these messages, so they print CHF_SOURCE_LINE.
#pragma once

#include "platform/kv_log.h"

inline constexpr int CHF_SOURCE_LINE = 0;

// "kvFGenTL Fatal error: <what> is zero in:../Layers/CHF/<file> <func>/Line:0"
#define CHF_LOG_IS_ZERO(file, what, func)                                              \
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: " what " is zero in:../Layers/CHF/" file \
                      " %s/Line:%d\n",                                                 \
         func, CHF_SOURCE_LINE)

// A failed call into another layer.
#define CHF_LOG_EXPECTED(file, func)                                              \
  KV_LOG(KV_DL_FATAL,                                                             \
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/CHF/" file \
         " %s/Line:%d\n",                                                         \
         func, CHF_SOURCE_LINE)

#define CHF_FILE_SENSOR_COMMON "CHF_sensor_common"
#define CHF_FILE_COMMON "CHF_common"
#define CHF_FILE_UNITS_ACCESS "CHF_units_access"
