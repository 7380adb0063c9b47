// Pieces of the synthetic zf timing profiles the zf family's tests parse: the
// pulse programs (distinct periods on a 1 MHz timing generator, so that a
// step's run time names its program; two words each, so that program i
// starts at TG address 256 + i) and the block that selects pattern block 0
// (its third "CT" value 0) from field block 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct ZfTestProgram {
  const char* name;
  int32_t period;  // ticks of the 1 MHz clock: microseconds
};
inline constexpr ZfTestProgram kZfTestPrograms[] = {
    {"H1US", 1},  {"H10US", 10}, {"SWP1", 5},  {"SWP2", 7},  {"SWP4", 13}, {"SWP8", 23},
    {"SHT", 3},   {"HSWP", 17},  {"RDL", 40},  {"RDS", 30},  {"RPA", 29},  {"RPB", 31},
    {"RPC", 37},
};
inline constexpr double kZfTestTgFreq = 1000000.0;

// The program lines of every test program but those named in `omit`.
inline std::string ZfProgramLines(const std::vector<std::string>& omit = {}) {
  std::string text;
  for (const ZfTestProgram& p : kZfTestPrograms) {
    if (std::find(omit.begin(), omit.end(), p.name) != omit.end()) continue;
    text += std::string("/") + p.name + " 2 " + std::to_string(p.period) + "\n.00001 FFFFF\n";
  }
  return text;
}

// Pattern block 0 with its third "CT" value 0, selected by field block 0.
inline constexpr char kZfTestBlocks[] =
    ":APatCnt = 0\n:CT = 1 2 0\n:AFldCnt = 0\n:SEL = 0 0 0 0 0 0 0 0 0\n";

// A profile of one mode (of `cx` x `cy` pixels, `fields` fields, lines of
// `htotal` pixels, top and bottom frame gaps as given) over the test
// programs, with the scalar lines `scalars` ("-Key = value" lines) first.
struct ZfTestMode {
  int32_t cx = 640;
  int32_t cy = 100;
  int32_t fields = 1;
  int32_t htotal = 100;
  int32_t vgap_top = 0;
  int32_t vgap_bottom = 0;
  std::string scalars = "-NCR = 1\n-Vfield = 300\n-MinGain = 6\n-MaxGain = 45\n-kVsub = 20\n";
};
inline std::string ZfOneModeProfile(const ZfTestMode& m) {
  auto row = [](const char* key, const std::string& value) {
    return std::string(":") + key + " = " + value + "\n";
  };
  std::string t = "; synthetic zf timing profile with one mode\n" + m.scalars;
  t += ":ModeCnt = 0\n";
  t += row("dwCx", std::to_string(m.cx)) + row("dwCy", std::to_string(m.cy));
  t += row("dwFields", std::to_string(m.fields)) + row("HW_BinX", "1") + row("HW_BinY", "1");
  t += row("Vskip", "0") + row("VblackT", "0") + row("VgapT", std::to_string(m.vgap_top));
  t += row("VgapB", std::to_string(m.vgap_bottom)) + row("VblackB", "0") + row("VdummyB", "0");
  t += row("Htotal", std::to_string(m.htotal)) + row("HSSEL", "0") + row("FSEL", "0");
  t += row("TG_Freq", "1000000") + row("RP_offs", "0.000000000") + row("DefVsub", "0.000");
  t += row("RD", "RDL") + row("RP0", "RPA") + row("RP1", "RPB") + row("RP2", "RPC");
  t += row("HSWP", "HSWP");
  t += kZfTestBlocks;
  t += ZfProgramLines({"RDS"});
  t += ":ModeCnt = 1\n";
  return t;
}

// A profile of several modes, one column each, over the test programs; the
// scalar lines are the first mode's.
inline std::string ZfProfile(const std::vector<ZfTestMode>& modes) {
  auto row = [&modes](const char* key, const auto& value) {
    std::string line = std::string(":") + key + " =";
    for (const ZfTestMode& m : modes) line += " " + value(m);
    return line + "\n";
  };
  auto fixed = [](const char* v) { return [v](const ZfTestMode&) { return std::string(v); }; };
  auto num = [](int32_t ZfTestMode::*field) {
    return [field](const ZfTestMode& m) { return std::to_string(m.*field); };
  };
  std::string t = "; synthetic zf timing profile with " + std::to_string(modes.size()) + " modes\n";
  if (!modes.empty()) t += modes.front().scalars;
  t += ":ModeCnt = 0\n";
  t += row("dwCx", num(&ZfTestMode::cx)) + row("dwCy", num(&ZfTestMode::cy));
  t += row("dwFields", num(&ZfTestMode::fields)) + row("HW_BinX", fixed("1"));
  t += row("HW_BinY", fixed("1")) + row("Vskip", fixed("0")) + row("VblackT", fixed("0"));
  t += row("VgapT", num(&ZfTestMode::vgap_top)) + row("VgapB", num(&ZfTestMode::vgap_bottom));
  t += row("VblackB", fixed("0")) + row("VdummyB", fixed("0"));
  t += row("Htotal", num(&ZfTestMode::htotal)) + row("HSSEL", fixed("0"));
  t += row("FSEL", fixed("0")) + row("TG_Freq", fixed("1000000"));
  t += row("RP_offs", fixed("0.000000000")) + row("DefVsub", fixed("0.000"));
  t += row("RD", fixed("RDL")) + row("RP0", fixed("RPA")) + row("RP1", fixed("RPB"));
  t += row("RP2", fixed("RPC")) + row("HSWP", fixed("HSWP"));
  t += kZfTestBlocks;
  t += ZfProgramLines({"RDS"});
  t += ":ModeCnt = " + std::to_string(modes.size()) + "\n";
  return t;
}

}  // namespace kvtest
