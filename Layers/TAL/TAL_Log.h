// Failure messages of the temperature layer's common handlers. No line
// numbers are fixed for them, so they print TAL_SOURCE_LINE.
#pragma once

#include "platform/kv_log.h"

// Fatal-level log macros that differ only in the failure they name; each takes the calling
// function's name as a C string and fills the line field with this constant, so the printed text
// keeps its Line: part.
inline constexpr int TAL_SOURCE_LINE = 0;

// The source path is part of the literal, so the text names TAL_Common.cpp wherever the macro is
// expanded; func must be printable with %s.
#define TAL_LOG_CTX_ZERO(func)                                                          \
  KV_LOG(KV_DL_FATAL,                                                                   \
         "kvFGenTL Fatal error: ctx is zero in:../Layers/TAL/TAL_Common.cpp %s/Line:%d\n", \
         func, TAL_SOURCE_LINE)

#define TAL_LOG_TEMPERATURE_ZERO(func)                                                 \
  KV_LOG(KV_DL_FATAL,                                                                  \
         "kvFGenTL Fatal error: temperature is zero in:../Layers/TAL/TAL_Common.cpp " \
         "%s/Line:%d\n",                                                               \
         func, TAL_SOURCE_LINE)

#define TAL_LOG_EXPECTED(func)                                                           \
  KV_LOG(KV_DL_FATAL,                                                                    \
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/TAL/TAL_Common.cpp " \
         "%s/Line:%d\n",                                                                 \
         func, TAL_SOURCE_LINE)
