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
// As a camera, the personality streams only while the host has switched
// the stream on: CPU register 21 reads 1 and FPGA register 7 has the
// serializer (8), FIFO (2) and formatter (4) enabled. The frame's payload
// is the image of the camera's sensor window (UseWindow: the FPGA's crop
// and packing and the sensor's rows as the host programmed them), whatever
// payload size the host wrote into the formatter (113); the leader and
// trailer are the camera's own 128-byte blocks, each left out while the
// host's size for it (112 leader, 114 trailer) is 0. A personality without
// a sensor window (the back end's unit tests drive one bare) is the
// formatter alone: its payload is the size in 113. The payload goes out
// in pieces of the camera's transfer size, CPU register 74 (the whole
// payload in one piece while it is 0). Its leader carries the header
// words of the FPGA (register 36 names a word, a write to 37 sets it; word
// 7 the pixel format, 8 and 9 the image size, 10 and 11 the offsets) over
// the power-up words of the sensor's image (SetPowerUpHeader).
//
// The FPGA registers may live on a kit Board instead (UseBoard): requests
// 227 and 231 then write and read its unit 4 through the board's behaviours
// (a sensor chip behind register 66, for example), and a refused board
// access answers the request as failed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/zw_sensor_window.h"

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
    // Bytes of the leader and trailer blocks when they are sent.
    uint32_t leader_size = kBlockBytes;
    uint32_t trailer_size = kBlockBytes;
    // The leader's 32-bit words by number (word 7 the pixel format at byte
    // 28, 8 and 9 the image size at 32 and 36, ...) under the magic word
    // and the block id.
    std::map<uint32_t, uint32_t> header;
    bool magic = true;
    uint16_t status = 0;
    // This payload piece (from 0) never leaves the camera: the pieces after
    // it and the trailer move up one host transfer (-1: none lost).
    int32_t lost_piece = -1;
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
  // The stream's payload is the image of this sensor window from now on
  // (nullptr: the formatter's payload size, register 113). The window
  // outlives its use here.
  void UseWindow(const ZwSensorWindow* window);

  // Sends one frame when the host has transfers for all of its blocks;
  // answers whether it was sent. Nothing of the frame is made when it
  // cannot go.
  bool SendFrame(UsbBus* bus, UsbDevice* device, const Frame& frame);

  // The registers of the stream.
  static constexpr uint32_t kCpuStream = 21;
  static constexpr uint32_t kCpuTransferSize = 74;
  static constexpr uint32_t kFpgaControl = 7;
  static constexpr uint32_t kFpgaLeaderSize = 112;
  static constexpr uint32_t kFpgaPayloadSize = 113;
  static constexpr uint32_t kFpgaTrailerSize = 114;
  // FPGA register 7: serializer, FIFO and formatter enabled.
  static constexpr uint32_t kControlStreaming = 8 | 2 | 4;
  static constexpr uint32_t kFpgaHeaderAddress = 36;
  static constexpr uint32_t kFpgaHeaderData = 37;
  static constexpr uint32_t kHeaderWordMask = 0x3FF;
  static constexpr uint32_t kHeaderWordPixelFormat = 7;
  static constexpr uint32_t kHeaderWordWidth = 8;
  static constexpr uint32_t kHeaderWordHeight = 9;
  // The header words of the image at power-up, before the host sets any.
  void SetPowerUpHeader(uint32_t pixel_format, uint32_t width, uint32_t height);
  // A word of the next leader: the host's, else the power-up one, else 0.
  uint32_t HeaderWord(uint32_t word) const;
  // The host has switched the stream on (CPU 21 and FPGA 7).
  bool Streaming() const;
  // The frame the camera's registers and its sensor window lay out.
  Frame StreamFrame() const;
  // The camera's frame period: one frame of the registers' layout while
  // streaming (as SendFrame); nothing otherwise. Answers whether one went.
  bool SendStreamFrame(UsbBus* bus, UsbDevice* device);
  // The block id the next frame carries in its leader and trailer (the
  // first frame's is 1).
  uint64_t next_block_id() const;
  // Byte k of the payload of the frame with that block id: a ramp that
  // steps by one a byte from the block id times 13.
  static uint8_t PayloadByte(uint64_t block_id, size_t k) {
    return static_cast<uint8_t>(block_id * 13u + k);
  }

  // What the personality holds besides a board's registers, under "zw:"
  // keys (0 left out): its own registers ("zw:cpu:<register>" for the CPU's,
  // "zw:fpga:<register>" for the FPGA's it keeps without a board), the
  // header words the host set ("zw:header:<word>") and the block id of the
  // next frame ("zw:next_block_id", a counter). The write log is left out.
  // It does not read the board: the personality takes its own lock before
  // the board's, so the camera adds this beside the board's snapshot, never
  // as a state source of the board.
  void AddState(DeviceState* state) const;

 private:
  uint32_t FpgaLocked(uint32_t reg) const;
  uint32_t CpuLocked(uint32_t reg) const;

  mutable std::mutex lock_;
  std::map<uint32_t, std::map<uint32_t, uint32_t>> regs_;
  std::vector<Write> writes_;
  uint32_t stream_info_ = 0;
  Board* board_ = nullptr;
  const ZwSensorWindow* window_ = nullptr;
  uint64_t next_block_id_ = 1;
  std::map<uint32_t, uint32_t> power_up_header_;
  std::map<uint32_t, uint32_t> header_words_;
  // The buffers the payloads are made in, which the queued packets read.
  std::mutex frame_memory_lock_;
  UsbFrameMemory frame_memory_;  // under frame_memory_lock_ and the bus lock
};

}  // namespace fakehw
