// Puts the legacy USB camera transports into the legacy core's open and fill
// hooks. The core knows only its hooks; this library sits above it.
#include "USB30/transport/Usb30Identity.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/ztTransportHooks.h"

void LegacyUsbTransportsInstall() {
  ztSetOpenDeviceUSB30(OpenDeviceUSB30);
  ztSetFillTransportUSB30(FillTransportUSB30);
  ztSetReadDeviceUserIdUSB30(ReadDeviceUserIdUSB30);
}

namespace {

// The shared camera library takes every member of this library, so this
// object installs the transports when the library is loaded.
struct InstallAtStartUp {
  InstallAtStartUp() { LegacyUsbTransportsInstall(); }
};
const InstallAtStartUp g_install_at_start_up;

}  // namespace
