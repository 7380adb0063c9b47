// The SPI NOR flash behind a USB camera's controller, as the controller
// relays it: SPI transactions made of select, send, receive and deselect
// requests, the controller's own read set-up and read-data pair, and the
// ZW personality's one combined transaction per request. The cells are the
// kit's NOR chip (kvtest::NorFlash), so power cuts and tears work as there.
//
// The relay behaves as a real part: a page program or erase needs the write
// enable latch (else it is ignored and counted), clears it, and leaves the
// part busy for a set number of status reads, during which other commands
// are ignored and counted; a page program wraps at its 256-byte page.
//
// Every request is logged, and a fault can be planned for the n-th request
// from now: the transport then refuses it or stays silent.
//
// AttachSpiFlash puts the relay behind the maker's USB command responder
// (requests 0xBA, 0xB0, 0xB1, 0xB9, 0xE4, 0xE6 and the ZW request 23).
//
// Controllers that program on their own (the legacy FX3 from firmware 2.7)
// also take a program set-up through 0xE4 (02 and the address) followed by
// 0xE8 with the data: the controller sets the latch, programs page by page
// and waits for the part itself, so the part is never seen busy after it.
// Busy times can also be scripted on a clock the test gives.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/usb_command_responder.h"

namespace fakehw {

class UsbSpiFlash {
 public:
  static constexpr uint16_t kSelect = 0xBA;
  static constexpr uint16_t kSend = 0xB0;
  static constexpr uint16_t kReceive = 0xB1;
  static constexpr uint16_t kDeselect = 0xB9;
  static constexpr uint16_t kReadSetup = 0xE4;
  static constexpr uint16_t kReadData = 0xE6;
  static constexpr uint16_t kZwRequest = 23;
  static constexpr uint16_t kProgramData = 0xE8;
  static constexpr uint32_t kPage = 256;

  // One request as the relay got it.
  struct Request {
    uint16_t code = 0;
    uint16_t value = 0;         // ZW: bytes read back
    std::vector<uint8_t> data;  // bytes sent
    uint32_t asked = 0;         // bytes asked for (receive, read data, ZW read back)
  };
  // One operation that reached the part.
  struct Op {
    enum Kind { kProgram, kErase, kRead } kind;
    uint32_t address;
    uint32_t length;
  };
  enum class Fault { kNone, kRefuse, kSilence };

  explicit UsbSpiFlash(kvtest::NorFlash* chip) : chip_(chip) {}

  // Serves one request: false when the relay refuses it (a planned refusal,
  // or a program or erase the chip refused). *silent is set for a planned
  // silence (nothing is carried out then).
  bool Handle(const Request& request, std::vector<uint8_t>* answer, bool* silent);

  // Status reads that see the part busy after each program and erase.
  void SetBusyReads(uint32_t after_program, uint32_t after_erase);
  // The part stays busy after its next program or erase.
  void SetStuckBusy(bool stuck);
  // The part is busy for a time after each program and erase, read on the
  // given clock (milliseconds), besides the busy status reads.
  void SetBusyTimes(std::function<uint32_t()> clock, uint32_t after_program_ms,
                    uint32_t after_erase_ms);
  // Largest read-data request served (256 by default).
  void SetReadDataLimit(uint32_t bytes);
  // The n-th request from now (n >= 1) meets the fault.
  void PlanFault(uint32_t n, Fault fault);
  // The first request from now for which the predicate holds meets the
  // fault (the predicate sees every request in order, under the lock).
  void PlanFaultWhen(std::function<bool(const Request&)> when, Fault fault);

  std::vector<Request> requests() const;
  std::vector<Op> ops() const;
  void ClearLogs();
  // Programs and erases ignored for want of the write enable latch, commands
  // ignored while busy, sends outside a selection.
  int ignored_without_enable() const;
  int ignored_while_busy() const;
  int unselected_sends() const;
  // Page programs that ran past the end of their page (and wrapped).
  int page_wraps() const;
  bool write_enabled() const;

  // What the relay and the part behind it hold, under "spi:" keys (0 left
  // out): the selection ("spi:selected"), the bytes of the transaction
  // sent so far ("spi:tx_bytes") and received ("spi:rx_offset"), the write
  // enable latch ("spi:write_enabled"), the part's busy status reads left
  // ("spi:busy_reads_left") and stuck busy ("spi:stuck"), the controller's
  // read address ("spi:read_address") and program set-up
  // ("spi:program_set_up", "spi:program_address"), and the cells of every
  // 64 KiB block the relay has programmed or erased since it was made, as
  // one digest a block ("spi:cells:<address>", left out while the block is
  // erased; blocks the relay never wrote are left out too, so a look costs
  // nothing while the host does not write the part). Counters:
  // "spi:ignored_without_enable",
  // "spi:ignored_while_busy", "spi:unselected_sends", "spi:page_wraps". The
  // request and operation logs and the planned faults are left out.
  void AddState(DeviceState* state) const;
  static constexpr uint32_t kDigestBlock = 0x10000;

 private:
  bool Execute();  // runs the command of the finished transaction
  uint8_t StatusLocked();
  bool BusyByTime() const;
  void StartBusyTime(uint32_t ms);
  // Notes the digest blocks a program or erase of the range reaches.
  void Touch(uint32_t address, uint32_t length);

  kvtest::NorFlash* chip_;
  mutable std::mutex lock_;
  bool selected_ = false;
  std::vector<uint8_t> tx_;
  uint32_t rx_offset_ = 0;
  bool wel_ = false;
  uint32_t busy_left_ = 0;
  bool stuck_ = false;
  bool stuck_armed_ = false;
  uint32_t busy_program_ = 2;
  uint32_t busy_erase_ = 5;
  uint32_t read_address_ = 0;
  uint32_t program_address_ = 0;
  bool program_set_up_ = false;
  uint32_t read_limit_ = kPage;
  std::function<uint32_t()> clock_;
  uint32_t busy_program_ms_ = 0;
  uint32_t busy_erase_ms_ = 0;
  uint32_t busy_until_ = 0;
  uint32_t fault_at_ = 0;
  Fault fault_ = Fault::kNone;
  std::function<bool(const Request&)> when_;
  Fault when_fault_ = Fault::kNone;
  std::vector<Request> requests_;
  std::vector<Op> ops_;
  int no_enable_ = 0;
  int while_busy_ = 0;
  int unselected_ = 0;
  int wraps_ = 0;
  std::set<uint32_t> touched_blocks_;  // by digest block number
};

// Answers the relay's requests (and request 23) on the responder.
void AttachSpiFlash(UsbCommandResponder* responder, UsbSpiFlash* flash);
// Whether a transfer set-up (request 0xE4, two little-endian words) is a
// register select of the camera's FPGA, 8 bits long, rather than the
// flash's command and address (32 bits).
bool IsFpgaSelect(const UsbCommandResponder::Command& command);
// The relay's answer to one command: for a controller whose request handler
// serves other parts too and passes the flash's share on.
UsbCommandResponder::Reply ServeSpiFlash(UsbSpiFlash* flash,
                                         const UsbCommandResponder::Command& command);

}  // namespace fakehw
