// A camera for the common sensor handler tests: a sensor-layer context with
// the defaults and the common fill, whose device-access SetReg and GetReg
// reach a kit board (unit 4, register number as address). A board access
// that fails answers -1010.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/fake_hw/board.h"

namespace sal_common_test {

// Reg, SetReg and WritesTo look at this unit alone, while the two device-access functions pass on
// whatever unit their caller names; WriteCount takes the whole board's log.
inline constexpr uint32_t kUnit = DAL_UNIT_CAMERA_REG;

// The cast is unchecked, so backend_state must hold a fakehw::Board before any handler reaches a
// register.
inline GC_ERROR SetRegToBoard(DAL_Context* dal, uint32_t unit, uint32_t address, uint32_t value) {
  auto* board = static_cast<fakehw::Board*>(dal->backend_state);
  return board->WriteReg(unit, address, value) ? GC_ERR_SUCCESS : GC_ERR_IO;
}

inline GC_ERROR GetRegFromBoard(DAL_Context* dal, uint32_t unit, uint32_t address,
                                uint32_t* value) {
  auto* board = static_cast<fakehw::Board*>(dal->backend_state);
  return board->Read(unit, address, value) ? GC_ERR_SUCCESS : GC_ERR_IO;
}

struct Attributes {
  uint32_t sensor_type = 1;
  uint32_t digital_lines_type = 1;
  uint32_t interface_type = 2;
};

class BoardCamera {
 public:
  explicit BoardCamera(const Attributes& attributes = {})
      : dal_(static_cast<DAL_Context*>(std::calloc(1, sizeof(DAL_Context)))),
        ctx_(sal_test::MakeZeroContext()) {
    // Points at a member of this object, so a BoardCamera must stay where it was built: a moved
    // one would still name the old board.
    dal_->backend_state = &board_;
    dal_->handlers.SetReg = SetRegToBoard;
    dal_->handlers.GetReg = GetRegFromBoard;
    DAL_CameraAttributes attrs{};
    attrs.model_id = 1;
    attrs.sensor_type = attributes.sensor_type;
    attrs.digital_lines_type = attributes.digital_lines_type;
    attrs.interface_type = attributes.interface_type;
    // Success is 1 here, not GC_ERR_SUCCESS. EXPECT lets the constructor run on after a mismatch,
    // with the test marked failed.
    EXPECT_EQ(DAL_SetAttributes(dal_.get(), &attrs), 1);
    ctx_->DAL_context = dal_.get();
    SAL_Default_Fill_Handlers(ctx_.get());
    // Runs after the defaults so that the slots it fills replace theirs.
    SAL_Common_Fill_Handlers(ctx_.get());
  }

  SAL_Context* ctx() { return ctx_.get(); }
  SAL_Handlers& slots() { return ctx_->handlers; }
  SAL_CameraDefinition& def() { return ctx_->definition; }
  fakehw::Board& board() { return board_; }
  DAL_Context* dal() { return dal_.get(); }

  // Reads the board directly, past the GetReg handler, so a test can check a register without
  // using the path under test.
  uint32_t Reg(uint32_t address) const { return board_.Get(kUnit, address); }
  void SetReg(uint32_t address, uint32_t value) { board_.Set(kUnit, address, value); }
  std::vector<uint32_t> WritesTo(uint32_t address) const {
    return board_.WritesTo(kUnit, address);
  }
  size_t WriteCount() const { return board_.write_log().size(); }

 private:
  struct Free {
    void operator()(DAL_Context* p) const { std::free(p); }
  };
  // Declared first and so destroyed last, after both contexts that lead to it.
  fakehw::Board board_;
  std::unique_ptr<DAL_Context, Free> dal_;
  sal_test::ContextPtr ctx_;
};

// Makes an enumeration available with the given options (the list must
// outlive the context).
template <size_t N>
void MakeEnum(SAL_FeatureEnum& feature, const uint32_t (&options)[N]) {
  feature.available = 1;
  feature.list = options;
  // N comes from the array's type, so {1, 2, 4} gives 3; the feature's current value is left as it
  // was.
  feature.count = static_cast<uint32_t>(N);
}

}  // namespace sal_common_test
