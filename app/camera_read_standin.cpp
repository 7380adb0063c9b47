// STAND-INS for the two parts of the camera read that need the firmware
// update library's operations, which the console tool does not reach yet:
// the firmware operation log read from the camera's flash (its lines stay
// empty) and the USB path measurement of ZE-family cameras (no values are
// stored, so the diagnosis finds the power readings missing).
#include "app/camera_read_standin.h"

#include "app/controller.h"

void ReadFirmwareOperationLog(KVHANDLE, kvCam* item) { item->ClearOperationLog(); }

void kvCam_Controller::MeasureUsbPath(kvCam*) {}
