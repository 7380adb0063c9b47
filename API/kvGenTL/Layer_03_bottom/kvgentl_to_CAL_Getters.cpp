// Calls of the read registers: one function per register of the map, in
// address order. Command reads call nothing.
#include "API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL_calls.h"

// The forms other than COMMAND share one generator; the form token travels on and picks the branch
// of fgtl::Read at compile time.
#define FGTL_READ_CALL_NUMBER(form, type, layer, member) FGTL_READ_CALL_ANY(form, type, layer, member)
#define FGTL_READ_CALL_TEXT(form, type, layer, member) FGTL_READ_CALL_ANY(form, type, layer, member)
#define FGTL_READ_CALL_LENS_BYTES(form, type, layer, member) \
  FGTL_READ_CALL_ANY(form, type, layer, member)
#define FGTL_READ_CALL_FILE(form, type, layer, member) FGTL_READ_CALL_ANY(form, type, layer, member)
#define FGTL_READ_CALL_DAL(form, type, layer, member) FGTL_READ_CALL_ANY(form, type, layer, member)
// Leaves invoke null, so a caller must test it before calling.
#define FGTL_READ_CALL_COMMAND(form, type, layer, member) nullptr
// The lambda captures nothing, so the unary plus can turn it into the plain function pointer that
// FGTL_ReadCall holds.
#define FGTL_READ_CALL_ANY(form, type, layer, member)                                     \
  +[](CAL_Context* c, void* b, size_t* s, bool* m) -> int32_t {                           \
    return ::fgtl::Read<FGTL_FORM_##form, FGTL_TYPE_##type>(FGTL_CTX_##layer(c),           \
                                                            FGTL_FN_##layer(c, member), b, \
                                                            s, m);                         \
  }

#define FGTL_READ_CALL(address, feature, name, reg, form, type, layer, member) \
  {FGTL_READ_CALL_##form(form, type, layer, member)},

// A row holds no address, so its position alone ties it to its register. Surplus rows fail to
// compile; too few would leave null entries that look like command reads.
const FGTL_ReadCall FGTL_ReadCalls[FGTL_READ_REGISTER_COUNT] = {
    FGTL_MAP_READ_REGISTERS(FGTL_READ_CALL)};
