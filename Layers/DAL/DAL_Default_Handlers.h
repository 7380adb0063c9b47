// Default device operations: what a camera's table holds before the common
// and back-end fills replace them.
#pragma once

#include "Layers/DAL/DAL_Context.h"

// Stores the defaults into slots 0 to 2, 4 to 22, 24 to 31, 35, 37 and 53 to
// 63, overwriting what is there; touches no other slot. Ignores a null
// context.
void DAL_Default_Fill_Handlers(DAL_Context* ctx);

// The default of every slot that has one: DEF_<member>. Back ends call
// DEF_GetBufferInfo for the information ids they do not answer themselves.
#define DAL_DECLARE_DEFAULT_STUB(name, ret, ...) \
  ret DEF_##name(DAL_Context* __VA_OPT__(, ) __VA_ARGS__);
#define DAL_DECLARE_DEFAULT_CONCAT DAL_DECLARE_DEFAULT_STUB
#define DAL_DECLARE_DEFAULT_CUSTOM DAL_DECLARE_DEFAULT_STUB
#define DAL_DECLARE_DEFAULT_NONE(name, ret, ...)
#define DAL_HANDLER(slot, name, def, ret, ...) \
  DAL_DECLARE_DEFAULT_##def(name, ret __VA_OPT__(, ) __VA_ARGS__)
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
#undef DAL_DECLARE_DEFAULT_STUB
#undef DAL_DECLARE_DEFAULT_CONCAT
#undef DAL_DECLARE_DEFAULT_CUSTOM
#undef DAL_DECLARE_DEFAULT_NONE
