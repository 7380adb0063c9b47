// Final data (type 29): removes column fixed-pattern noise with the help of
// reference rows sent with the image, then cuts those rows off. Works in
// place on the input buffer.
#pragma once

#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"

struct DataFinalPartition;
typedef void (*DataFinalCorrectFunction)(const DataFinalPartition* partition);

// One range of rows to correct: every sample p of column x becomes
// (p - averages[x]) x gain + offset in single precision (one fused
// multiply-add), limited to [lower, upper] and truncated.
struct DataFinalPartition {
  uint8_t* first;         // first sample of the range's rows
  const float* averages;  // W column averages to subtract
  uint32_t width;         // W
  uint32_t rows;
  float offset;  // the input's black level
  float lower;   // 0
  float upper;   // 255 or 65535
  float gain;    // 1.06
  DataFinalCorrectFunction correct;
};

// The processor's private data.
struct DataFinalEnvironment {
  float* averages;             // W column averages, 32-byte aligned
  uint32_t averages_capacity;  // bytes
  float* history;              // running average (mode 6), second half (modes 3 and 5)
  uint32_t history_capacity;   // bytes
  // The history holds a running average that mode 6 may smooth with:
  // cleared when the buffer is made anew and when modes 3 and 5 overwrite it.
  bool history_valid;
  DataFinalPartition partitions[kMaxProcessorThreads];
};

// The correction for samples of one or two bytes; with allow_vector false,
// its plain scalar form.
DataFinalCorrectFunction DIRI_ApplyDataFinal_CorrectFunction(uint32_t sample_bytes,
                                                             bool allow_vector);

void DIRI_ApplyDataFinal_Fill(ImageProcessor* stage);
