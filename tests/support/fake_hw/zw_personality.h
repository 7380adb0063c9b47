// A family ZW USB camera as its USB requests and its stream see it: camera
// CPU registers behind the request that names them (value 1 writes the
// first 4 data bytes, value 0 reads), FPGA registers behind requests 227
// (write: index = register, data = the value's bytes as they lie in memory)
// and 231 (read), both kept in one log of writes in order; FPGA register 63
// answers the stream information word after a write of 2. Frames go out on
// endpoint 0x81 as a 128-byte leader ("U3VL", or no magic), the payload in
// pieces of the transfer size and a 128-byte trailer ("U3VT", or no magic)
// with its 16-bit status at byte 16; a frame may come without leader or
// without trailer.
//
// The FPGA registers may live on a kit Board instead (UseBoard): requests
// 227 and 231 then write and read its unit 4 through the board's behaviours
// (a sensor chip behind register 66, for example), and a refused board
// access answers the request as failed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace fakehw {

class ZwPersonality {
 public:
  static constexpr uint8_t kStreamIn = 0x81;
  static constexpr size_t kBlockBytes = 128;
  static constexpr size_t kStatusOffset = 16;

  struct Write {
    uint32_t unit;  // 1 CPU, 4 FPGA
    uint32_t reg;
    uint32_t value;
    bool operator==(const Write& o) const {
      return unit == o.unit && reg == o.reg && value == o.value;
    }
  };
  struct Frame {
    uint32_t payload_size = 0;
    uint32_t transfer_size = 1048576;
    bool leader = true;
    bool trailer = true;
    bool magic = true;
    uint16_t status = 0;
  };

  // Installs the handlers of requests 227 and 231 and of the CPU registers
  // the back end uses (18, 21, 22, 63 to 74).
  void Attach(UsbCommandResponder* responder);
  void Set(uint32_t unit, uint32_t reg, uint32_t value);
  uint32_t Get(uint32_t unit, uint32_t reg) const;
  std::vector<Write> writes() const;
  void ClearWrites();
  // The word FPGA register 63 reads after a write of 2.
  void SetStreamInfo(uint32_t value);
  // FPGA register requests go to this board's unit 4 from now on (nullptr:
  // back to the personality's own registers). Set and Get keep using the
  // personality's own registers.
  void UseBoard(Board* board);
  static constexpr uint32_t kBoardUnit = 4;

  // Sends one frame when the host has transfers for all of its blocks;
  // answers whether it was sent.
  bool SendFrame(UsbBus* bus, UsbDevice* device, const Frame& frame);

 private:
  mutable std::mutex lock_;
  std::map<uint32_t, std::map<uint32_t, uint32_t>> regs_;
  std::vector<Write> writes_;
  uint32_t stream_info_ = 0;
  Board* board_ = nullptr;
  uint64_t next_block_id_ = 1;
};

}  // namespace fakehw
