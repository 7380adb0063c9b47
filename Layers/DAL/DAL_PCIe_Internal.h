// What the two halves of the PCIe back end share and nobody else uses.
#pragma once

#include "Layers/DAL/DAL_Context.h"
#include "platform/kv_log.h"

// The fixed failure form of the back end, with the line number it quotes.
#define PCIE_FATAL(words, line)                                  \
  KV_LOG(KV_DL_FATAL,                                            \
         "kvFGenTL Fatal error: " words                          \
         " in:../Layers/DAL/DAL_PCIe %s/Line:%d\n",              \
         __func__, line)

// The driver descriptor kept in os_driver_handle.
[[nodiscard]] int PCIe_DriverFd(const DAL_Context* ctx);
// Reads one 4-byte notification word from the non-blocking descriptor,
// repeating while a signal interrupts the read; a missing word is ignored.
void PCIe_ConsumeNotification(const DAL_Context* ctx);
