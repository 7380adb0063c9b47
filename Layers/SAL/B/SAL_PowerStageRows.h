// Power-stage tables kept as one list of rows, each naming the table it
// belongs to (an enum of the sensor file's own): the rows of one table, in
// their order in the list, as a fixed-size array built at compile time.
#pragma once

#include <array>
#include <cstddef>

#include "Layers/SAL/B/SAL_Common_Handlers.h"

template <typename Table>
struct SAL_PowerStageRow {
  Table table;
  PowerStageStep step;
};

template <typename Table, size_t N>
[[nodiscard]] constexpr size_t SAL_PowerStageRowCount(const SAL_PowerStageRow<Table> (&rows)[N], Table table) {
  size_t n = 0;
  for (const SAL_PowerStageRow<Table>& row : rows) n += row.table == table ? 1 : 0;
  return n;
}

// The steps of table T in Rows.
template <const auto& Rows, auto T>
constexpr std::array<PowerStageStep, SAL_PowerStageRowCount(Rows, T)> SAL_PowerStageRowsOf() {
  std::array<PowerStageStep, SAL_PowerStageRowCount(Rows, T)> steps{};
  size_t at = 0;
  for (const auto& row : Rows) {
    if (row.table == T) steps[at++] = row.step;
  }
  return steps;
}
