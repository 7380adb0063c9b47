// The ZLS cameras of the kit: the scientific PCIe models whose camera CPU
// sits behind the FPGA's command window (zls_window.h) with the camera's
// microcontroller on the mailbox registers (mcu_personality.h), the
// GSENSE6060 and GMAX4651 models among them.
//
// Here: the window such a kit camera holds by default, configuration pages
// laid out as the calibration-data unit reads them (packed by the product's
// own calibration data converter, which is the only reader of the layouts)
// and the flash files that hold the camera's sensor information text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/zls_window.h"

namespace fakehw {

// Sensor types of the GSENSE6060 models (35: 703, 901, 1298, 1438; 36: 701,
// 900, 1980) and of the GMAX4651 models (1050, 1119, 1290, 1291, 1975).
inline constexpr uint32_t kSensorTypeGsense6060 = 35;
inline constexpr uint32_t kSensorTypeGsense6060Line = 36;
inline constexpr uint32_t kSensorTypeGmax4651 = 44;
bool IsPcieGsense6060Model(const PcieModelData& data);
bool IsPcieGmax4651Model(const PcieModelData& data);

// Feature flags of the camera CPU (get command 3; the product takes the
// upper 16 bits): 16 = the image header's black level is not taken from
// the configuration page, 19 = vertical decimation limited to 1, 24 = row
// and column correction through leaders 15 and 16, 26 = fractional
// binning, 27 = image area through leader 26.
inline constexpr uint32_t kZlsFlagFixedBlackLevel = 1u << 16;
inline constexpr uint32_t kZlsFlagNoDecimation = 1u << 19;
inline constexpr uint32_t kZlsFlagLeaderCorrections = 1u << 24;
inline constexpr uint32_t kZlsFlagFractionalBinning = 1u << 26;
inline constexpr uint32_t kZlsFlagImageAreaLeader = 1u << 27;
// The leader template's first word ("U3VL"): a command-3 answer equal to it
// carries no flags.
inline constexpr uint32_t kZlsLeaderMagicWord = 0x4C563355u;

// The kit camera's line timing: leaders 19 (clock) and 20 (line length)
// give a line period of 10 us, so a committed exposure of n x 10 us makes
// leader 21 read n lines.
inline constexpr uint32_t kZlsSensorClockKhz = 50000;
inline constexpr uint32_t kZlsLineClocks = 500;
inline constexpr uint32_t kZlsLinePeriodUs = 10;

// The window a camera-CPU model's kit camera holds by default: the line
// timing above, the full size of the model's power-up image (when it has
// one), and on the GSENSE6060 models the flags 16 and 24 from command 3
// (corrections through leaders, no black level from the page), so that
// they need no configuration page of a layout the product knows.
ZlsWindow::Options PcieKitZlsOptions(const PcieModelData& data);

// The layout of a configuration page is chosen by the camera's model name
// and its CPU firmware version (get command 2, read as "%02x.%02x").
struct ConfigPageLayout {
  const char* model_name;
  uint32_t cpu_firmware;  // the window's cpu_firmware_version
};
// Fields "FFC_CTR" (bit 9 row, bit 0 column correction) and "FFC_OB".
inline constexpr ConfigPageLayout kBetaPageLayout{"KVLINE1-25M-BETA-C", 0x0200};
// Fields "IMG_CTRL" with its bits ("IMG_CTRL. 0 RC_OFF", "IMG_CTRL. 4
// CC_OFF"), "High/Low", "MAX_GAIN" and "P_OFFS".
inline constexpr ConfigPageLayout kZetaPageLayout{"KVLINE4-12M-ZETA-M", 0x0300};
// The firmware text the layout is chosen by ("03.00").
std::string ConfigPageFirmwareText(const ConfigPageLayout& layout);

struct ConfigField {
  std::string name;
  int32_t value;
};
// Page `number` of the layout: the layout's first default page with its
// "Mode_ID" set to 0x5A00 + number (its first byte, which names the page)
// and the fields set by name, in order. Empty, with a test failure, when
// the converter refuses the layout or a name.
std::vector<uint8_t> MakeConfigPage(const ConfigPageLayout& layout, uint8_t number,
                                    const std::vector<ConfigField>& fields = {});
// A field of a page as the calibration-data unit reads it; 0 with a test
// failure when the page or name is refused.
int32_t ConfigPageField(const ConfigPageLayout& layout, const std::vector<uint8_t>& page,
                        const std::string& name);
// What a change made behind the product's back looks like to it: the page
// in force, with the field set, becomes page number + 1 (mod 64) and is put
// in force, so that its first byte differs from the one the product holds.
// False, with a test failure, when no page is in force or it is refused.
bool ChangeConfigPageFromOutside(McuPersonality& mcu, const ConfigPageLayout& layout,
                                 const std::string& name, int32_t value);

// The flash file of the camera's sensor information (camera file 2006).
inline constexpr char kSensorInfoFileName[] = "SensInfo";
// A formatted flash volume holding the text (no terminator) as that file.
PcieFlashFiles ZlsSensorInfoFiles(const std::string& text);

}  // namespace fakehw
