// Drops a result on purpose.
#pragma once

// A cast to void does not silence gcc for a call through a function-pointer
// type that warns on an unused result; passing the result here uses it. Each
// caller says beside the call why losing the result is harmless.
template <typename T>
constexpr void kv_discard(const T&) noexcept {}
