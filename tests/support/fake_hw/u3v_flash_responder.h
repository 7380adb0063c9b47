// The vendor flash requests of a USB3 Vision camera: command-63 packets
// (prefix 0x55335670) on the camera's control endpoints, served by the kit's
// USB SPI flash relay, next to the GenCP traffic that the device model
// serves. The responder takes the control endpoints of a U3vUsbCamera over
// (the bus's endpoint hooks) and passes every other packet on to the model.
//
// The camera serves one request at a time: a packet that arrives while a
// request (GenCP or vendor) still waits for its final answer is refused
// (not taken, no answer) and counted as an interleave.
//
// Once the device model refuses what a camera does not serve
// (U3vDevice::RefuseUnserved), a vendor request whose code the camera's
// flash relay does not serve (select, send, receive, deselect, read set-up,
// read data) is answered failed and recorded among the model's faults, and
// so is a packet refused because another request was still open.
//
// Replies to the next vendor requests can be planned (first in first out):
// pending acknowledges before the answer, a failure status, a wrong id echo,
// a data length larger than the acknowledge holds, or silence.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "tests/support/fake_hw/u3v_device_model.h"
#include "tests/support/fake_hw/usb_spi_flash.h"

namespace fakehw {

class U3vFlashResponder {
 public:
  static constexpr uint32_t kPrefix = 0x55335670u;
  static constexpr uint16_t kCommand = 63;
  static constexpr uint16_t kPending = 136;
  static constexpr uint16_t kFailure = 138;

  struct Plan {
    uint32_t pendings = 0;      // pending acknowledges first
    bool final_answer = true;   // false: only the pendings (no final answer)
    uint16_t status = 0;        // status of the final answer
    bool wrong_id = false;      // the final answer echoes another id
    uint16_t length_field = 0;  // non-zero: the data length the final answer claims
    bool silent = false;        // no answer at all
  };
  // A vendor request as it arrived.
  struct Command {
    uint16_t flags = 0;
    uint16_t length = 0;
    uint16_t request_id = 0;
    uint16_t direction = 0;
    uint16_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t data_length = 0;
    size_t packet_size = 0;
    std::vector<uint8_t> data;
  };

  U3vFlashResponder(U3vUsbCamera* camera, UsbSpiFlash* flash);

  void PlanNext(const Plan& plan);
  std::vector<Command> commands() const;
  // Packets refused because another request was still open.
  int interleaves() const;

 private:
  int OnOut(const uint8_t* data, int length, int* transferred);
  int OnIn(uint8_t* data, int length, int* transferred);
  std::vector<uint8_t> Ack(uint16_t status, uint16_t length_field, uint16_t id,
                           const std::vector<uint8_t>& data) const;

  U3vUsbCamera* camera_;
  UsbSpiFlash* flash_;
  mutable std::mutex lock_;
  std::deque<Plan> plans_;
  std::deque<std::vector<uint8_t>> answers_;  // vendor acknowledges not yet read
  std::vector<Command> commands_;
  enum class Open { kNone, kVendor, kGenCP } open_ = Open::kNone;
  int interleaves_ = 0;
};

}  // namespace fakehw
