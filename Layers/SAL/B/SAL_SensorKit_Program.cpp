// The walker of the sensor register programs.
#include "Layers/SAL/B/SAL_SensorKit_Program.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"

// The search is linear and the first record with the key wins. The pointer points into the
// program's own key table, so it lives as long as that table.
const SAL_KitProgramKey* SAL_Kit_FindProgramKey(const SAL_KitProgram* program, uint32_t key) {
  if (program == nullptr) return nullptr;
  for (uint32_t i = 0; i < program->key_count; ++i) {
    if (program->keys[i].key == key) return &program->keys[i];
  }
  return nullptr;
}

namespace {

// The refusals that come before any write, the hold's included.
[[nodiscard]] int32_t CheckWalk(SAL_Context* ctx, const SAL_KitProgram* program, uint32_t key, uint32_t column) {
  if (ctx == nullptr || program == nullptr) return GC_ERR_INVALID_PARAMETER;
  // SAL_Kit_WriteSensorRegister tests the slot too, but a key without rows never gets that far;
  // testing here reports the empty slot for it as well.
  if (ctx->handlers.SetSensorRegister == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // SAL_Kit_ProgramWord indexes without a check, so this bound protects it: with 3 columns, row 0
  // and column 3 would give index 3, which is the value of row 1 in column 0.
  if (column >= program->column_count) return GC_ERR_INVALID_VALUE;
  if (SAL_Kit_FindProgramKey(program, key) == nullptr) return GC_ERR_INVALID_VALUE;
  return GC_ERR_SUCCESS;
}

// The walk of both row forms: pick(row, &address, &value) tells whether a
// row applies and what it writes; the rows go out in table order through
// the SetSensorRegister slot and the first failure ends the walk.
template <typename Pick>
[[nodiscard]] int32_t WalkRows(SAL_Context* ctx, uint32_t row_count, Pick&& pick) {
  for (uint32_t row = 0; row < row_count; ++row) {
    uint32_t address = 0;
    uint32_t value = 0;
    // pick has to fill both outputs before it answers true; a row it declines costs no write and
    // does not end the walk.
    if (!pick(row, &address, &value)) continue;
    const int32_t result = SAL_Kit_WriteSensorRegister(ctx, address, value);
    if (result != GC_ERR_SUCCESS) return result;
  }
  return GC_ERR_SUCCESS;
}

[[nodiscard]] int32_t WriteRows(SAL_Context* ctx, const SAL_KitProgram* program, uint32_t key, uint32_t column) {
  return WalkRows(ctx, program->row_count, [&](uint32_t row, uint32_t* address, uint32_t* value) {
    // The whole row table is scanned, so the rows of one key need not stand next to each other.
    if (program->rows[row].key != key) return false;
    *address = program->rows[row].address;
    *value = SAL_Kit_ProgramWord(program, row, column);
    return true;
  });
}

[[nodiscard]] bool KeyMatches(uint32_t row_key, uint32_t key) {
  return row_key == SAL_KIT_ANY_KEY || row_key == key;
}

}  // namespace

int32_t SAL_Kit_RunProgram(SAL_Context* ctx, const SAL_KitProgram* program, uint32_t key,
                           uint32_t column) {
  const int32_t refused = CheckWalk(ctx, program, key, column);
  if (refused != GC_ERR_SUCCESS) return refused;
  return WriteRows(ctx, program, key, column);
}

int32_t SAL_Kit_RunProgramHeld(SAL_Context* ctx, const SAL_KitProgram* program, uint32_t key,
                               uint32_t column, uint32_t hold_address) {
  const int32_t refused = CheckWalk(ctx, program, key, column);
  if (refused != GC_ERR_SUCCESS) return refused;
  // The marker is tested after CheckWalk, so a run without the bracket refuses the same arguments
  // as one with it.
  if (hold_address == SAL_KIT_NO_HOLD) return WriteRows(ctx, program, key, column);
  return SAL_Kit_WithHold(ctx, hold_address, [&] { return WriteRows(ctx, program, key, column); });
}

uint32_t SAL_Kit_InitRowCount(uint32_t table_bytes) {
  // The division drops a trailing part of a row: one byte less than two rows counts as one row.
  return table_bytes / static_cast<uint32_t>(sizeof(SAL_RegisterInitRow));
}

int32_t SAL_Kit_RunInitRows(SAL_Context* ctx, const SAL_RegisterInitRow* rows, uint32_t row_count,
                            uint32_t depth_key, uint32_t mode_key, uint32_t column) {
  // Null rows with a count of 0 pass, because the walk then never calls the lambda that reads
  // them.
  if (ctx == nullptr || (rows == nullptr && row_count != 0)) return GC_ERR_INVALID_PARAMETER;
  if (ctx->handlers.SetSensorRegister == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  if (column >= SAL_KIT_INIT_ROW_COLUMNS) return GC_ERR_INVALID_VALUE;
  return WalkRows(ctx, row_count, [&](uint32_t row, uint32_t* address, uint32_t* value) {
    const SAL_RegisterInitRow& r = rows[row];
    // Both keys must match. The wildcard works from the row's side only: a row with depth 1001 and
    // mode 3 goes out for mode_key 3 at any depth, while passing 1001 as depth_key picks just the
    // rows that carry 1001 themselves.
    if (!KeyMatches(r.bit_depth_class, depth_key) || !KeyMatches(r.mode_number, mode_key)) {
      return false;
    }
    *address = r.address;
    *value = r.values[column];
    return true;
  });
}
