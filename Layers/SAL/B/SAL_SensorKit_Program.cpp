// The walker of the sensor register programs.
#include "Layers/SAL/B/SAL_SensorKit_Program.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"

const SAL_KitProgramKey* SAL_Kit_FindProgramKey(const SAL_KitProgram* program, uint32_t key) {
  if (program == nullptr) return nullptr;
  for (uint32_t i = 0; i < program->key_count; ++i) {
    if (program->keys[i].key == key) return &program->keys[i];
  }
  return nullptr;
}

namespace {

// The refusals that come before any write, the hold's included.
int32_t CheckWalk(SAL_Context* ctx, const SAL_KitProgram* program, uint32_t key, uint32_t column) {
  if (ctx == nullptr || program == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (ctx->handlers.SetSensorRegister == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  if (column >= program->column_count) return GC_ERR_INVALID_VALUE;
  if (SAL_Kit_FindProgramKey(program, key) == nullptr) return GC_ERR_INVALID_VALUE;
  return GC_ERR_SUCCESS;
}

int32_t WriteRows(SAL_Context* ctx, const SAL_KitProgram* program, uint32_t key, uint32_t column) {
  for (uint32_t row = 0; row < program->row_count; ++row) {
    if (program->rows[row].key != key) continue;
    const int32_t result = SAL_Kit_WriteSensorRegister(ctx, program->rows[row].address,
                                                       SAL_Kit_ProgramValue(program, row, column));
    if (result != GC_ERR_SUCCESS) return result;
  }
  return GC_ERR_SUCCESS;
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
  if (hold_address == SAL_KIT_NO_HOLD) return WriteRows(ctx, program, key, column);
  return SAL_Kit_WithHold(ctx, hold_address, [&] { return WriteRows(ctx, program, key, column); });
}
