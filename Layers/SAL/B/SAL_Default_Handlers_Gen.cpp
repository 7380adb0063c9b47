// The generated default handlers: one function per slot of the feature
// table, expanded from the lists in sal_features.gen.h, one rule per
// operation kind. Every message carries the slot's own member name.
#include <cmath>
#include <cstring>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_DefinitionRules.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "platform/kv_log.h"

// Expands feature lists into default handlers that answer from the camera definition in the
// context, then installs them in its handler table. Each list entry names a member, a feature and
// a rule, and the rule selects the macro that writes the function body. Getters copy a component
// out of the definition, settable checks compare a value against it, and setters, commands and
// internal operations refuse, apart from enumerations with a single option. The context is the
// shared state: handlers read its definition at call time, and the two fill functions write its
// table. The same lists are counted at compile time against the table size, so handlers and slots
// change together.
#define SAL_DEFH_SOURCE "../Layers/SAL/B/SAL_Default_Handlers.gen"

namespace {

// A null context or output ends the call with -1009 and a fatal log
// instead of a crash; the bridge always passes both.
[[nodiscard]] bool SAL_DefH_Reachable(const SAL_Context* ctx, const void* out, const char* name) {
  // The context is tested before the output, so a call with both null reports only the context.
  if (ctx == nullptr) {
    // The source name is a macro holding a string literal because it is joined to its neighbours
    // at compile time; a pointer constant would not compile here. The logged line comes from a
    // named constant and not from __LINE__, so moving this code leaves the message unchanged.
    KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: ctx is NULL in:" SAL_DEFH_SOURCE " %s/Line:%d\n",
           name, SAL_DEFH_LINE_CTX_NULL);
    return false;
  }
  // The output is only compared with null and never dereferenced, which is why one untyped
  // parameter serves all getter types. A text getter called with length 0 passes "" in place of
  // its buffer, so a null buffer is accepted when nothing is to be written.
  if (out == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: value is NULL in:" SAL_DEFH_SOURCE " %s/Line:%d\n", name,
           SAL_DEFH_LINE_OUTPUT_NULL);
    return false;
  }
  return true;
}

// Variant for handlers without an output pointer. It reuses the check above with a dummy output,
// so only a null context can make it fail.
[[nodiscard]] bool SAL_DefH_HasContext(const SAL_Context* ctx, const char* name) {
  // Only the address matters: it is never null, and the value behind it is never read.
  static const char kAny = 0;
  return SAL_DefH_Reachable(ctx, &kAny, name);
}

// Bounded copy of a definition text: at most length bytes, the rest of the
// caller's buffer filled with zero characters.
void SAL_DefH_CopyText(const SAL_TextFeature& feature, char* buffer, size_t length) {
  const size_t text_length = strnlen(feature.text, sizeof(feature.text));
  const size_t copied = text_length < length ? text_length : length;
  std::memcpy(buffer, feature.text, copied);
  std::memset(buffer + copied, 0, length - copied);
}

}  // namespace

