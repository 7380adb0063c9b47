// The per-line table of the MIPI IMX sensor files: `Entries` entries of the
// file's own 8-byte layout in spec_contexts.spec_context4, which the file's
// Initialize allocates.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// The table, or null when Initialize has not allocated it (or it is too
// small).
template <typename Entry, uint32_t Entries>
Entry* SAL_IMX_MIPI_LineTable(SAL_Context* ctx) {
  SAL_SpecContext& s = ctx->spec_contexts.spec_context4;
  if (s.ptr == nullptr || s.size < Entries * sizeof(Entry)) return nullptr;
  return static_cast<Entry*>(s.ptr);
}

// Entry `index`, or null past the last entry or without a table.
template <typename Entry, uint32_t Entries>
Entry* SAL_IMX_MIPI_LineEntryAt(SAL_Context* ctx, uint32_t index) {
  Entry* table = SAL_IMX_MIPI_LineTable<Entry, Entries>(ctx);
  return table != nullptr && index < Entries ? &table[index] : nullptr;
}
