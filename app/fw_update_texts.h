// Fixed names and numbers of kvADM's firmware update driver and its
// operations.
#pragma once

#include <cstdint>

// The client identification sent to the update server and written into the
// camera's operation log.
inline constexpr char kFwClientId[] = "kvADMConsoleV4.33.28.00";
// The event report of a firmware run: appended to the update server's host.
inline constexpr char kFwEventRequest[] = "/event?action=fwprog";
// The private answer file of an event report in the working folder.
inline constexpr char kFwEventAnswerTemplate[] = "temp_file_XXXXXX";

// Programming ways of a camera's series.
inline constexpr char kFwWayUsb3[] = "usb3";
inline constexpr char kFwWayFapi[] = "fapi";

// Operations of a run.
inline constexpr int32_t kFwOperationUpdate = 0;
inline constexpr int32_t kFwOperationRestore = 1;
inline constexpr int32_t kFwOperationDowngrade = 2;

// Firmware types the driver treats apart.
inline constexpr int32_t kFwTypeCpu1 = 1;
inline constexpr int32_t kFwTypeCpu2 = 2;
inline constexpr int32_t kFwTypeFpga1 = 10;
inline constexpr int32_t kFwTypeFpga2 = 11;
inline constexpr int32_t kFwTypeEeprom1 = 15;
inline constexpr int32_t kFwTypeXmlManifest = 20;
inline constexpr int32_t kFwTypeDescription = 30;
inline constexpr int32_t kFwTypeU3vFlag = 50;
inline constexpr int32_t kFwTypeDeviceInfo = 53;

// A "usb3" operation for a camera that does not know its device.
inline constexpr char kFwTextNoUsb3Device[] =
    "No supported USB3 camera or boot loader was found on the bus";
inline constexpr char kFwTextSeveralUsb3Devices[] =
    "%d supported USB3 devices are on the bus and the camera to update cannot be told apart: "
    "connect only the camera to update";

// The reconnection of an updated ZO camera asks this many times at most.
inline constexpr int kFwReconnectPasses = 10;
