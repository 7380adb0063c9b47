// Test helpers of the generic simulated camera: a camera built through its
// tables as the open path builds it (device side and sensor side), and a
// reader of the frame counter drawn into a frame.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Simulator_Handlers.h"
#include "camera_models/SAL_Definition_Simulator.h"

namespace simtest {

// A simulated camera with its device-access and sensor-layer contexts.
// with_defaults runs SAL_Set_Cam_SimulatorDefaults, as the open path does.
class SimulatedCamera {
 public:
  explicit SimulatedCamera(bool with_defaults = true)
      : dal_(new DAL_Context()), sal_(static_cast<SAL_Context*>(std::calloc(1, sizeof(SAL_Context)))),
        sim_(new Cam_Simulator()) {
    SAL_ClearContext(sal_);
    sal_->DAL_context = dal_.get();
    created_ = Cam_Simulator_Create(sim_, nullptr);
    dal_->cam_simulator = sim_;
    dal_->os_driver_handle = sim_;
    SAL_Simulator_Fill_Handlers(sal_);
    DAL_Simulator_Fill_Handlers(dal_.get());
    if (with_defaults) defaults_result_ = SAL_Set_Cam_SimulatorDefaults(sal_);
  }
  ~SimulatedCamera() {
    Cam_Simulator_Destroy(sim_);
    delete sim_;
    std::free(sal_);
  }
  SimulatedCamera(const SimulatedCamera&) = delete;
  SimulatedCamera& operator=(const SimulatedCamera&) = delete;

  DAL_Context* dal() { return dal_.get(); }
  SAL_Context* sal() { return sal_; }
  Cam_Simulator* sim() { return sim_; }
  DAL_Handlers& dev() { return dal_->handlers; }
  SAL_Handlers& sensor() { return sal_->handlers; }
  bool created() const { return created_; }
  int32_t defaults_result() const { return defaults_result_; }

 private:
  std::unique_ptr<DAL_Context> dal_;
  SAL_Context* sal_;
  Cam_Simulator* sim_;
  bool created_ = false;
  int32_t defaults_result_ = 0;
};

// Rows 0 to 6 of the digit glyphs, leftmost cell in the highest of 7 bits.
inline constexpr uint8_t kGlyphRows[10][7] = {
    {0x1C, 0x22, 0x22, 0x22, 0x22, 0x22, 0x1C}, {0x08, 0x18, 0x08, 0x08, 0x08, 0x08, 0x3E},
    {0x1C, 0x22, 0x02, 0x04, 0x08, 0x10, 0x3E}, {0x1C, 0x22, 0x02, 0x04, 0x02, 0x22, 0x1C},
    {0x04, 0x0C, 0x14, 0x3E, 0x04, 0x04, 0x0E}, {0x3E, 0x20, 0x20, 0x3C, 0x02, 0x22, 0x1C},
    {0x1C, 0x20, 0x20, 0x3C, 0x22, 0x22, 0x1C}, {0x3E, 0x22, 0x04, 0x04, 0x08, 0x08, 0x10},
    {0x1C, 0x22, 0x22, 0x1C, 0x22, 0x22, 0x1C}, {0x1C, 0x22, 0x22, 0x1E, 0x02, 0x02, 0x1C},
};

inline constexpr uint32_t kMono8 = 0x01080001;
inline constexpr uint32_t kMono12p = 0x010C0047;
inline constexpr uint32_t kMono16 = 0x01100007;

// The value of pixel (x, y) of a Mono8 or 12-bit packed frame.
inline uint32_t PixelAt(const uint8_t* frame, uint32_t width, uint32_t pfnc, uint32_t x,
                        uint32_t y) {
  const uint64_t p = static_cast<uint64_t>(y) * width + x;
  if (pfnc == kMono8) return frame[p];
  const uint64_t offset = p * 3 / 2;
  if ((x & 1u) == 0) return frame[offset] | ((frame[offset + 1] & 0x0Fu) << 8);
  return (frame[offset] >> 4) | (static_cast<uint32_t>(frame[offset + 1]) << 4);
}

// Reads the eight-digit counter drawn from cell row 1 (each cell a 2 x 2
// block of pixels, characters on a pitch of 8 cells). Answers "" when a
// character matches no digit.
inline std::string ReadCounter(const uint8_t* frame, uint32_t width, uint32_t pfnc,
                               uint32_t drawn_value) {
  std::string text;
  for (uint32_t i = 0; i < 8; ++i) {
    int found = -1;
    for (int d = 0; d < 10 && found < 0; ++d) {
      bool match = true;
      for (uint32_t r = 0; r < 9 && match; ++r) {
        for (uint32_t k = 0; k < 7 && match; ++k) {
          const bool set = r < 7 && ((kGlyphRows[d][r] >> (6 - k)) & 1u) != 0;
          const uint32_t cx = 8 * i + k;
          const uint32_t cy = 1 + r;
          for (uint32_t dy = 0; dy < 2 && match; ++dy) {
            for (uint32_t dx = 0; dx < 2 && match; ++dx) {
              const uint32_t v = PixelAt(frame, width, pfnc, 2 * cx + dx, 2 * cy + dy);
              match = set ? v == drawn_value : v != drawn_value;
            }
          }
        }
      }
      if (match) found = d;
    }
    if (found < 0) return "";
    text += static_cast<char>('0' + found);
  }
  return text;
}

}  // namespace simtest
