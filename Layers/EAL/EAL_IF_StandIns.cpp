// Interface enumerators that list no device yet.
#include "Layers/EAL/EAL_IF_StandIns.h"

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/GenTL_codes.h"

EAL_IF_InterfaceStandIn::EAL_IF_InterfaceStandIn(const char* name) {
  SetName(name);
}

EAL_DeviceEnumerator* EAL_IF_InterfaceStandIn::Create(const char* name) {
  // The base class is private, so this conversion compiles only inside the class; outside callers
  // could not make it.
  return static_cast<EAL_DeviceEnumerator*>(new EAL_IF_InterfaceStandIn(name));
}

int32_t EAL_IF_InterfaceStandIn::Enumerate() {
  ClearEnumeratedDevices();
  return KV_OK;
}

// Both arguments are ignored: the caller's handle keeps whatever value it had.
int32_t EAL_IF_InterfaceStandIn::OpenDeviceHandler(EAL_Device*, void**) {
  return GC_ERR_NOT_IMPLEMENTED;
}

// No open here succeeds, so there is no context to release.
int32_t EAL_IF_InterfaceStandIn::CloseDeviceHandler(void*) {
  return GC_ERR_NOT_IMPLEMENTED;
}
