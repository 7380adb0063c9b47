// Calls of the write registers: one function per register of the map (and
// the same-value test of the registers that have it), in address order.
#include "API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL_calls.h"

// Takes the same arguments as FGTL_SAME_SAME, because FGTL_WRITE_CALL pastes either name from the
// map's same column.
#define FGTL_SAME_NOSAME(layer, type, getter) nullptr
// The comparison uses the map's value type, not the getter's own. For F32 it is a float ==, so a
// NaN answers 0 and 0.0 matches -0.0.
#define FGTL_SAME_SAME(layer, type, getter)                                            \
  +[](CAL_Context* c, const void* b) -> int {                                          \
    return ::fgtl::SameValue<FGTL_TYPE_##type>(FGTL_CTX_##layer(c), FGTL_FN_##layer(c, getter), \
                                               b);                                     \
  }

// Fills both members of one FGTL_WriteCall: the form selects the branch inside fgtl::Write, and
// same selects the test or null. The acq column is not used here.
#define FGTL_WRITE_CALL(address, feature, name, reg, form, type, layer, member, acq, same,  \
                        getter)                                                           \
  {+[](CAL_Context* c, const void* b, size_t* s, bool* m) -> int32_t {                    \
     return ::fgtl::Write<FGTL_FORM_##form, FGTL_TYPE_##type>(FGTL_CTX_##layer(c),          \
                                                              FGTL_FN_##layer(c, member), b, \
                                                              s, m);                       \
   },                                                                                     \
   FGTL_SAME_##same(layer, type, getter)},

const FGTL_WriteCall FGTL_WriteCalls[FGTL_WRITE_REGISTER_COUNT] = {
    FGTL_MAP_WRITE_REGISTERS(FGTL_WRITE_CALL)};
