// Failure messages of the USB temperature sets: each names its handler
// set's own source file. No line numbers are fixed for them.
#pragma once

#include "Include/kvFGenTL/GenTL_codes.h"
#include "platform/kv_log.h"

inline constexpr int TAL_USB_SOURCE_LINE = 0;

#define TAL_USB_FATAL(file, words, func)                                                \
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: " words " in:../Layers/TAL/" file ".cpp " \
                      "%s/Line:%d\n",                                                   \
         func, TAL_USB_SOURCE_LINE)

// A failed call logged as expected-success (with the set's file name), passed on.
#define TAL_USB_EXPECT(file, r, func) TAL_USB_Expect(file, r, func)

[[nodiscard]] inline GC_ERROR TAL_USB_Expect(const char* file, GC_ERROR r, const char* func) {
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/TAL/%s.cpp "
                        "%s/Line:%d\n",
           file, func, TAL_USB_SOURCE_LINE);
  }
  return r;
}
