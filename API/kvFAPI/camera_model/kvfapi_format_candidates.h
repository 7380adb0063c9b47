// The candidate lists of the transport format choice: for each combination
// of packing, bit depth and tap count, the transport pixel formats a camera
// is asked for, in order. The lists are project data
// (kvfapi_format_candidates.csv), turned into code at build time.
#pragma once

#include <cstdint>

// When an accepted candidate is taken.
enum KvCandidateCondition : uint8_t {
  KV_CANDIDATE_ALWAYS,
  KV_CANDIDATE_RAW32_ONLY,    // only for a 32-bit raw output format
  KV_CANDIDATE_ROLLING_ONLY,  // only with a rolling shutter
};

struct KvFormatCandidate {
  uint32_t code;
  KvCandidateCondition condition;
};

// Which output packing a list serves.
enum KvCandidatePacking : uint8_t {
  KV_CANDIDATES_UNPACKED,  // the tap count selects the list
  KV_CANDIDATES_PFNC,      // packed from the least significant bit
  KV_CANDIDATES_GROUPED,   // packed in groups
};

struct KvFormatCandidateList {
  KvCandidatePacking packing;
  uint8_t depth;
  uint8_t taps;              // unpacked lists; 0 for packed ones
  bool tof_readout_step;     // the time-of-flight readout step follows
  uint16_t first;            // index into kKvFormatCandidates
  uint16_t count;
  uint8_t severity;          // of the message
  const char* message;       // when the camera accepts none
};

struct KvNamedPixelFormat {
  const char* name;
  uint32_t code;
};

#include "API/kvFAPI/camera_model/kvfapi_format_candidates.gen.h"

static_assert(kKvFormatCandidateListCount == 24, "24 cases have a candidate list");
static_assert(kKvFormatCandidatesLongest == 34,
              "a search probes at most 34 codes (8 bits, one tap)");
