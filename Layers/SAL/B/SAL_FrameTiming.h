// The frame-time model over the timing values of the camera definition
// record, the bandwidth-based frame-rate ceiling and the frame-period limit
// of the camera logic. Plain computations: no camera access, no logging.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_CameraDefinition.h"

// Largest bandwidth-based ceiling the common fill allows (bits 0x4CBEBC20).
inline constexpr float SAL_BANDWIDTH_CEILING_MAX = 100000000.0f;
// Camera register of the frame-period limit, in steps of 4 ns (0 lifts it).
inline constexpr uint32_t SAL_CAMREG_FRAME_PERIOD_LIMIT = 61;
// Lowest rate that is programmed as it is; lower rates are programmed as it.
inline constexpr float SAL_FRAME_RATE_LIMIT_MIN = 0.1f;

// Register value for a frame-rate limit: 1000000000 / rate x 0.25,
// truncated. Rates below 0.1 (and NaN) are programmed as 0.1, 2499999962.
[[nodiscard]] uint32_t SAL_FramePeriodLimitRegisterValue(float rate);

// What the frame-rate setter programs for a requested rate.
struct SAL_FrameRateProgram {
  bool lift_limit;         // write 0 into the frame-period register
  float rate;              // otherwise: the rate to program
  bool limited_by_ceiling; // the bandwidth ceiling replaced the request
};

// In a frame-rate mode (timing mode not 0) the request is programmed unless
// a positive ceiling is below it; in free run a positive ceiling is
// programmed and otherwise the limit is lifted.
SAL_FrameRateProgram SAL_ChooseFrameRateProgram(uint32_t timing_mode, float requested,
                                                float ceiling);

// Bytes of one image: width x height x bits per pixel x 0.125.
float SAL_ImageSizeBytes(uint32_t width, uint32_t height, uint32_t bits_per_pixel);

// High-frame-rate correction factor K for an uncorrected rate: the ratio,
// blended towards 1 below the boundary. Only meaningful for a boundary > 0.
float SAL_HighFpsCorrectionFactor(float rate, float boundary, float ratio);

// The frame-rate estimate. Answers the current frame rate in frames per
// second and updates the record's timing values as the model says:
// ImageSizeBytes when it was 0, MaxTheoreticalFrameRate when the link limit
// scales it, LinesPerFrame in a frame-rate mode, and CalculatedLinePeriod,
// CalculatedReadOutTime and CalculatedFrameTime. link_limit is the link
// throughput limit in bytes per second (0: none); bits_per_pixel is that of
// the current pixel format.
float SAL_EstimateFrameRate(SAL_CameraDefinition& def, uint32_t bits_per_pixel,
                            int64_t link_limit);

// The rate that MaxTheoreticalFrameRate, ImageSizeBytes and the link limit
// allow, capped at AcquisitionFrameRate's max when that is positive.
float SAL_LimitedFrameRate(const SAL_CameraDefinition& def, int64_t link_limit);
