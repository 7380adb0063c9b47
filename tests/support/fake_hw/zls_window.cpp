#include "tests/support/fake_hw/zls_window.h"

#include <cmath>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

namespace {
constexpr uint32_t kRegOperation = 64;
constexpr uint32_t kRegStatusIndex = 67;
constexpr uint32_t kRegStatusValue = 68;
constexpr uint32_t kRegCommand = 70;
constexpr uint32_t kRegArgument = 71;
constexpr uint32_t kRegInterface = 86;
constexpr uint32_t kInterfaceRequest = 0x40000000u;
constexpr uint32_t kOpFetchStatus = 16;
constexpr uint32_t kOpSetCommand = 32;
constexpr uint32_t kOpGetCommand = 64;
}  // namespace

void ZlsWindow::SetStatusTemperature(uint32_t index, double celsius) {
  std::lock_guard<std::mutex> guard(lock_);
  status_[index & 3u] = static_cast<int16_t>(std::lround(celsius * 100.0));
}

bool ZlsWindow::cooling_on() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cooling_;
}

double ZlsWindow::target_c() const {
  std::lock_guard<std::mutex> guard(lock_);
  return target_ / 100.0;
}

std::vector<ZlsWindow::Command> ZlsWindow::commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

std::vector<uint32_t> ZlsWindow::operations() const {
  std::lock_guard<std::mutex> guard(lock_);
  return operations_;
}

void ZlsWindow::OnOperation(Board& board, uint32_t unit, uint32_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  operations_.push_back(code);
  pending_ = code;
  busy_left_ = options_.busy_reads;
  const uint32_t command = board.Get(unit, kRegCommand);
  switch (code) {
    case kOpFetchStatus:
      for (int i = 0; i < 4; ++i) fetched_[i] = status_[i];
      break;
    case kOpSetCommand: {
      const uint32_t argument = board.Get(unit, kRegArgument);
      commands_.push_back({command, argument});
      if (command == 0) cooling_ = argument != 0;
      if (command == 1) target_ = static_cast<int32_t>(argument);
      break;
    }
    case kOpGetCommand:
      board.Set(unit, kRegArgument, command == 0 ? (cooling_ ? 1u : 0u)
                                                 : static_cast<uint32_t>(target_));
      break;
    default:
      break;
  }
}

uint32_t ZlsWindow::ReadOperation() {
  std::lock_guard<std::mutex> guard(lock_);
  if (pending_ == 0) return 0;
  if (options_.never_finishes) return pending_;
  if (busy_left_ > 0) {
    --busy_left_;
    return pending_;
  }
  pending_ = 0;
  return 0;
}

uint32_t ZlsWindow::StatusValue(uint32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint16_t>(fetched_[index & 3u]);
}

std::shared_ptr<ZlsWindow> InstallZlsWindow(Board& board, uint32_t unit,
                                            const ZlsWindow::Options& options) {
  auto window = std::make_shared<ZlsWindow>(options);
  board.OnWrite(unit, kRegOperation,
                [window, unit](Board& b, uint32_t code) { window->OnOperation(b, unit, code); });
  board.OnRead(unit, kRegOperation, [window](Board&, uint32_t) { return window->ReadOperation(); });
  board.OnRead(unit, kRegStatusValue, [window, unit](Board& b, uint32_t) {
    return window->StatusValue(b.Get(unit, kRegStatusIndex));
  });
  const uint32_t reading = options.interface_reading;
  board.OnWrite(unit, kRegInterface, [unit, reading](Board& b, uint32_t value) {
    if (value == kInterfaceRequest) b.Set(unit, kRegInterface, reading);
  });
  return window;
}

}  // namespace fakehw
