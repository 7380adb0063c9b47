// The camera side of the third-generation set: one chain of parameter names
// in a fixed order, kept as project data (kvApi/kv3SetChain.csv, turned into
// kv3SetChain.gen.h at build time by tools/gen_kv3_set_chain.py).
//
// Each row says how its value is read, which camera families accept the
// name and whether that test comes before or after the read, the value's
// fixed range, and what a set does: answer "read only" (109) without
// reading, store the value in a field of the state block, or run a named
// handler. kvSetParam_internal runs the prologue, finds the first row whose
// name matches and applies it.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZTDEVICEHANDLE;
struct kv3API_State;

enum class Kv3Reader : uint8_t {
  kInt,    // kv3API_ReadIntParam
  kFloat,  // kv3API_ReadFloatParam
  kText,   // a text (type 2, else 103)
  kNone,   // no value read
  kRaw,    // the first 32-bit word as given, type 0 only (else 103)
};

enum class Kv3Effect : uint8_t {
  kReadOnly,  // 109 without reading the value
  kState,     // the value read is stored in a 32-bit field of the state
  kHandler,   // a handler does the rest
};

// One set request on its way through the chain.
struct Kv3SetCall {
  ZTDEVICEHANDLE* handle;
  kv3API_State* state;
  const char* name;       // without the modifier
  const char* modifier;   // ":value" when none was given
  const void* value;
  uint32_t size;
  uint32_t type;
  // What the row's reader read.
  int32_t number;
  float real;
  const char* text;       // terminated copy of a text value
  // True while the per-camera API mutex is held; a handler that releases
  // it early (before a mode change) clears it through ReleaseApiMutex.
  bool mutex_held;
};

typedef int32_t (*Kv3SetHandler)(Kv3SetCall& call) __attribute__((warn_unused_result));

struct Kv3SetRow {
  uint16_t part;              // the group of names the row belongs to
  const char* name;
  Kv3Reader reader;
  uint8_t families;           // bit n: family n accepts the name
  int16_t refusal;            // code for the other families
  bool refuse_before_read;    // the family test precedes the read
  bool has_min;
  bool has_max;
  bool is_unsigned;           // range compared as unsigned 32-bit
  int64_t min;
  int64_t max;
  Kv3Effect effect;
  uint32_t state_offset;      // kState: byte offset of the field
  Kv3SetHandler handler;      // kHandler
  // Run before the value is read, after the family test when that comes
  // first; a non-zero answer ends the set with that code. May be null.
  Kv3SetHandler guard;
};

// The chain in order, and its length.
const Kv3SetRow* kv3API_SetChain(size_t* count);
// The chain's row for a name (exact comparison), or null.
const Kv3SetRow* kv3API_FindSetRow(const char* name);

// Releases the API mutex of a call once (no-op when already released).
void kv3API_ReleaseApiMutex(Kv3SetCall& call);
