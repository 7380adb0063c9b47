// Synthetic za timing profiles (the text com_ParseTGProfileText reads): mode
// rows of the geometry a test chooses, with what the za driver and the
// MT9P031 sensor calculators read from a mode row: the image size, fields,
// binning and skipping (the decimation), the colour filter, the readout
// flags (0x08: 8-bit data), the minimum height, the first active column and
// row and the pixel clock ("Frequency", MHz).
//
// The bit depth of the data is the context's output bit depth (extension
// 1005, 12 after the first parse); a mode of 8 bits also carries the 8-bit
// readout flag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct ZaTestMode {
  int32_t width = 640;
  int32_t height = 480;
  int32_t bits = 12;
  int32_t fields = 1;
  int32_t bin = 1;   // dwBinX and dwBinY
  int32_t skip = 1;  // dwSkpX and dwSkpY
  int32_t mosaic = 0;  // 0 mono, 1 RG, 4 BG, 5 GR, 6 GB
  int32_t min_height = 2;
  int32_t first_column = 16;
  int32_t first_row = 54;
  int32_t frequency = 48;  // MHz
  std::string description = "test mode";
};

// A profile of the modes in order (at most the eight values a row line
// takes), after the scalar lines `scalars`.
inline std::string ZaProfile(const std::vector<ZaTestMode>& modes,
                             const std::string& scalars = "-Sensor = MT9P031\n") {
  auto row = [&modes](const char* key, auto value_of) {
    std::string line = std::string(":") + key + " =";
    for (const ZaTestMode& m : modes) line += " " + std::to_string(value_of(m));
    return line + "\n";
  };
  std::string t = "; synthetic za timing profile\n" + scalars;
  t += ":ModeCnt = 0\n";
  t += row("dwCx", [](const ZaTestMode& m) { return m.width; });
  t += row("dwCy", [](const ZaTestMode& m) { return m.height; });
  t += row("minCy", [](const ZaTestMode& m) { return m.min_height; });
  t += row("dwFields", [](const ZaTestMode& m) { return m.fields; });
  t += row("dwBinX", [](const ZaTestMode& m) { return m.bin; });
  t += row("dwBinY", [](const ZaTestMode& m) { return m.bin; });
  t += row("dwSkpX", [](const ZaTestMode& m) { return m.skip; });
  t += row("dwSkpY", [](const ZaTestMode& m) { return m.skip; });
  t += row("ztMosaic", [](const ZaTestMode& m) { return m.mosaic; });
  t += row("dwRDO", [](const ZaTestMode& m) { return m.bits == 8 ? 0x08 : 0; });
  t += row("Hactive", [](const ZaTestMode& m) { return m.width; });
  t += row("Vactive", [](const ZaTestMode& m) { return m.height; });
  t += row("HactvStart", [](const ZaTestMode& m) { return m.first_column; });
  t += row("VactvStart", [](const ZaTestMode& m) { return m.first_row; });
  t += row("Frequency", [](const ZaTestMode& m) { return m.frequency; });
  t += row("Htotal", [](const ZaTestMode& m) { return m.width + 2 * m.first_column; });
  // One description line per mode, each at its own record.
  for (size_t i = 0; i < modes.size(); ++i) {
    t += ":ModeCnt = " + std::to_string(i) + "\n";
    t += ":description = " + modes[i].description + "\n";
  }
  t += ":ModeCnt = " + std::to_string(modes.size()) + "\n";
  return t;
}

inline std::string ZaOneModeProfile(const ZaTestMode& mode = {}) { return ZaProfile({mode}); }

// Two modes: the first as given, the second its half in both directions
// (binned by 2, so that its decimation is 2).
inline std::string ZaTwoModeProfile(const ZaTestMode& mode = {}) {
  ZaTestMode half = mode;
  half.width = mode.width / 2;
  half.height = mode.height / 2;
  half.bin = 2;
  half.description = "test mode binned";
  return ZaProfile({mode, half});
}

}  // namespace kvtest