// Leaves the enclosing handler through the return inside the macro, so it fits only in functions
// returning an int32_t code. The do/while(0) wrapper makes it a single statement, which lets it
// follow an unbraced if. Getters use it before writing, so the caller's output keeps its old value
// when the feature is absent.
#define SAL_DEFH_NOT_AVAILABLE(member)                                          \
  do {                                                                          \
    KV_LOG(KV_DL_TRACE,                                                         \
           "SAL_DefH_" #member " - error: feature not available on this camera\n"); \
    return GC_ERR_NOT_AVAILABLE;                                                \
  } while (0)

// ---------------------------------------------------------------------------
// Getters: the definition's component of an available feature.

#define SAL_DEFH_DEFINE_GET_TEXT(member, feature, component, params)               \
  int32_t SAL_DefH_##member(SAL_Context* ctx, char* buffer, size_t length) {       \
    if (!SAL_DefH_Reachable(ctx, length == 0 ? "" : buffer, "SAL_DefH_" #member)) { \
      return GC_ERR_INVALID_PARAMETER;                                             \
    }                                                                              \
    const SAL_TextFeature& f = ctx->definition.feature;                            \
    if (f.available == 0) SAL_DEFH_NOT_AVAILABLE(member);                          \
    SAL_DefH_CopyText(f, buffer, length);                                          \
    if (TraceLevel <= KV_DL_TRACE) {                                               \
      char shown[sizeof(f.text) + 1] = {};                                         \
      std::memcpy(shown, f.text, sizeof(f.text));                                  \
      kvAPI_Log("SAL:" #member " Value:%s\n", shown);                              \
    }                                                                              \
    return GC_ERR_SUCCESS;                                                         \
  }

// Common body of the numeric getters. The expr argument is pasted in where f is the feature block,
// so callers write it in terms of f, for example f.inc. The output is written only after the
// pointer and availability checks pass. The format argument must be a string literal, and shown
// must cast the value to the type that this format expects.
#define SAL_DEFH_DEFINE_GET_NUMBER(member, feature, type, expr, format, shown)  \
  int32_t SAL_DefH_##member(SAL_Context* ctx, type* out) {                      \
    if (!SAL_DefH_Reachable(ctx, out, "SAL_DefH_" #member)) {                   \
      return GC_ERR_INVALID_PARAMETER;                                          \
    }                                                                           \
    const auto& f = ctx->definition.feature;                                    \
    if (f.available == 0) SAL_DEFH_NOT_AVAILABLE(member);                       \
    *out = static_cast<type>(expr);                                             \
    KV_LOG(KV_DL_TRACE, "SAL_DefH " #member " Value:" format " \n", shown(*out)); \
    return GC_ERR_SUCCESS;                                                      \
  }

// Matches %d for unsigned values, so anything from 0x80000000 upwards is logged as negative:
// 0x80000009 appears as -2147483639. The value handed to the caller is not affected.
#define SAL_DEFH_SHOW_INT(v) static_cast<int>(v)
// uint64_t is unsigned long on some platforms and unsigned long long on others; the cast makes
// %llu right on both.
#define SAL_DEFH_SHOW_U64(v) static_cast<unsigned long long>(v)
// A float passed to a variadic function becomes a double anyway; the cast only makes this
// explicit.
#define SAL_DEFH_SHOW_FLOAT(v) static_cast<double>(v)

// The params argument goes unused here, but each rule macro takes the same four arguments so that
// one dispatcher can call them all.
#define SAL_DEFH_DEFINE_GET_U32(member, feature, component, params) \
  SAL_DEFH_DEFINE_GET_NUMBER(member, feature, uint32_t, f.component, "%d", SAL_DEFH_SHOW_INT)
// Enumeration getters share the uint32_t body. An alias without parameters is enough: once the
// dispatcher has pasted this name together, the preprocessor replaces it and applies the arguments
// that follow.
#define SAL_DEFH_DEFINE_GET_ENUM SAL_DEFH_DEFINE_GET_U32
#define SAL_DEFH_DEFINE_GET_U64(member, feature, component, params) \
  SAL_DEFH_DEFINE_GET_NUMBER(member, feature, uint64_t, f.component, "%llu", SAL_DEFH_SHOW_U64)
#define SAL_DEFH_DEFINE_GET_F32(member, feature, component, params) \
  SAL_DEFH_DEFINE_GET_NUMBER(member, feature, float, f.component, "%f", SAL_DEFH_SHOW_FLOAT)
// Increment getters of features that carry no increment of their own on
// every model: the definition's increment, or 1 when it holds none.
#define SAL_DEFH_DEFINE_GET_INC_OR_ONE_U32(member, feature, component, params)       \
  SAL_DEFH_DEFINE_GET_NUMBER(member, feature, uint32_t, f.inc != 0 ? f.inc : 1u, "%d", \
                             SAL_DEFH_SHOW_INT)
// Reads f.inc whatever component the list names, so the feature block must have an inc field. An
// inc of 0 yields 1, and an inc of 8 yields 8.
#define SAL_DEFH_DEFINE_GET_INC_OR_ONE_U64(member, feature, component, params) \
  SAL_DEFH_DEFINE_GET_NUMBER(member, feature, uint64_t, f.inc != 0 ? f.inc : 1u, "%llu", \
                             SAL_DEFH_SHOW_U64)

// ---------------------------------------------------------------------------
// Setters: not implemented; only a handler that knows the camera sets.

#define SAL_DEFH_DEFINE_SET_U32(member, feature, component, params)                    \
  int32_t SAL_DefH_##member(SAL_Context*, uint32_t value) {                            \
    KV_LOG(KV_DL_FATAL, "SAL_DefH " #member " Value:%d - Error: Not implemented\n",    \
           static_cast<int>(value));                                                   \
    return GC_ERR_NOT_IMPLEMENTED;                                                     \
  }

// The context is unnamed and unread, so a null context also gets the not-implemented code and not
// the invalid-parameter one.
#define SAL_DEFH_DEFINE_SET_F32(member, feature, component, params)                    \
  int32_t SAL_DefH_##member(SAL_Context*, float value) {                               \
    KV_LOG(KV_DL_FATAL, "SAL_DefH " #member " Value:%f - Error: Not implemented\n",    \
           static_cast<double>(value));                                                \
    return GC_ERR_NOT_IMPLEMENTED;                                                     \
  }

// Ignores the text and its length, and differs from the numeric setters in both respects a caller
// can notice: it returns access denied and logs at trace level, not fatal.
#define SAL_DEFH_DEFINE_SET_TEXT(member, feature, component, params)          \
  int32_t SAL_DefH_##member(SAL_Context*, const char*, size_t) {              \
    KV_LOG(KV_DL_TRACE, "SAL:" #member " not supported for string values\n"); \
    return GC_ERR_ACCESS_DENIED;                                              \
  }

// An enumeration with a single option accepts that option through its own
// settable slot (so an override of the check is honoured) and stores
// nothing: the option already is the value.
#define SAL_DEFH_DEFINE_SET_ENUM(member, feature, component, params)                    \
  int32_t SAL_DefH_##member(SAL_Context* ctx, uint32_t value) {                         \
    if (!SAL_DefH_HasContext(ctx, "SAL_DefH_" #member)) return GC_ERR_INVALID_PARAMETER; \
    if (ctx->definition.feature.count == 1) {                                           \
      const SAL_IsSettableU32Fn check = ctx->handlers.Is##feature##_Settable;           \
      const int32_t result =                                                            \
          check != nullptr ? check(ctx, value) : GC_ERR_NOT_IMPLEMENTED;                \
      if (result != GC_ERR_SUCCESS) {                                                   \
        KV_LOG(KV_DL_FATAL,                                                             \
               "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:" SAL_DEFH_SOURCE      \
               " %s/Line:%d\n",                                                         \
               "SAL_DefH_" #member, SAL_DEFH_LINE_EXPECTED_SUCCESS);                    \
      }                                                                                 \
      return result;                                                                    \
    }                                                                                   \
    KV_LOG(KV_DL_FATAL, "SAL_DefH " #member " Value:%d - Error: Not implemented\n",     \
           static_cast<int>(value));                                                    \
    return GC_ERR_NOT_IMPLEMENTED;                                                      \
  }

// ---------------------------------------------------------------------------
// Settable checks against the definition.

#define SAL_DEFH_DEFINE_IS_RANGE_U32(member, feature, component, params)                \
  int32_t SAL_DefH_##member(SAL_Context* ctx, uint32_t value) {                         \
    if (!SAL_DefH_HasContext(ctx, "SAL_DefH_" #member)) return GC_ERR_INVALID_PARAMETER; \
    const SAL_FeatureRangeU32& f = ctx->definition.feature;                             \
    const SAL_CheckResult result = SAL_CheckRangeU32(f, value);                         \
    if (result == SAL_CHECK_OUT_OF_RANGE) {                                             \
      KV_LOG(KV_DL_FATAL, "SAL_DefH_" #member " error: out of range %d (%d,%d)\n",      \
             static_cast<int>(value), static_cast<int>(f.min), static_cast<int>(f.max)); \
    } else if (result == SAL_CHECK_OUT_OF_INCREMENT) {                                  \
      KV_LOG(KV_DL_FATAL,                                                               \
             "SAL_DefH_" #member " error: out of increment val:%d (min:%d,inc:%d)\n",   \
             static_cast<int>(value), static_cast<int>(f.min), static_cast<int>(f.inc)); \
    }                                                                                   \
    return SAL_CheckResultCode(result);                                                 \
  }

// Float counterpart of the range check. Only an out-of-range result is logged, with the value and
// both limits; there is no increment message as in the integer version. Any other result reaches
// the caller solely through the code from SAL_CheckResultCode.
#define SAL_DEFH_DEFINE_IS_RANGE_F32(member, feature, component, params)                \
  int32_t SAL_DefH_##member(SAL_Context* ctx, float value) {                            \
    if (!SAL_DefH_HasContext(ctx, "SAL_DefH_" #member)) return GC_ERR_INVALID_PARAMETER; \
    const SAL_FeatureRangeF32& f = ctx->definition.feature;                             \
    const SAL_CheckResult result = SAL_CheckRangeF32(f, value);                         \
    if (result == SAL_CHECK_OUT_OF_RANGE) {                                             \
      KV_LOG(KV_DL_FATAL, "SAL_DefH_" #member " error: out of range %f (%f,%f)\n",      \
             static_cast<double>(value), static_cast<double>(f.min),                    \
             static_cast<double>(f.max));                                               \
    }                                                                                   \
    return SAL_CheckResultCode(result);                                                 \
  }

// An unavailable feature answers "not settable" here, whereas its getter answers "not available".
// The trace line is written before the check, so it also appears for values that are then refused.
// The single-option setter arrives here through the handler table, unless that slot has been
// overridden.
#define SAL_DEFH_DEFINE_IS_ENUM(member, feature, component, params)                     \
  int32_t SAL_DefH_##member(SAL_Context* ctx, uint32_t value) {                         \
    if (!SAL_DefH_HasContext(ctx, "SAL_DefH_" #member)) return GC_ERR_INVALID_PARAMETER; \
    const SAL_FeatureEnum& f = ctx->definition.feature;                                 \
    if (f.available == 0) return KVGC_ERR_PARAM_NOT_SETTABLE;                           \
    KV_LOG(KV_DL_TRACE, "SAL_DefH_" #member " enum value: %d\n", static_cast<int>(value)); \
    return SAL_CheckResultCode(SAL_CheckEnum(f, value));                                \
  }

// The value is unnamed because the answer depends on the feature's definition alone: every value
// gets the same result.
#define SAL_DEFH_DEFINE_IS_VALUE(member, feature, component, params)                    \
  int32_t SAL_DefH_##member(SAL_Context* ctx, uint32_t) {                               \
    if (!SAL_DefH_HasContext(ctx, "SAL_DefH_" #member)) return GC_ERR_INVALID_PARAMETER; \
    return SAL_CheckResultCode(SAL_CheckValueOnly(ctx->definition.feature));            \
  }

// ---------------------------------------------------------------------------
// Capabilities, commands and internal operations.

#define SAL_DEFH_DEFINE_CAPAB(member, feature, component, params)                \
  int32_t SAL_DefH_##member(SAL_Context* ctx, uint32_t* capability) {            \
    if (!SAL_DefH_Reachable(ctx, capability, "SAL_DefH_" #member)) {             \
      return GC_ERR_INVALID_PARAMETER;                                           \
    }                                                                            \
    *capability = 0;                                                             \
    return GC_ERR_SUCCESS;                                                       \
  }

// Does not read the context, so the result is the same for a null one.
#define SAL_DEFH_DEFINE_COMMAND(member, feature, component, params)                 \
  int32_t SAL_DefH_##member(SAL_Context*) {                                         \
    KV_LOG(KV_DL_ERROR, "Error: SAL_DefH Command " #member " is not implemented\n"); \
    return GC_ERR_NOT_IMPLEMENTED;                                                  \
  }

// The message comes before the context check, so a null context logs twice and returns invalid
// parameter. No comma is written after ctx: the expansion of SAL_DEFH_EXTRA_PARAMS has to bring
// its own when an operation takes further parameters.
#define SAL_DEFH_DEFINE_INTERNAL(member, feature, component, params)                 \
  int32_t SAL_DefH_##member(SAL_Context* ctx SAL_DEFH_EXTRA_PARAMS params) {         \
    KV_LOG(KV_DL_ERROR, "SAL_DefH_" #member " unimplemented\n");                     \
    if (!SAL_DefH_HasContext(ctx, "SAL_DefH_" #member)) return GC_ERR_INVALID_PARAMETER; \
    return GC_ERR_NOT_IMPLEMENTED;                                                   \
  }

// Picks the body by pasting the rule onto a prefix: rule GET_U32 becomes SAL_DEFH_DEFINE_GET_U32.
// A new operation kind therefore needs a macro with exactly that prefix and these four arguments.
#define SAL_DEFH_DEFINE(member, feature, rule, component, params) \
  SAL_DEFH_DEFINE_##rule(member, feature, component, params)

// The functions come into being here, inside no namespace, so every rule macro must be defined
// above this point.
SAL_DEFAULT_HANDLERS_PUBLIC(SAL_DEFH_DEFINE)
SAL_DEFAULT_HANDLERS_INTERNAL(SAL_DEFH_DEFINE)

// ---------------------------------------------------------------------------
// The two generated fills.

#define SAL_DEFH_STORE(member, feature, rule, component, params) \
  ctx->handlers.member = SAL_DefH_##member;
#define SAL_DEFH_MAKE_AVAILABLE(feature) ctx->definition.feature.available = 1;

void SAL_DefH_Fill_Handlers(SAL_Context* ctx) {
  // The function returns void, so the log is the only sign that a null context left the table
  // unfilled.
  if (!SAL_DefH_HasContext(ctx, "SAL_DefH_Fill_Handlers")) return;
  // Each listed slot is overwritten unconditionally. Camera-specific overrides of these slots must
  // be stored after this call, or they are replaced by the defaults.
  SAL_DEFAULT_HANDLERS_PUBLIC(SAL_DEFH_STORE)
}

// Stores the internal list only; the slots with hand-written defaults are not set here. It also
// changes the definition, unlike the public fill.
void SAL_DefH_Fill_Internal_Handlers(SAL_Context* ctx) {
  if (!SAL_DefH_HasContext(ctx, "SAL_DefH_Fill_Internal_Handlers")) return;
  // After the slots, the listed feature blocks are marked available, which lets their getters and
  // enumeration checks pass the availability test. Assigning a whole new definition to the context
  // afterwards would overwrite these flags.
  SAL_DEFAULT_HANDLERS_INTERNAL(SAL_DEFH_STORE)
  SAL_DEFAULT_AVAILABLE_BLOCKS(SAL_DEFH_MAKE_AVAILABLE)
}

// The lists cover every slot: the public list the slots below 621, the
// internal list and the hand-written defaults the rest.
#define SAL_DEFH_COUNT_ONE(...) +1
// Each entry expands to +1 behind the leading 0, so a list of three entries becomes 0 +1 +1 +1,
// and the addition binds before the comparison. This proves the number of entries, not which
// members they name.
static_assert(0 SAL_DEFAULT_HANDLERS_PUBLIC(SAL_DEFH_COUNT_ONE) == SAL_TABLE_PUBLIC_SLOT_END);
// The two lists stand side by side and form one sum, which must equal the slots left after the
// public ones. Adding a slot to the table without a default for it stops the build here.
static_assert(0 SAL_DEFAULT_HANDLERS_INTERNAL(SAL_DEFH_COUNT_ONE)
                  SAL_HANDWRITTEN_DEFAULT_SLOTS(SAL_DEFH_COUNT_ONE) ==
              SAL_TABLE_SLOT_COUNT - SAL_TABLE_PUBLIC_SLOT_END);
// Adding or removing an always-available block means changing this number too.
static_assert(0 SAL_DEFAULT_AVAILABLE_BLOCKS(SAL_DEFH_COUNT_ONE) == 27);
// Together with the sum above, this also fixes the length of the internal list: an entry cannot
// move between the two lists unnoticed, even though their total would stay the same.
static_assert(0 SAL_HANDWRITTEN_DEFAULT_SLOTS(SAL_DEFH_COUNT_ONE) == 5);
