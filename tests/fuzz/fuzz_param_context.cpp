// The parameter-context text, parsed line by line as an import does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstring>

#include "kvApi/kvapihelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  // The import text ends at its capacity: exactly the input, no terminator.
  std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(text.get(), data, size);
  kvApiParametersContext ctx;
  kvApiParametersContext_Clear(&ctx);
  kvApiParametersContext_Attach(&ctx, size == 0 ? nullptr : text.get(), static_cast<int32_t>(size));
  for (int lines = 0; lines < 100000; ++lines) {
    const int32_t result = ParseNextParamFromBuffer(&ctx);
    if (result == 0) break;
    if (result == 1) {
      kvApiParametersContextRow row;
      if (!kvApiParametersContext_GetRow(&ctx, ctx.row_index, &row)) __builtin_trap();
    }
  }
  return 0;
}
