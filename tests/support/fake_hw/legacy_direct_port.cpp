// The direct timing-generator and quadlet port (see the header).
#include "tests/support/fake_hw/legacy_direct_port.h"

#include <cstdio>

namespace fakehw {

namespace {

// Guards Table() only. It is released before a port's own lock_ is taken or the model is called,
// so the two locks never nest.
std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

// What the static slots need for one handle: the port that answers and the read to fall back on.
struct Served {
  LegacyDirectTgPort* port = nullptr;
  // The handle's own quadlet read before the port came (null: none).
  ZtReadQletFn previous_read = nullptr;
};

// The slots are plain functions without a context argument, so the handle pointer they receive is
// the one key that leads back to a port.
std::map<ZTDEVICEHANDLE*, Served>& Table() {
  static std::map<ZTDEVICEHANDLE*, Served> table;
  return table;
}

}  // namespace

LegacyDirectTgPort::LegacyDirectTgPort(std::shared_ptr<LegacyTgModel> model)
    : model_(std::move(model)) {}

LegacyDirectTgPort::~LegacyDirectTgPort() {
  std::lock_guard<std::mutex> guard(TableLock());
  auto& table = Table();
  for (auto it = table.begin(); it != table.end();) {
    // erase returns the iterator after the removed entry, so the loop header has no increment. One
    // port may serve several handles, hence the walk through the whole table.
    it = it->second.port == this ? table.erase(it) : std::next(it);
  }
}

void LegacyDirectTgPort::Install(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(TableLock());
    Served& served = Table()[handle];
    // A second install keeps the read found by the first.
    if (handle->transport.ReadQlet != &LegacyDirectTgPort::ReadQlet) {
      // Saving the port's own ReadQlet here would make a read of an unknown id call itself without
      // end.
      served.previous_read = handle->transport.ReadQlet;
    }
    // The last port installed serves the handle. It takes over the previous_read saved by an
    // earlier port whose entry is still there.
    served.port = this;
  }
  // The slots go in after the table entry exists, so a call through them already finds its port.
  handle->transport.ReadTGMemory = &LegacyDirectTgPort::ReadTGMemory;
  handle->transport.WriteTGMemory = &LegacyDirectTgPort::WriteTGMemory;
  handle->transport.WriteTGBlock = &LegacyDirectTgPort::WriteTGBlock;
  handle->transport.ReadQlet = &LegacyDirectTgPort::ReadQlet;
  handle->transport.WriteQlet = &LegacyDirectTgPort::WriteQlet;
}

void LegacyDirectTgPort::Uninstall(ZTDEVICEHANDLE* handle) {
  std::lock_guard<std::mutex> guard(TableLock());
  auto it = Table().find(handle);
  // A handle that another port has taken over since stays with that port.
  if (it != Table().end() && it->second.port == this) Table().erase(it);
}

// The pointer is used after the table lock is released, so a port has to outlive the slot calls
// running on it.
LegacyDirectTgPort* LegacyDirectTgPort::Serving(ZTDEVICEHANDLE* h) {
  std::lock_guard<std::mutex> guard(TableLock());
  auto it = Table().find(h);
  return it == Table().end() ? nullptr : it->second.port;
}

DWORD LegacyDirectTgPort::ReadTGMemory(ZTDEVICEHANDLE* h, int32_t, DWORD address, DWORD length,
                                       void* out) {
  LegacyDirectTgPort* port = Serving(h);
  // Calls refused here never reach the failure point or the log. A null buffer passes when the
  // length is 0.
  if (port == nullptr || (out == nullptr && length != 0)) return kFailed;
  return port->Read(h, address, length, static_cast<uint8_t*>(out));
}

DWORD LegacyDirectTgPort::WriteTGMemory(ZTDEVICEHANDLE* h, int32_t, DWORD address, DWORD length,
                                        const void* data) {
  LegacyDirectTgPort* port = Serving(h);
  if (port == nullptr || (data == nullptr && length != 0)) return kFailed;
  return port->Write(h, address, length, static_cast<const uint8_t*>(data), false);
}

DWORD LegacyDirectTgPort::WriteTGBlock(ZTDEVICEHANDLE* h, DWORD address, DWORD byte_count,
                                       const DWORD* words) {
  LegacyDirectTgPort* port = Serving(h);
  if (port == nullptr || (words == nullptr && byte_count != 0)) return kFailed;
  std::vector<uint8_t> bytes(byte_count);
  for (uint32_t i = 0; i < byte_count; ++i) {
    // Word i / 4 supplies its byte i % 4, lowest first, whatever the host's byte order. Six bytes
    // from 0x44332211, 0x88776655 come out as 11 22 33 44 55 66, and the upper half of the second
    // word is not sent.
    bytes[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  }
  return port->Write(h, address, byte_count, bytes.data(), true);
}

// Looks in three places in turn: the port's stored quadlets, the read saved by Install, then 0.
// Port and saved read are copied out together under one lock, so they belong to the same entry.
DWORD LegacyDirectTgPort::ReadQlet(ZTDEVICEHANDLE* h, DWORD id, DWORD* value) {
  LegacyDirectTgPort* port = nullptr;
  ZtReadQletFn previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(TableLock());
    auto it = Table().find(h);
    if (it != Table().end()) {
      port = it->second.port;
      previous = it->second.previous_read;
    }
  }
  if (port == nullptr || value == nullptr) return kFailed;
  // Lives until the function returns, so the fallback read below still counts as part of this one
  // request.
  const AccessFailurePoint::Access access(port->failure_point_.load(),
                                          AccessFailurePoint::Kind::kLegacyRequest);
  if (access.fails()) return kFailed;
  {
    // Held for the lookup only; the saved read runs without it.
    std::lock_guard<std::mutex> guard(port->lock_);
    auto it = port->qlets_.find(id);
    if (it != port->qlets_.end()) {
      *value = it->second;
      return 0;
    }
  }
  // Identity quadlets the port was not given come from the handle's own
  // transport (a USB 3.0 camera's device information).
  if (previous != nullptr) return previous(h, id, value);
  *value = 0;
  return 0;
}

