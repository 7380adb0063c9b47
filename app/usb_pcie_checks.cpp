// Connection checks of a camera against the host's hardware description:
// USB speed, controller, hubs, neighbours, supply and host settings for USB
// cameras; bandwidth and PCIe link width, speed and version along the path
// to the root for PCIe cameras.
#include <sys/utsname.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "app/app_settings.h"
#include "app/controller.h"
#include "app/value_text.h"

namespace {

// Room for one text read from the hardware description, terminator included.
constexpr size_t kNodeTextSize = 200;
constexpr int32_t kProtocolUsb3Vision = 1;

// Bandwidth of the high-speed USB models, in Mbit/s.
constexpr uint32_t kUsbMinimumBandwidth = 2400;
// The bandwidth limit above as the issue text shows it: 2400 Mbit/s divided by 8 is 300 MByte/s,
// so the two constants must change together.
constexpr int kUsbMinimumBandwidthMBytes = 300;
// The comparison uses this value and the issue text prints the whole number below, so both must
// keep the same value.
constexpr double kMinimumControllerSpeedGbs = 4.0;
constexpr int kMinimumControllerSpeedText = 4;
// Looked for anywhere in the model name, not only at its start.
constexpr const char* kHighSpeedFamilies[] = {"ZK", "ZE", "ZN", "ZV"};

// Supply limits of ZE-family cameras.
constexpr double kMinimumStandbyVolts = 4.6;
constexpr double kMinimumAcquisitionVolts = 4.4;
constexpr double kMaximumPathOhms = 0.6;

// Raises the camera's own minimum by a tenth before the measured bandwidth is compared with it.
constexpr float kPcieBandwidthMargin = 1.1f;
constexpr char kOldestKernel[] = "3.6";

// Evaluated at the camera's node, it counts the siblings on both sides whose vendor lacks the
// prefix. A sibling without a vendor counts too, because an empty text does not start with it.
constexpr char kSiblingsOfOtherMakers[] =
    "count((preceding-sibling::node | following-sibling::node)[not(starts-with(vendor, "
    "'KAVRI'))])";
// The camera is not its own sibling, so the 1 adds it: two siblings with the prefix give 3, and a
// lone camera gives 1.
constexpr char kCamerasOnTheHub[] =
    "count((preceding-sibling::node | following-sibling::node)[starts-with(vendor, 'KAVRI')]) + 1";

// The expression is evaluated where the scan's cursor stands, so the same call answers for the
// camera, a bridge or a controller depending on the search made before it.
std::string NodeText(const HWInfo_Handler& scan, const char* expression) {
  char text[kNodeTextSize] = {};
  // A node without the value gives the empty text, which callers check.
  (void)scan.GetXPathString(expression, text, sizeof(text));
  return text;
}

// The format must take exactly one floating-point value; a longer result is cut to 63 characters.
std::string FormatMeasurement(const char* format, float value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, static_cast<double>(value));
  return text;
}

// A hub or host controller above the cursor; the cursor moves there.
[[nodiscard]] bool FindHubAbove(HWInfo_Handler& scan) {
  // Hubs are tried first, so a host controller is taken only when no hub is found above the
  // cursor.
  return scan.FindAncestor("USB hub") || scan.FindAncestor("Host Controller");
}

}  // namespace

