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

}  // namespace kvtest