DWORD LegacyDirectTgPort::WriteQlet(ZTDEVICEHANDLE* h, DWORD id, DWORD value) {
  LegacyDirectTgPort* port = Serving(h);
  if (port == nullptr) return kFailed;
  const AccessFailurePoint::Access access(port->failure_point_.load(),
                                          AccessFailurePoint::Kind::kLegacyRequest);
  {
    std::lock_guard<std::mutex> guard(port->lock_);
    // Logged ahead of both failure checks, so a failed write still shows in qlet_writes().
    port->qlet_writes_.push_back({id, value});
    if (access.fails()) return kFailed;
    // Armed with 2, the first write takes the countdown to 1 and is stored, the second takes it to
    // 0 and fails, and later writes pass because 0 means disarmed. A write failed by the failure
    // point returns earlier and does not use up a count.
    if (port->qlet_failure_countdown_ > 0 && --port->qlet_failure_countdown_ == 0) {
      return kFailed;
    }
    port->qlets_[id] = value;
  }
  // The zt cameras' TG registers and memory sit behind the quadlet port.
  port->model_->WriteQuadlet(id, value);
  return 0;
}

// Both TG write slots end here, so they share one log and one failure countdown; block only marks
// the log entry.
DWORD LegacyDirectTgPort::Write(const ZTDEVICEHANDLE* h, uint32_t address, uint32_t length,
                                const uint8_t* data, bool block) {
  const AccessFailurePoint::Access access(failure_point_.load(),
                                          AccessFailurePoint::Kind::kLegacyRequest);
  {
    std::lock_guard<std::mutex> guard(lock_);
    accesses_.push_back(
        {true, block, address, length, std::vector<uint8_t>(data, data + length), h});
    // Either failure returns before the model is touched, so its memory keeps its old contents.
    if (access.fails()) return kFailed;
    if (write_failure_countdown_ > 0 && --write_failure_countdown_ == 0) return kFailed;
  }
  model_->Write(address, data, length);
  return 0;
}

DWORD LegacyDirectTgPort::Read(const ZTDEVICEHANDLE* h, uint32_t address, uint32_t length,
                               uint8_t* out) {
  const AccessFailurePoint::Access access(failure_point_.load(),
                                          AccessFailurePoint::Kind::kLegacyRequest);
  {
    std::lock_guard<std::mutex> guard(lock_);
    accesses_.push_back({false, false, address, length, {}, h});
    // The read is already logged at this point, and a failure leaves the caller's buffer
    // unwritten.
    if (access.fails() || fail_reads_) return kFailed;
  }
  model_->Read(address, out, length);
  return 0;
}

void LegacyDirectTgPort::SetQlet(uint32_t id, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  // Goes straight into the store: neither logged nor handed to the model, unlike WriteQlet.
  qlets_[id] = value;
}

std::vector<LegacyDirectTgPort::QletWrite> LegacyDirectTgPort::qlet_writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return qlet_writes_;
}

std::vector<LegacyDirectTgPort::TgAccess> LegacyDirectTgPort::tg_accesses() const {
  std::lock_guard<std::mutex> guard(lock_);
  return accesses_;
}

void LegacyDirectTgPort::FailTgWriteAt(int nth) {
  std::lock_guard<std::mutex> guard(lock_);
  // Replaces a countdown still running; zero and negative values both disarm.
  write_failure_countdown_ = nth > 0 ? nth : 0;
}

void LegacyDirectTgPort::FailQletWriteAt(int nth) {
  std::lock_guard<std::mutex> guard(lock_);
  qlet_failure_countdown_ = nth > 0 ? nth : 0;
}

// Atomic because the slots load the pointer before they take lock_.
void LegacyDirectTgPort::SetFailurePoint(AccessFailurePoint* point) { failure_point_.store(point); }

void LegacyDirectTgPort::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The longest key is 14 characters of prefix, 8 hex digits and the terminator, 23 bytes in all.
  // Ids below 0x1000 are padded to four digits.
  char key[32];
  for (const auto& [id, value] : qlets_) {
    std::snprintf(key, sizeof(key), "ldport:qlet:0x%04X", id);
    (*state)[key] = value;
  }
}

void LegacyDirectTgPort::FailTgReads(bool fail) {
  std::lock_guard<std::mutex> guard(lock_);
  // Stays in force until cleared, where the write failures disarm themselves after one hit.
  fail_reads_ = fail;
}

}  // namespace fakehw
