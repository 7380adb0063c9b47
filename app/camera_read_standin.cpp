// STAND-IN for the per-camera read and the family checks, which are not
// built yet: no camera is opened and read (the enumeration then takes the
// path of an unread camera), no firmware item is reported, no USB path is
// measured, and the USB and PCIe connection checks find nothing.
#include "app/controller.h"

bool kvCam_Controller::OpenAndReadCamera(kvCam*) { return false; }

void kvCam_Controller::ReportUnreadFirmware(kvCam*) {}

void kvCam_Controller::MeasureUsbPath(kvCam*) {}

void kvCam_Controller::diagnose_USB_camera(kvCam*) {}

void kvCam_Controller::diagnose_pcie_camera(kvCam*) {}
