// Internal to the feature bridges: how one register calls its handler.
//
// Each register of the map gets one small call function, generated from the
// register lists with the macros below: it finds the layer context and the
// handler member inside the CAL context and hands the caller's buffer to the
// member in the register's form. The value is converted to the member's own
// parameter type, so a layer may declare a 32-bit integer as signed or
// unsigned. A member that the layer's table does not declare at all is
// treated like an empty one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "API/kvGenTL/Layer_03_bottom/kvgentl_feature_map.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/FAL/fal_high_level_functions.h"

// Call of one write register: *missing is set (and -1003 answered) when the
// serving member is empty.
typedef int32_t (*FGTL_WriteInvokeFn)(CAL_Context* cal, const void* buffer, size_t* size,
                                      bool* missing) __attribute__((warn_unused_result));
// Same-value test of a value register: 1 when the buffer holds the current
// value, 0 when it differs, -1 when the getter is empty or fails (the setter
// then runs, so a failed read never hides a write).
typedef int (*FGTL_SameValueFn)(CAL_Context* cal, const void* buffer) __attribute__((warn_unused_result));
// Call of one read register.
typedef int32_t (*FGTL_ReadInvokeFn)(CAL_Context* cal, void* buffer, size_t* size, bool* missing) __attribute__((warn_unused_result));

struct FGTL_WriteCall {
  FGTL_WriteInvokeFn invoke;
  FGTL_SameValueFn same;  // null for registers without the same-value test
};

struct FGTL_ReadCall {
  FGTL_ReadInvokeFn invoke;  // null for command reads
};

// In register-table order (FGTL_WriteRegisters, FGTL_ReadRegisters).
extern const FGTL_WriteCall FGTL_WriteCalls[FGTL_WRITE_REGISTER_COUNT];
extern const FGTL_ReadCall FGTL_ReadCalls[FGTL_READ_REGISTER_COUNT];

namespace fgtl {

// Stands for a member that the layer's handler table does not declare.
struct Absent {};

template <class Fn>
struct FnArgs;

template <class R, class Ctx, class... Args>
struct FnArgs<R (*)(Ctx*, Args...)> {
  template <size_t I>
  using Arg = std::tuple_element_t<I, std::tuple<Args...>>;
};

template <FGTL_ValueType T>
struct ValueOf;
template <>
struct ValueOf<FGTL_TYPE_I32> {
  using type = int32_t;
};
template <>
struct ValueOf<FGTL_TYPE_F32> {
  using type = float;
};
template <>
struct ValueOf<FGTL_TYPE_I64> {
  using type = int64_t;
};

template <class T>
T Load(const void* buffer) {
  T value;
  std::memcpy(&value, buffer, sizeof value);
  return value;
}

// Calls a setter or settable check with the value as its parameter type. A
// member declared with an output pointer gets a copy of the value.
template <class Fn, class Ctx, class V>
[[nodiscard]] int32_t CallWithValue(Fn fn, Ctx* ctx, V value) {
  using A = typename FnArgs<Fn>::template Arg<0>;
  if constexpr (std::is_pointer_v<A>) {
    std::remove_cv_t<std::remove_pointer_t<A>> copy =
        static_cast<std::remove_cv_t<std::remove_pointer_t<A>>>(value);
    return static_cast<int32_t>(fn(ctx, &copy));
  } else {
    return static_cast<int32_t>(fn(ctx, static_cast<A>(value)));
  }
}

// Calls a getter that stores a value of type T into out. A member whose
// output has another size or kind writes into a local that is converted.
template <class T, class Fn, class Ctx>
[[nodiscard]] int32_t CallGetter(Fn fn, Ctx* ctx, void* out) {
  using A = typename FnArgs<Fn>::template Arg<0>;
  using P = std::remove_pointer_t<A>;
  if constexpr (sizeof(P) == sizeof(T) &&
                std::is_floating_point_v<P> == std::is_floating_point_v<T>) {
    return static_cast<int32_t>(fn(ctx, static_cast<A>(out)));
  } else {
    P local{};
    const int32_t result = static_cast<int32_t>(fn(ctx, &local));
    const T value = static_cast<T>(local);
    std::memcpy(out, &value, sizeof value);
    return result;
  }
}

template <FGTL_Form F, FGTL_ValueType T, class Ctx, class Fn>
[[nodiscard]] int32_t Write(Ctx* ctx, Fn fn, const void* buffer, size_t* size, bool* missing) {
  if constexpr (std::is_same_v<Fn, Absent*>) {
    *missing = true;
    return GC_ERR_NOT_IMPLEMENTED;
  } else {
    if (fn == nullptr) {
      *missing = true;
      return GC_ERR_NOT_IMPLEMENTED;
    }
    using Args = FnArgs<Fn>;
    if constexpr (F == FGTL_FORM_NUMBER) {
      return CallWithValue(fn, ctx, Load<typename ValueOf<T>::type>(buffer));
    } else if constexpr (F == FGTL_FORM_TEXT || F == FGTL_FORM_LENS_BYTES ||
                         F == FGTL_FORM_FILE) {
      return static_cast<int32_t>(fn(ctx, static_cast<typename Args::template Arg<0>>(buffer),
                                     static_cast<typename Args::template Arg<1>>(*size)));
    } else if constexpr (F == FGTL_FORM_COMMAND) {
      return static_cast<int32_t>(fn(ctx));
    } else if constexpr (F == FGTL_FORM_DAL) {
      return CallWithValue(fn, ctx, Load<int32_t>(buffer));
    } else {
      static_assert(F == FGTL_FORM_TRANSPARENT);
      return CallWithValue(fn, ctx, Load<uint32_t>(buffer));
    }
  }
}

template <FGTL_ValueType T, class Ctx, class Fn>
[[nodiscard]] int SameValue(Ctx* ctx, Fn getter, const void* buffer) {
  if constexpr (std::is_same_v<Fn, Absent*>) {
    return -1;
  } else {
    if (getter == nullptr) return -1;
    using V = typename ValueOf<T>::type;
    V current{};
    if (CallGetter<V>(getter, ctx, &current) != 0) return -1;
    return Load<V>(buffer) == current ? 1 : 0;
  }
}

template <FGTL_Form F, FGTL_ValueType T, class Ctx, class Fn>
[[nodiscard]] int32_t Read(Ctx* ctx, Fn fn, void* buffer, size_t* size, bool* missing) {
  if constexpr (std::is_same_v<Fn, Absent*>) {
    *missing = true;
    return GC_ERR_NOT_IMPLEMENTED;
  } else {
    if (fn == nullptr) {
      *missing = true;
      return GC_ERR_NOT_IMPLEMENTED;
    }
    using Args = FnArgs<Fn>;
    if constexpr (F == FGTL_FORM_NUMBER) {
      return CallGetter<typename ValueOf<T>::type>(fn, ctx, buffer);
    } else if constexpr (F == FGTL_FORM_TEXT) {
      return static_cast<int32_t>(fn(ctx, static_cast<typename Args::template Arg<0>>(buffer),
                                     static_cast<typename Args::template Arg<1>>(*size)));
    } else if constexpr (F == FGTL_FORM_LENS_BYTES) {
      return static_cast<int32_t>(fn(ctx, static_cast<typename Args::template Arg<0>>(buffer),
                                     size));
    } else if constexpr (F == FGTL_FORM_FILE) {
      uint32_t capacity = static_cast<uint32_t>(*size);
      uint32_t count = 0;
      const int32_t result = static_cast<int32_t>(
          fn(ctx, static_cast<typename Args::template Arg<0>>(buffer), &capacity, &count));
      *size = count;
      return result;
    } else {
      static_assert(F == FGTL_FORM_DAL);
      return CallGetter<int32_t>(fn, ctx, buffer);
    }
  }
}

}  // namespace fgtl

