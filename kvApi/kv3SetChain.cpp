// The set chain's rows, made at build time from kvApi/kv3SetChain.csv (see
// kv3SetChain.h and tools/gen_kv3_set_chain.py).
#include "kvApi/kv3SetChain.h"

#include <cstring>

#include "kvApi/kv3State.h"

// The handlers and guards the rows name.
#define KV3_SET_HANDLER(fn) int32_t fn(Kv3SetCall& call);
// The generated file is included twice: this pass drops the rows and declares the handlers, the
// second drops the declarations and builds the table.
#define KV3_SET_ROW(...)
#include "kv3SetChain.gen.h"
#undef KV3_SET_ROW
#undef KV3_SET_HANDLER

namespace {

#define KV3_SET_HANDLER(fn)
#define KV3_SET_STATE(field) static_cast<uint32_t>(offsetof(kv3API_State, field))
// Rows without a field also get offset 0, so state_offset means something only when the effect is
// kState.
#define KV3_SET_NO_STATE 0u
// The arguments pair each flag with its bound, but Kv3SetRow wants the flags first, so the order
// here must follow the struct.
#define KV3_SET_ROW(part, name, reader, families, refusal, before_read, has_min, min, has_max, \
                    max, is_unsigned, effect, state, handler, guard)                          \
  {part,    name,    reader, families, refusal, before_read, has_min, has_max, is_unsigned,   \
   min,     max,     effect, state,    handler, guard},

const Kv3SetRow kChain[] = {
#include "kv3SetChain.gen.h"
};

#undef KV3_SET_ROW
#undef KV3_SET_NO_STATE
#undef KV3_SET_STATE
#undef KV3_SET_HANDLER

constexpr size_t kChainLength = sizeof(kChain) / sizeof(kChain[0]);

}  // namespace

const Kv3SetRow* kv3API_SetChain(size_t* count) {
  if (count != nullptr) *count = kChainLength;
  return kChain;
}

const Kv3SetRow* kv3API_FindSetRow(const char* name) {
  if (name == nullptr) return nullptr;
  // The first match wins, so order matters if a name appears twice.
  for (const Kv3SetRow& row : kChain) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}