// Issues are listed while the list has room (50); one it has no room for is
// lost and the diagnosis goes on as before. The values stored are literals,
// measurements or hardware texts read into 200 characters, all shorter than
// a value, and a parameter is marked only after it has been stored (the
// bandwidth when it was measured), so storing and marking cannot fail.
void kvCam_Controller::diagnose_USB_camera(kvCam* item) {
  // The copy must live as long as sn, which points into it and goes with every report below.
  const std::string serial = item->GetSerialNumber();
  const char* sn = serial.c_str();
  std::printf("diagnose_USB_camera started for sn:%s\n", sn);
  if (item->FindParam("instanceId") == nullptr) {
    std::puts("diagnose_USB_camera - this camera does not have Instance ID");
    return;
  }
  const std::string instance = item->GetParamText("instanceId");
  HWInfo_Handler& scan = hardware_scan_;

  // Only a camera that is missing from the scan and uses another protocol ends here. A USB3 Vision
  // camera goes on, and the sections that need its node skip themselves by repeating the search.
  if (!HWInfoFindDevice(item) && item->GetProtocol() != kProtocolUsb3Vision) {
    (void)item->SetParamValue("interface", "N/A");
    std::printf("diagnose_USB_camera - Camera %s instance ID %s was not found!\n", sn,
                instance.c_str());
    (void)ReportInternalIssue(2052, 3, sn, "", instance.c_str());
    return;
  }

  // Speed of the camera's own link; without a value it counts as USB 3.0.
  bool usb3 = true;
  if (HWInfoFindDevice(item)) {
    const std::string speed = NodeText(scan, "configuration/setting[@id='speed']/@value");
    if (!speed.empty()) {
      // Only this exact text means USB 2.0; any other speed that was read counts as USB 3.0.
      usb3 = speed != "480Mbit/s";
      (void)item->SetParamValue("interface", usb3 ? "USB 3.0" : "USB 2.0");
    }
  }

  (void)item->SetParamValue("HDR", item->GetParamText("hdr-support") == "Yes" ? "Supported" : "Not supported");

  const std::string model = item->GetParamText("model name");
  bool high_speed_model = false;
  for (const char* family : kHighSpeedFamilies) {
    if (model.find(family) != std::string::npos) high_speed_model = true;
  }
  const std::string& za_code = Settings().za_high_speed_model_code;
  // An empty code has to be ruled out first, because find would report an empty text as present in
  // every model name.
  if (!za_code.empty() && model.find(za_code) != std::string::npos) high_speed_model = true;
  const uint32_t bandwidth = item->GetBandwidth();
  // A bandwidth of 0 counts as not measured: it is neither reported nor marked as verified. A
  // value of exactly 2400 is still reported.
  if (high_speed_model && bandwidth != 0) {
    if (bandwidth <= kUsbMinimumBandwidth) {
      char details[64];
      std::snprintf(details, sizeof(details), "Minimum required is %d MByte/s",
                    kUsbMinimumBandwidthMBytes);
      (void)ReportIssue(2304, 2, sn, "bandwidth", details);
    } else {
      (void)item->SetParamVerified("bandwidth", true);
    }
  }

  if (usb3) {
    // HWInfoFindDevice puts the cursor back on the camera before each group of checks, since the
    // searches upwards move it. After the bridge is found, pcie_version is the bridge's value.
    if (HWInfoFindDevice(item) && scan.IsBehindPciBridge()) {
      const std::string version = NodeText(scan, "pcie_version");
      if (!version.empty()) {
        (void)item->SetParamValue("PCI bus gen", version.c_str());
        // Compared as text, so only a version written exactly this way is reported; any other
        // non-empty one is marked verified.
        if (version == "1.0") {
          const std::string details = "Bus version: " + version;
          (void)ReportIssue(2102, 3, sn, "", details.c_str());
        } else {
          (void)item->SetParamVerified("PCI bus gen", true);
        }
      } else {
        (void)ReportInternalIssue(2103, 3, sn, "", "");
      }
    }
    // Starts again from the camera, because the bridge search above may have left the cursor
    // higher up.
    if (HWInfoFindDevice(item)) {
      if (scan.IsBehindUsbController()) {
        // The vendor is kept only up to its first bracket: "Maker [12ab]" with product "Chip"
        // gives "Maker Chip". A vendor without a bracket adds nothing, leaving the product alone.
        const std::string controller =
            NodeText(scan, "concat(substring-before(vendor, '['), product)");
        (void)item->SetParamValue("host controller", controller.c_str());
        const std::string bus_speed = NodeText(scan, "pcie_speed_cur");
        if (!bus_speed.empty()) {
          (void)item->SetParamValue("current bus speed", bus_speed.c_str());
          // atof reads the leading number and gives 0 when there is none, so an unreadable speed
          // is reported as too low. Exactly 4 is reported as well.
          if (std::atof(bus_speed.c_str()) > kMinimumControllerSpeedGbs) {
            (void)item->SetParamVerified("current bus speed", true);
          } else {
            char details[64];
            std::snprintf(details, sizeof(details), "Minimum required bus speed is %d Gb/s",
                          kMinimumControllerSpeedText);
            (void)ReportIssue(2104, 2, sn, "current bus speed", details);
          }
        }
        // Asked from where the first search left the cursor, not from the camera, as no
        // HWInfoFindDevice comes between.
        if (scan.IsBehindUsbController()) (void)ReportIssue(2305, 2, sn, "", "");
      } else {
        (void)ReportInternalIssue(2053, 3, sn, "", "");
      }
    }
  }

  if (HWInfoFindDevice(item)) {
    // Each successful call moves the cursor further up, so the calls count levels. None found
    // gives 2054. One hub below a host controller makes two steps and passes; two hubs below it
    // make three and give 2306.
    if (!FindHubAbove(scan)) {
      (void)ReportInternalIssue(2054, 3, sn, "", "");
    } else if (FindHubAbove(scan) && FindHubAbove(scan)) {
      (void)ReportIssue(2306, 2, sn, "", "");
    }
  }

  if (HWInfoFindDevice(item)) {
    char text[kNodeTextSize] = {};
    const int others = scan.GetXPathString(kSiblingsOfOtherMakers, text, sizeof(text))
                           ? std::atoi(text)
                           : 0;
    const int cameras =
        scan.GetXPathString(kCamerasOnTheHub, text, sizeof(text)) ? std::atoi(text) : 0;
    // The expression itself yields at least 1, so 0 means that it could not be evaluated or read.
    if (cameras == 0) {
      (void)ReportInternalIssue(2055, 3, sn, "", "");
    } else if (cameras > 1) {
      (void)ReportIssue(2307, 3, sn, "", "");
    }
    if (others != 0) (void)ReportIssue(2308, 3, sn, "", "");
  }

  if (item->GetParamText("camera family") == "ZE") {
    const float* values = item->GetUsbPathMeasurements();
    const float idle_volts = values[0];
    const float idle_amps = values[1];
    const float load_volts = values[2];
    const float load_amps = values[3];
    // A load current not above the idle current gives no resistance: the
    // readings are as good as missing.
    if (idle_volts > 0 && idle_amps > 0 && load_volts > 0 && load_amps > 0 &&
        load_amps > idle_amps) {
      // Path resistance is the voltage drop divided by the added current: 5.0 V at 0.2 A falling
      // to 4.8 V at 0.7 A gives 0.2 / 0.5 = 0.4 Ohm. The condition above keeps the divisor
      // positive.
      const float ohms = (idle_volts - load_volts) / (load_amps - idle_amps);
      (void)item->SetParamValue("standby volt.", FormatMeasurement("%.3f V", idle_volts).c_str());
      (void)item->SetParamValue("acquisition volt.", FormatMeasurement("%.3f V", load_volts).c_str());
      (void)item->SetParamValue("standby current", FormatMeasurement("%.3f A", idle_amps).c_str());
      (void)item->SetParamValue("acquisition current", FormatMeasurement("%.3f A", load_amps).c_str());
      (void)item->SetParamValue("R(usb) path", FormatMeasurement("%.3f Ohm", ohms).c_str());
      if (static_cast<double>(idle_volts) < kMinimumStandbyVolts) {
        (void)ReportIssue(2310, 2, sn, "standby volt.", "");
      } else {
        (void)item->SetParamVerified("standby volt.", true);
      }
      if (static_cast<double>(load_volts) < kMinimumAcquisitionVolts) {
        (void)ReportIssue(2311, 2, sn, "acquisition volt.", "");
      } else {
        (void)item->SetParamVerified("acquisition volt.", true);
      }
      if (static_cast<double>(ohms) > kMaximumPathOhms) {
        (void)ReportIssue(2309, 2, sn, "R(usb) path", "");
      } else {
        (void)item->SetParamVerified("R(usb) path", true);
      }
    } else {
      (void)ReportIssue(2312, 2, sn, "", "");
    }
  }

  // usbfs memory limit: 0 means none.
  if (std::FILE* file = std::fopen(Settings().usbfs_memory_file.c_str(), "r")) {
    // Stays -1 when no number can be read, so an unreadable limit is reported like a set one. A
    // file that cannot be opened is only printed.
    int limit = -1;
    if (std::fscanf(file, "%d", &limit) != 1) limit = -1;
    std::fclose(file);
    if (limit != 0) (void)ReportIssue(3013, 3, sn, "", "");
  } else {
    std::puts("error reading /sys/module/usbcore/parameters/usbfs_memory_mb!");
  }

  // A release given in the settings takes precedence; the running system is asked only when it is
  // empty.
  std::string release = Settings().kernel_release;
  if (release.empty()) {
    struct utsname names {};
    if (uname(&names) != 0) {
      std::puts("error getting kernel version!");
      // Leaving here skips nothing but the kernel comparison, which is the last check.
      return;
    }
    release = names.release;
  }
  // The parts are compared as numbers: "3.10" is newer than "3.6" because 10 exceeds 6, while
  // "3.5.7" is older and is reported.
  if (CompareVersionString(release.c_str(), kOldestKernel, 0) < 0) {
    (void)ReportIssue(3014, 3, sn, "", "");
  }
}