// The member of a handler table, or an Absent pointer when the table does
// not declare it.
#define FGTL_TOLERANT_MEMBER(handlers, member)                    \
  ([](auto& table_) {                                             \
    if constexpr (requires { table_.member; }) {                  \
      return table_.member;                                       \
    } else {                                                      \
      return static_cast<::fgtl::Absent*>(nullptr);               \
    }                                                             \
  }(handlers))

// Layer context and handler member of each serving layer. The sensor,
// device-access and CAL tables are complete, so their members are named
// directly; the feature layers' tables may lack a member the map names.
#define FGTL_CTX_SAL(c) (&(c)->SAL_ctx)
#define FGTL_FN_SAL(c, m) ((c)->SAL_ctx.handlers.m)
#define FGTL_CTX_DAL(c) (&(c)->DAL_ctx)
#define FGTL_FN_DAL(c, m) ((c)->DAL_ctx.handlers.m)
#define FGTL_CTX_CAL(c) (c)
#define FGTL_FN_CAL(c, m) ((c)->handlers.m)
#define FGTL_CTX_CHF(c) (&(c)->CHF_ctx)
#define FGTL_FN_CHF(c, m) FGTL_TOLERANT_MEMBER((c)->CHF_ctx.handlers, m)
#define FGTL_CTX_TAL(c) (&(c)->TAL_ctx)
#define FGTL_FN_TAL(c, m) FGTL_TOLERANT_MEMBER((c)->TAL_ctx.handlers, m)
#define FGTL_CTX_LAL(c) (&(c)->LAL_ctx)
#define FGTL_FN_LAL(c, m) FGTL_TOLERANT_MEMBER((c)->LAL_ctx.handlers, m)
#define FGTL_CTX_FAL(c) (&(c)->FAL_ctx)
#define FGTL_FN_FAL(c, m) FGTL_TOLERANT_MEMBER((c)->FAL_ctx.handlers, m)
#define FGTL_CTX_USL(c) (&(c)->USL_ctx)
#define FGTL_FN_USL(c, m) FGTL_TOLERANT_MEMBER((c)->USL_ctx.handlers, m)
#define FGTL_CTX_SCM(c) (&(c)->SCM_ctx)
#define FGTL_FN_SCM(c, m) FGTL_TOLERANT_MEMBER((c)->SCM_ctx.handlers, m)
#define FGTL_CTX_FALFILE(c) (&(c)->FAL_ctx)
#define FGTL_FN_FALFILE(c, m) (&m)
