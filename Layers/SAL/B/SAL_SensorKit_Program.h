// Sensor register programs of the sensor files and the one walker that
// writes them.
//
// A program is data: a project CSV turned into a .gen.h in the build tree
// by tools/gen_sensor_register_programs.py (Layers/SAL/
// sensor_register_programs.cmake gives the CMake function). Its rows
// {key, address} are in table order, with one 8-bit value per column in
// `values` (row by row); the key picks the part of the program a caller
// runs (a mode index, a block, 0 for a plain program), the column the
// variant (a bit depth or a mode).
//
// The same walker also writes the nine-word init rows of the CMV-type
// sensors (SAL_RegisterInitRow: depth key, mode key, address, one value
// per output-channel column), which the generator emits from an
// "init_rows" data file.
#pragma once

#include <cstdint>

struct SAL_Context;
struct SAL_RegisterInitRow;

struct SAL_KitProgramRow {
  uint32_t key;
  uint32_t address;
};

// One key of a program: the rows the program has for it and the rows the
// data gives (fewer only for a partial key).
struct SAL_KitProgramKey {
  uint32_t key;
  uint32_t declared_rows;
  uint32_t rows;
  uint8_t sorted;   // the key's addresses ascend
  uint8_t partial;  // the data gives only part of the key's rows
};

struct SAL_KitProgram {
  const char* name;
  const SAL_KitProgramRow* rows;
  uint32_t row_count;
  const uint8_t* values;  // row_count * column_count, row by row
  uint32_t column_count;
  const SAL_KitProgramKey* keys;
  uint32_t key_count;
  uint32_t declared_total;  // rows of all keys as the program has them
  // Programs of wider values ("value_bits 16" or "32" in the data): the
  // values are words (row by row) and `values` is null.
  uint32_t value_bits = 8;
  const uint32_t* words = nullptr;
};

// A key given only in part, for the listing of data a real installation
// must add.
struct SAL_KitPartialKey {
  const char* program;
  uint32_t key;
  uint32_t rows;
  uint32_t declared_rows;
};

// The programs of one generated header and its partial keys.
struct SAL_KitProgramList {
  const SAL_KitProgram* const* programs;
  uint32_t program_count;
  const SAL_KitPartialKey* partial;  // null when none
  uint32_t partial_count;
};

// No hold bracket around a walk.
inline constexpr uint32_t SAL_KIT_NO_HOLD = 0xFFFFFFFFu;

// The key's record in the program; null when the program has no such key.
const SAL_KitProgramKey* SAL_Kit_FindProgramKey(const SAL_KitProgram* program, uint32_t key);

// The value of a row in a column (no checks).
[[nodiscard]] inline uint8_t SAL_Kit_ProgramValue(const SAL_KitProgram* program, uint32_t row, uint32_t column) {
  return program->values[row * program->column_count + column];
}

// The value of a row in a column of a program of any value width (no
// checks).
[[nodiscard]] inline uint32_t SAL_Kit_ProgramWord(const SAL_KitProgram* program, uint32_t row, uint32_t column) {
  const uint32_t at = row * program->column_count + column;
  return program->words != nullptr ? program->words[at] : program->values[at];
}

// Writes every row of the key, in table order, with the column's value
// (of the program's width) through the context's SetSensorRegister slot.
// The first failing write ends the walk and its code is returned; writes
// already made stay.
// Before any write: null context or program -1009, an empty slot -1003, a
// key the program does not have or a column beyond its columns -1019. A
// key without rows writes nothing and succeeds.
[[nodiscard]] int32_t SAL_Kit_RunProgram(SAL_Context* ctx, const SAL_KitProgram* program, uint32_t key,
                           uint32_t column);

// The same walk inside the register-hold bracket of the sensor's hold
// register (SAL_Kit_WithHold of SAL_SensorKit_Registers.h): hold := 1, the
// rows, hold := 0 (left open while keep_register_hold is set). A failing
// row still closes the hold and its code is returned. SAL_KIT_NO_HOLD as
// hold_address walks without the bracket.
[[nodiscard]] int32_t SAL_Kit_RunProgramHeld(SAL_Context* ctx, const SAL_KitProgram* program, uint32_t key,
                               uint32_t column, uint32_t hold_address);

// ---- init rows ----

// The key of an init row that applies to every bit depth or every mode.
inline constexpr uint32_t SAL_KIT_ANY_KEY = 1001;
// Value columns of an init row.
inline constexpr uint32_t SAL_KIT_INIT_ROW_COLUMNS = 6;

// Rows of an init table of table_bytes bytes (whole rows only).
[[nodiscard]] uint32_t SAL_Kit_InitRowCount(uint32_t table_bytes);

// Writes, in table order, every row whose depth key is depth_key or
// SAL_KIT_ANY_KEY and whose mode key is mode_key or SAL_KIT_ANY_KEY, with
// the row's value of the column, through the context's SetSensorRegister
// slot. The first failing write ends the walk and its code is returned;
// writes already made stay. Before any write: null context, or null rows
// with a count, -1009; an empty slot -1003; a column beyond the six -1019.
// No rows write nothing and succeed.
[[nodiscard]] int32_t SAL_Kit_RunInitRows(SAL_Context* ctx, const SAL_RegisterInitRow* rows, uint32_t row_count,
                            uint32_t depth_key, uint32_t mode_key, uint32_t column);
