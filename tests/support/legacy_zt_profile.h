// A synthetic zt timing profile for the zt family's tests: the fourteen
// scalar keys of a small interlaced sensor and every pulse program the zt
// sequence builder names (time units, sweeps, line reads, read-out pulses),
// each with distinct words and period.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kvtest {

// The sensor geometry of the profile's scalar keys.
struct ZtTestGeometry {
  int32_t htotal = 128;   // line length in pixels (even)
  int32_t vtotal = 100;   // lines of a frame
  int32_t fields = 2;
  int32_t hrecord = 96;
  int32_t vrecord = 90;
  int32_t horigin = 10;
  int32_t vorigin = 4;
  int32_t hdummy = 2;
  int32_t hblack_left = 6;
  int32_t hblack_right = 4;
  int32_t bpl_x_offset = 0;
  int32_t bpl_y_offset = 0;
  int32_t def_gain = 300;
  const char* mosaic = "MONO";
};

// The programs the zt sequence builder names, with their periods (TG ticks).
struct ZtTestProgram {
  const char* name;
  int32_t period;
};
inline constexpr ZtTestProgram kZtTestPrograms[] = {
    {"H1US", 25},    {"SWP1", 781},   {"HSWP", 391},   {"RD1", 1561},   {"RD2", 3121},
    {"RD3", 4681},   {"RD4", 6241},   {"SWP2", 1562},  {"SWP4", 3122},  {"SWP8", 6242},
    {"H7US", 172},   {"RP2P", 2001},  {"RP2M", 2002},  {"RP1F0", 2003}, {"RP1F1", 2004},
    {"RP2F0", 2005}, {"RP2F1", 2006},
};

// The profile text: a comment, the scalar keys, the programs (three words
// each, the last FFFFF) and the closing memory comment.
inline std::string ZtProfileText(const ZtTestGeometry& g = {}) {
  std::string text = "; zt test sensor\n-Sensor = ZTTEST\n";
  const auto key = [&text](const char* name, int32_t value) {
    text += std::string("-") + name + " = " + std::to_string(value) + "\n";
  };
  key("Htotal", g.htotal);
  key("Hdummy", g.hdummy);
  key("HblackLeft", g.hblack_left);
  key("HblackRight", g.hblack_right);
  key("Vtotal", g.vtotal);
  key("Fields", g.fields);
  text += std::string("-Mosaic = ") + g.mosaic + "\n";
  key("Hrecord", g.hrecord);
  key("Vrecord", g.vrecord);
  key("Horigin", g.horigin);
  key("Vorigin", g.vorigin);
  key("BPL_Xoff", g.bpl_x_offset);
  key("BPL_Yoff", g.bpl_y_offset);
  key("DefGain", g.def_gain);
  uint32_t words = 0;
  uint32_t n = 0;
  for (const ZtTestProgram& p : kZtTestPrograms) {
    text += std::string("/") + p.name + " 3 " + std::to_string(p.period) + "\n";
    char line[64];
    std::snprintf(line, sizeof(line), ".%05X %05X FFFFF\n", 0x100 + n, 0x200 + n);
    text += line;
    words += 3;
    ++n;
  }
  text += ";WF RAM : " + std::to_string(words) + " words\n";
  return text;
}

}  // namespace kvtest
