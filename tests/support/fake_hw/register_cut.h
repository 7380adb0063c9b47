// What the register models of the memory chips share: a trace of the
// host's accesses to their registers and a cut at the Nth access (the board
// removed, or one register failing from then on).
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

struct RegisterAccess {
  bool write;
  uint32_t address;
  uint32_t value;
  bool operator==(const RegisterAccess&) const = default;
};

class RegisterCut {
 public:
  enum class Kind { kRemoveBoard, kFailRegister };

  // Accesses 1 to n-1 succeed; from the n-th on the board is gone, or the
  // register fails every access. Counted over the model's registers.
  void Arm(Board& board, uint32_t unit, uint64_t n, Kind kind, uint32_t reg) {
    armed_ = true;
    at_ = n;
    kind_ = kind;
    reg_ = reg;
    unit_ = unit;
    if (n <= accesses_ + 1) Apply(board);
  }
  // Called after every access of the model.
  void Count(Board& board) {
    ++accesses_;
    if (armed_ && accesses_ + 1 == at_) Apply(board);
  }
  uint64_t accesses() const { return accesses_; }

 private:
  void Apply(Board& board) {
    armed_ = false;
    if (kind_ == Kind::kRemoveBoard) {
      board.Remove();
    } else {
      board.FailNext(unit_, reg_, Board::Access::kBoth, INT_MAX);
    }
  }

  bool armed_ = false;
  uint64_t at_ = 0;
  uint64_t accesses_ = 0;
  Kind kind_ = Kind::kRemoveBoard;
  uint32_t reg_ = 0;
  uint32_t unit_ = 0;
};

}  // namespace fakehw