// As diagnose_USB_camera: issues the full list has no room for are lost, and
// the hardware texts stored (200 characters at most) always fit, so the
// parameters marked exist.
void kvCam_Controller::diagnose_pcie_camera(kvCam* item) {
  const std::string serial = item->GetSerialNumber();
  const char* sn = serial.c_str();
  std::printf("diagnose_pcie_camera started for sn:%s\n", sn);
  HWInfo_Handler& scan = hardware_scan_;

  // A text without a leading number becomes 0, which turns the bandwidth check below off.
  const uint32_t minimum =
      static_cast<uint32_t>(std::atol(item->GetParamText("min-bw-limit").c_str()));
  // A limit whose margin leaves the 32-bit range asks for more than any link
  // carries: the largest limit, not a conversion out of range.
  const float scaled = static_cast<float>(minimum) * kPcieBandwidthMargin;
  // The fraction is dropped: a minimum of 1000 becomes a limit of 1100.
  const uint32_t limit =
      scaled < 4294967296.0f ? static_cast<uint32_t>(scaled) : UINT32_MAX;
  const uint32_t bandwidth = item->GetBandwidth();
  if (bandwidth != 0 && limit != 0) {
    if (bandwidth > limit) {
      (void)item->SetParamVerified("bandwidth", true);
    } else {
      char details[64];
      // Shifting by 3 divides by 8 to turn Mbit into MByte, rounding down: 1100 is shown as 137.
      std::snprintf(details, sizeof(details), "Minimum required is %d MByte/s",
                    static_cast<int>(limit >> 3));
      (void)ReportIssue(2304, 2, sn, "bandwidth", details);
    }
  }

  try {
    // The parameter is read only when a bandwidth was measured. Both sides are widened to 64 bits
    // so that a negative number is not turned into a huge unsigned one.
    if (bandwidth > 0 &&
        static_cast<int64_t>(item->GetParamInt("link troughput")) > static_cast<int64_t>(bandwidth)) {
      (void)ReportIssue(2105, 2, sn, "bandwidth", "");
    }
  } catch (const std::exception& error) {
    std::printf("Error: %s\n", error.what());
    (void)ReportIssue(2056, 2, sn, "", "");
  }

  // Everything below reads from the camera's node, so a camera absent from the scan ends here
  // without an issue.
  if (!HWInfoFindDevice(item)) return;

  // Read while the cursor is still on the camera; the loop below moves it to the bridges.
  const std::string product = NodeText(scan, "product");
  (void)item->SetParamValue("PCI bus gen", NodeText(scan, "pcie_version").c_str());
  (void)item->SetParamValue("Maximum PCI Link Width", NodeText(scan, "pcie_lanes_max").c_str());
  (void)item->SetParamValue("PCI Link Width", NodeText(scan, "pcie_lanes_cur").c_str());
  (void)item->SetParamValue("Maximum PCI Link Speed", NodeText(scan, "pcie_speed_max").c_str());
  (void)item->SetParamValue("PCI Link Speed", NodeText(scan, "pcie_speed_cur").c_str());
  (void)item->SetParamValue("TLP size", NodeText(scan, "pcie_payload_cur").c_str());
  (void)item->SetParamValue("TLP size max.", NodeText(scan, "pcie_payload_max").c_str());

  // The values are compared as numbers because "x16" would sort before "x4" as text. If the width
  // comparison throws, the speed comparison is skipped too and 2056 is reported once.
  try {
    if (item->GetParamInt("PCI Link Width") < item->GetParamInt("Maximum PCI Link Width")) {
      (void)ReportIssue(2106, 2, sn, "PCI Link Width", product.c_str());
    } else {
      (void)item->SetParamVerified("PCI Link Width", true);
    }
    if (item->GetParamFloat("PCI Link Speed") < item->GetParamFloat("Maximum PCI Link Speed")) {
      (void)ReportIssue(2107, 2, sn, "PCI Link Speed", product.c_str());
    } else {
      (void)item->SetParamVerified("PCI Link Speed", true);
    }
  } catch (const std::exception& error) {
    std::printf("Error: %s\n", error.what());
    (void)ReportIssue(2056, 2, sn, product.c_str(), "");
  }

  (void)item->SetParamVerified("TLP size", true);
  (void)item->SetParamVerified("TLP size max.", true);

  // Every bridge up to the root port must carry what the camera can use.
  while (scan.IsBehindPciBridge()) {
    // The cursor now stands on the bridge just found, and the next turn searches on from there
    // until no bridge is left above.
    const std::string bridge = NodeText(scan, "product");
    const std::string version = NodeText(scan, "pcie_version");
    const std::string lanes = NodeText(scan, "pcie_lanes_cur");
    const std::string speed = NodeText(scan, "pcie_speed_cur");
    try {
      // A slower bridge withdraws a mark that the camera's own values may have earned earlier.
      if (ParseFloatText(version.c_str()) < item->GetParamFloat("PCI bus gen")) {
        (void)item->SetParamVerified("PCI bus gen", false);
        (void)ReportIssue(2108, 2, sn, "PCI bus gen", bridge.c_str());
      }
      // The bridge's current lanes are held against the camera's maximum, not its current width: a
      // camera capable of x4 behind a bridge running at x2 gives 2106 with the bridge's name.
      if (ParseIntText(lanes.c_str()) < item->GetParamInt("Maximum PCI Link Width")) {
        (void)item->SetParamVerified("PCI Link Width", false);
        (void)ReportIssue(2106, 2, sn, "PCI Link Width", bridge.c_str());
      }
      if (ParseFloatText(speed.c_str()) < item->GetParamFloat("Maximum PCI Link Speed")) {
        (void)item->SetParamVerified("PCI Link Speed", false);
        (void)ReportIssue(2107, 2, sn, "PCI Link Speed", bridge.c_str());
      }
    } catch (const std::exception& error) {
      // The try block lies inside the loop, so an unreadable value ends the comparisons for this
      // bridge only and the next one is still checked.
      std::printf("Error: %s\n", error.what());
      (void)ReportIssue(2056, 2, sn, bridge.c_str(), "");
    }
  }
}
