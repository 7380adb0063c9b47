// Puts the legacy USB 2.0 camera transport into the legacy core's open and
// fill hooks, and its sensor calculator sets into the core's installer hook.
// The core knows only its hooks; this library sits above it.
#include "USB20/transport/Usb20Calculators.h"
#include "USB20/transport/Usb20Transport.h"
#include "legacy/ztTransportHooks.h"

void LegacyUsb20TransportInstall() {
  ztSetOpenDeviceUSB20(OpenDeviceUSB20);
  ztSetFillTransportUSB20(FillTransportUSB20);
  ztSetInstallSensorCalculators(Usb20InstallSensorCalculators);
}

namespace {

// The shared camera library takes every member of this library, so this
// object installs the transport when the library is loaded.
struct InstallAtStartUp {
  InstallAtStartUp() { LegacyUsb20TransportInstall(); }
};
const InstallAtStartUp g_install_at_start_up;

}  // namespace
