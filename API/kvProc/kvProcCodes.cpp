/*
 * Turns a return code into its name by a linear search through a table expanded from the .def list
 * that also defines the codes.
 */
#include "API/kvProc/kvProcCodes.h"

namespace {

struct CodeName {
  int32_t code;
  const char* name;
};

constexpr CodeName kCodes[] = {
#define KVPR_CODE(name, value) {value, #name},
#include "API/kvProc/kvProcCodes.def"
#undef KVPR_CODE
};
static_assert(sizeof(kCodes) / sizeof(kCodes[0]) == 32);

}  // namespace

const char* KvprCodeName(int32_t code) {
  for (const CodeName& entry : kCodes) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

