// The copy processor (type 34): moves an image's bytes, from its first pixel
// with line padding and every frame, into the caller memory named by the
// output buffer's external_output, split in equal shares over the workers.
#pragma once

#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"

// One partition's share of the copy; the processor keeps one per partition
// index and points each partition context at its record.
struct IP_CopyPartition {
  const uint8_t* source;
  uint8_t* destination;
  uint64_t length;
};

void IP_Copy_Fill(ImageProcessor* stage);
