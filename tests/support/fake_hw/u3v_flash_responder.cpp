/*
 * Answers the control endpoints of the USB camera model, sorting each packet the host writes into
 * a vendor flash request or a GenCP command. GenCP packets go to the register model, and vendor
 * requests run on the flash relay at once, with their answers queued for later reads. One exchange
 * is open at a time: open_ tells a read whether to take from the queue or ask the register model,
 * and a write in between is refused. The lock guards this state, the plans and the command record,
 * and is not held while the relay or the register model handles a packet.
 */
#include "tests/support/fake_hw/u3v_flash_responder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace fakehw {

namespace {
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr uint16_t kGenCPPendingAck = 0x0805;
}  // namespace

U3vFlashResponder::U3vFlashResponder(U3vUsbCamera* camera, UsbSpiFlash* flash)
    : camera_(camera), flash_(flash) {
  // Both handlers keep a bare this, so the responder must stay in place as long as the endpoints
  // can call them.
  camera_->usb()->OnBulkOut(U3vUsbCamera::kControlOut,
                            [this](const uint8_t* data, int length, int* transferred) {
                              return OnOut(data, length, transferred);
                            });
  camera_->usb()->OnBulkIn(U3vUsbCamera::kControlIn,
                           [this](uint8_t* data, int length, int* transferred) {
                             return OnIn(data, length, transferred);
                           });
}

// Plans are used in order, one for each vendor request that reaches the relay. GenCP commands and
// refused requests leave them queued.
void U3vFlashResponder::PlanNext(const Plan& plan) {
  std::lock_guard<std::mutex> guard(lock_);
  plans_.push_back(plan);
}

std::vector<U3vFlashResponder::Command> U3vFlashResponder::commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

int U3vFlashResponder::interleaves() const {
  std::lock_guard<std::mutex> guard(lock_);
  return interleaves_;
}

// The length field is passed apart from the data so that a plan can announce a size the payload
// does not have.
std::vector<uint8_t> U3vFlashResponder::Ack(uint16_t status, uint16_t length_field, uint16_t id,
                                            const std::vector<uint8_t>& data) const {
  std::vector<uint8_t> ack(12 + data.size());
  std::memcpy(ack.data(), &kPrefix, 4);
  Put16(ack.data() + 4, status);
  Put16(ack.data() + 6, kCommand);
  Put16(ack.data() + 8, length_field);
  Put16(ack.data() + 10, id);
  if (!data.empty()) std::memcpy(ack.data() + 12, data.data(), data.size());
  return ack;
}

