// Parts of the camera read that wait for the firmware update library: the
// firmware operation log read from the camera's flash.
#pragma once

#include "Include/kvFAPI/kvApiTypes.h"
#include "app/cam_item.h"

// Clears the item's operation log lines and reads the log file of the open
// camera into them.
void ReadFirmwareOperationLog(KVHANDLE handle, kvCam* item);
