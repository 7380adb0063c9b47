// Flash self-test: writes a sample partition table and one partition through
// a fixed-partition context of its own, kept for the process.
#pragma once

#include <cstdint>

#include "Layers/FAL/FAL_Context.h"

// The sample partition table (637 bytes) and the text written to its
// partition 419.
extern const char FAL_SelfTestSampleTable[];
extern const char FAL_SelfTestSampleText[];

// Runs the self-test over the simulated camera's flash.
[[nodiscard]] int32_t FAL_Flash_Simulate();
// Runs the self-test over any memory context with a sector size.
[[nodiscard]] int32_t FAL_Flash_SimulateOn(MAL_Context* mal_ctx);

// Writes length bytes to the file selected in ctx: opens it for writing,
// writes pieces of at most the transfer size and closes it on every path.
[[nodiscard]] int32_t WriteToFile(FAL_Context* ctx, const char* text, uint32_t length);