int U3vFlashResponder::OnOut(const uint8_t* data, int length, int* transferred) {
  uint32_t prefix = 0;
  if (length >= 4) std::memcpy(&prefix, data, 4);
  // The last header field ends at byte 22, so the length test also keeps the reads below inside
  // the packet.
  const bool vendor = length >= 22 && prefix == kPrefix && Get16(data + 6) == kCommand;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A write during an open exchange is dropped with zero bytes transferred, yet returns success.
    // It is counted even when faults are not recorded.
    if (open_ != Open::kNone) {
      ++interleaves_;
      *transferred = 0;
      if (camera_->regs()->refuses_unserved()) {
        camera_->regs()->RecordFault(
            std::string(vendor ? "vendor request" : "GenCP command") +
            " sent while the camera still answers the one before (not taken)");
      }
      return 0;
    }
    if (!vendor) open_ = Open::kGenCP;
  }
  if (!vendor) {
    *transferred = static_cast<int>(camera_->regs()->Send(data, static_cast<uint32_t>(length)));
    return 0;
  }
  *transferred = length;
  Command c;
  c.packet_size = static_cast<size_t>(length);
  c.flags = Get16(data + 4);
  c.length = Get16(data + 8);
  c.request_id = Get16(data + 10);
  c.direction = Get16(data + 12);
  c.request = Get16(data + 14);
  c.value = Get16(data + 16);
  c.index = Get16(data + 18);
  c.data_length = Get16(data + 20);
  c.data.assign(data + 22, data + length);

  // The camera's firmware relays these requests to its flash and serves
  // no other.
  static constexpr uint16_t kServed[] = {UsbSpiFlash::kSelect,   UsbSpiFlash::kSend,
                                         UsbSpiFlash::kReceive,  UsbSpiFlash::kDeselect,
                                         UsbSpiFlash::kReadSetup, UsbSpiFlash::kReadData};
  if (camera_->regs()->refuses_unserved() &&
      std::find(std::begin(kServed), std::end(kServed), c.request) == std::end(kServed)) {
    char text[128];
    std::snprintf(text, sizeof(text),
                  "vendor request %u (value 0x%X, index 0x%X, data length %u) not served",
                  static_cast<unsigned>(c.request), static_cast<unsigned>(c.value),
                  static_cast<unsigned>(c.index), static_cast<unsigned>(c.data_length));
    camera_->regs()->RecordFault(text);
    std::lock_guard<std::mutex> guard(lock_);
    commands_.push_back(c);
    open_ = Open::kVendor;
    answers_.push_back(Ack(kFailure, 0, c.request_id, {}));
    return 0;
  }
  UsbSpiFlash::Request request;
  request.code = c.request;
  request.value = c.value;
  if (c.direction == 1) {
    request.asked = c.data_length;
  } else {
    request.data = c.data;
  }
  std::vector<uint8_t> answer;
  bool silent = false;
  // The flash acts before the plan is consulted, so a silent or altered answer does not undo what
  // the request did.
  const bool ok = flash_->Handle(request, &answer, &silent);

  std::lock_guard<std::mutex> guard(lock_);
  commands_.push_back(c);
  Plan plan;
  if (!plans_.empty()) {
    plan = plans_.front();
    plans_.pop_front();
  }
  if (silent || plan.silent) return 0;  // nothing opens: the host gives up
  open_ = Open::kVendor;
  // Each pending answer takes one read: two pendings and a final answer keep the exchange open for
  // three.
  for (uint32_t i = 0; i < plan.pendings; ++i)
    answers_.push_back(Ack(kPending, 20, c.request_id, {}));
  if (!plan.final_answer) {
    if (answers_.empty()) open_ = Open::kNone;
    return 0;
  }
  // A relay failure outranks the planned status. A wrong id is the request's plus one, so 7 is
  // answered as 8 and 65535 wraps to 0.
  const uint16_t status = !ok ? kFailure : plan.status;
  const uint16_t id = plan.wrong_id ? static_cast<uint16_t>(c.request_id + 1) : c.request_id;
  const uint16_t length_field =
      plan.length_field != 0 ? plan.length_field : static_cast<uint16_t>(answer.size());
  answers_.push_back(Ack(status, length_field, id, answer));
  return 0;
}

int U3vFlashResponder::OnIn(uint8_t* data, int length, int* transferred) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (open_ == Open::kVendor) {
      std::vector<uint8_t> ack = std::move(answers_.front());
      answers_.pop_front();
      // A short host buffer gets the front of the answer; the rest is lost, as the answer has
      // already left the queue.
      const int n = std::min<int>(length, static_cast<int>(ack.size()));
      std::memcpy(data, ack.data(), static_cast<size_t>(n));
      *transferred = n;
      // The request is over once its last planned answer is read.
      if (answers_.empty()) open_ = Open::kNone;
      return 0;
    }
  }
  const uint32_t n = camera_->regs()->Receive(data, static_cast<uint32_t>(length), 0);
  *transferred = static_cast<int>(n);
  std::lock_guard<std::mutex> guard(lock_);
  // An empty read ends the exchange too, so the host can send again after a timeout.
  if (n == 0) {
    open_ = Open::kNone;
    return LIBUSB_ERROR_TIMEOUT;
  }
  // A pending acknowledge keeps the exchange open, since the final one is still to be read.
  if (n >= 8 && Get16(data + 6) == kGenCPPendingAck) return 0;
  open_ = Open::kNone;
  return 0;
}

}  // namespace fakehw
