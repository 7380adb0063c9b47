// Slot lookups over the generated handler table.
#include "Layers/SAL/B/SAL_Handlers.h"

#include <cstring>

bool SAL_IsHandlerSlotSet(const SAL_Handlers* handlers, uint32_t slot) {
  if (handlers == nullptr || slot >= SAL_SLOT_COUNT) {
    return false;
  }
  // Every slot is a function pointer of the same size; read it as bytes so
  // that the slot's own type does not matter.
  SAL_CommandFn fn = nullptr;
  std::memcpy(&fn, reinterpret_cast<const unsigned char*>(handlers) + slot * sizeof(fn),
              sizeof(fn));
  return fn != nullptr;
}

const char* SAL_GetHandlerSlotName(uint32_t slot) {
  return slot < SAL_SLOT_COUNT ? SAL_HandlerSlotNames[slot] : nullptr;
}

const SAL_FeatureDescriptor* SAL_FindSlotOwner(uint32_t slot) {
  if (slot >= SAL_SLOT_COUNT) {
    return nullptr;
  }
  const SAL_FeatureDescriptor* owner = nullptr;
  for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
    if (row.first_slot > slot) {
      break;
    }
    owner = &row;
  }
  return owner;
}

const SAL_FeatureDescriptor* SAL_FindFeature(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
    if (std::strcmp(row.name, name) == 0) {
      return &row;
    }
  }
  return nullptr;
}
