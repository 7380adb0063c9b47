// What the two halves of the generic USB back end share and nobody else
// uses.
#pragma once

#include "Layers/DAL/DAL_USB.h"
#include "platform/kv_log.h"

// The fixed failure form of the back end, with the line number it quotes.
#define USB_FATAL(words, line)                     \
  KV_LOG(KV_DL_FATAL,                              \
         "kvFGenTL Fatal error: " words            \
         " in:../Layers/DAL/DAL_USB %s/Line:%d\n", \
         __func__, line)

// The USB_DeviceHandle of the context, or null.
USB_DeviceHandle* USB_Device(const DAL_Context* ctx);
