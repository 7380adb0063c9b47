// A synthetic ze timing profile for the ze family's tests: pulse programs on
// a 20 MHz timing generator (the line read-outs RD1B, RD2B and RD4B with
// their BT variants, the line end HSWP, the fast transfer SWP1, the shutter
// SHT and the read-out start RP1B among them), one or more modes of the
// given size and taps, and high-speed timing blocks with their clocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kvtest {

struct ZeTestProgram {
  const char* name;
  int32_t period;
  std::vector<const char*> words;  // hexadecimal pattern words
};

inline std::vector<ZeTestProgram> ZeTestPrograms() {
  return {
      {"H1US", 20, {"01013", "FFFFF"}},
      {"H10US", 200, {"010C7", "FFFFF"}},
      {"SHT", 40, {"02027", "FFFFF"}},
      {"SWP1", 50, {"04031", "FFFFF"}},
      {"RP1B", 80, {"35010", "2D04F", "FFFFF"}},
      {"RD1B", 257, {"01005", "02010", "00100", "FFFFF"}},
      {"RD1BT", 257, {"01006", "02010", "00100", "FFFFF"}},
      {"RD2B", 129, {"01005", "02080", "FFFFF"}},
      {"RD4B", 65, {"01005", "02040", "FFFFF"}},
      {"HSWP", 33, {"01004", "01006", "00020", "FFFFF"}},
  };
}

inline std::string ZeProgramLines() {
  std::string text;
  for (const ZeTestProgram& p : ZeTestPrograms()) {
    text += std::string("/") + p.name + " " + std::to_string(p.words.size()) + " " +
            std::to_string(p.period) + "\n";
    for (const char* word : p.words) text += std::string(".") + word + "\n";
  }
  return text;
}

struct ZeTestMode {
  int32_t cx = 64;
  int32_t cy = 16;
  uint32_t ch_rev = 0;  // bit 7 four taps, bit 6 two taps
  int32_t hssel = 0;
};

// High-speed timing blocks: HScnt selects the block, HS_TG_Freq its clock
// (the TG clock / 4 in Hz).
inline std::string ZeTimingBlockLines(const std::vector<double>& frequencies) {
  std::string text;
  for (size_t i = 0; i < frequencies.size(); ++i) {
    text += ":HScnt = " + std::to_string(i) + "\n";
    text += ":H1LOC[0] = 1 2 3\n:HDS[0] = 1 2 3 4 5 6\n";
    text += ":HS_TG_Freq = " + std::to_string(frequencies[i]) + "\n";
  }
  text += ":HScnt = " + std::to_string(frequencies.size()) + "\n";
  return text;
}

// A profile of the given modes over the test programs, with the timing
// blocks of `frequencies`, the white balance and the sensor's size.
inline std::string ZeProfile(const std::vector<ZeTestMode>& modes = {ZeTestMode{}},
                             const std::vector<double>& frequencies = {5e6, 10e6}) {
  auto row = [](const char* key, const std::string& value) {
    return std::string(":") + key + " = " + value + "\n";
  };
  std::string t = "; synthetic ze timing profile\n";
  t += "-Sensor = ICXTEST\n-Hactive = 64\n-Vactive = 16\n-NCR = 1\n";
  t += "-WBR = 1.5\n-WBG = 1.0\n-WBB = 2.0\n";
  for (size_t m = 0; m < modes.size(); ++m) {
    const ZeTestMode& mode = modes[m];
    t += ":ModeCnt = " + std::to_string(m) + "\n";
    t += row("dwCx", std::to_string(mode.cx)) + row("dwCy", std::to_string(mode.cy));
    t += row("dwFields", "1") + row("HW_BinX", "1") + row("HW_BinY", "1");
    t += row("Vskip", "0") + row("VblackT", "0") + row("VgapT", "0") + row("VgapB", "0");
    t += row("VblackB", "0") + row("Htotal", std::to_string(mode.cx + 16));
    t += row("HSSEL", std::to_string(mode.hssel)) + row("FSEL", "0");
    t += row("TG_Freq", "20000000") + row("RP_offs", "0.000010");
    char ch_rev[16];
    std::snprintf(ch_rev, sizeof ch_rev, "%X", mode.ch_rev);
    t += row("CH_REV", ch_rev);
    t += row("RD", "RD1B") + row("RP0", "RP1B") + row("HSWP", "HSWP") + row("SWP", "SWP1");
  }
  t += ":ModeCnt = " + std::to_string(modes.size()) + "\n";
  t += ZeTimingBlockLines(frequencies);
  t += ZeProgramLines();
  return t;
}

}  // namespace kvtest
