// The supported-parameter table: which parameter names (and, for enumerated
// parameters, which values) each camera model supports. The table is product
// data, generated at build time from the model definitions
// (tools/gen_supported_params.py) or an installation's own rows; lookups go
// through an index built once per table, so a query costs the same whatever
// the table's size.
#pragma once

#include <cstddef>
#include <cstdint>

struct Kv3SupportedParamRow {
  uint32_t model_id;
  const char* name;
  uint32_t kind;   // kvTypeInteger 0 .. kvTypeInteger64 6
  int32_t value;   // for kind 3 (kvTypeEnum) one allowed value, else 0
};

struct Kv3SupportedParamTable {
  const Kv3SupportedParamRow* rows;
  size_t count;
};

// The built-in table.
const Kv3SupportedParamTable* kv3API_SupportedParamTable();
// Makes the lookups use another table (null restores the built-in one) and
// answers the previous. The rows and their names must stay valid while the
// table is in use. Building the index takes time linear in the rows.
const Kv3SupportedParamTable* kv3API_SetSupportedParamTable(
    const Kv3SupportedParamTable* table);

// Model ids served by the third-generation API.
[[nodiscard]] bool kv3API_IsLegacyModelId(uint32_t model_id);

extern "C" {

// 0 when the model supports the name (an enumerated name with that value),
// else 114 (KV_PARAM_NOT_SETTABLE).
[[nodiscard]] int32_t kv3API_IsParamSupported(uint32_t model_id, const char* name,
                                int32_t value);

}  // extern "C"
