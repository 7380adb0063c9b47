/*
 * Plays the camera side of a CX3 bridge on a simulated USB bus: it answers the host's control
 * requests and sends image frames of a known byte pattern. Requests enter at OnRequest, which logs
 * them and lets Answer serve them from stored values, a sensor chip model or a register bank. A
 * start request works out the frame layout from the sensor's registers and turns streaming on;
 * SendFrame then builds frames into a queue, and PumpLocked passes them to the device as the
 * host's pending transfers allow. lock_ guards the shared state, and code that also needs the bus
 * lock takes that one first. Start runs a thread that paces the frames, and Stop must join it
 * before the object goes away.
 */
#include "tests/support/fake_hw/cx3_personality.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace fakehw {

namespace {

// These codes count as reads even when the command asks for no bytes. OnRequest adds 181 and,
// apart from 180, other codes that carry no data but ask for some.
const std::set<uint16_t> kReadRequests = {85, 119, 135, 136, 192, 241, 244};
// The requests the bridge's firmware serves; it refuses every other code.
// 80 to 83, 88, 97, 99, 106 and 107: the IMX568's and IMX675's trigger
// parameters and timing parameter pairs; 114: the IMX556's phase count;
// 132: the AR2020CS's clocking; 140 and 141: the metadata sampling pin.
const uint16_t kBridgeRequests[] = {80,  81,  82,  83,  85,  88,  89,  96,  97,  98,
                                    99,  100, 101, 106, 107, 112, 113, 114, 115, 116,
                                    118, 119, 120, 121, 128, 129, 132, 134, 135, 136,
                                    137, 138, 139, 140, 141, 192, 208, 209, 210, 211,
                                    241, 244, 180, 181};

bool IsBridgeRequest(uint16_t request) {
  return std::find(std::begin(kBridgeRequests), std::end(kBridgeRequests), request) !=
         std::end(kBridgeRequests);
}

// The image pattern repeats its shape every this many bytes.
constexpr size_t kImageBlock = 512;

// The AR2020CS's output size registers.
constexpr uint16_t kAr2020csOutputWidth = 0x034C;
constexpr uint16_t kAr2020csOutputHeight = 0x034E;

// Stores the value in the host's byte order and does nothing if the four bytes do not all fit: a
// 20-byte vector takes a value at 16 but drops one at 17.
void Put32(std::vector<uint8_t>* v, size_t at, uint32_t value) {
  if (at + 4 <= v->size()) std::memcpy(v->data() + at, &value, 4);
}


}  // namespace

// Gives the image a sensor sends before the host changes its registers. For three of the sensors
// the enumerator's format only chooses between the mono and the other pixel format; the IMX556
// ignores it, and unlisted sensors take it unchanged. Fields not set in a case keep the defaults
// of Cx3SensorImage.
Cx3SensorImage Cx3PowerUpImage(uint32_t sensor_type, uint32_t enumerator_format) {
  constexpr uint32_t kMono8 = 0x01080001;
  constexpr uint32_t kMono10p = 0x010A0046;
  const bool mono = enumerator_format == kMono8 || enumerator_format == kMono10p;
  Cx3SensorImage image;
  switch (sensor_type) {
    case kSensorTypeAr2020cs:
      image.width = 5112;
      image.height = 3840;
      image.pixel_format = mono ? kMono8 : 0x0108000Au;
      image.header_lines = 2;
      image.counter_offset = 8;
      break;
    case kSensorTypeImx675:
      image.width = 2592;
      image.height = 1960;
      // The low byte, 0x0A, is the bit depth of 10 and agrees with storage_bits; Cx3ImageNow
      // changes the two together.
      image.pixel_format = mono ? 0x8400000Au : 0x8400040Au;
      image.storage_bits = 10;
      image.header_lines = 21;
      break;
    case kSensorTypeImx568:
      image.width = 2472;
      image.height = 2064;
      image.pixel_format = mono ? kMono8 : 0x0108000Bu;
      image.header_lines = 65;
      break;
    case kSensorTypeImx556:
      image.width = 640;
      image.height = 480;
      image.pixel_format = 0x84A20F0Cu;
      image.storage_bits = 12;
      image.footer_lines = 2;
      break;
    default:
      image.width = 640;
      image.height = 480;
      image.pixel_format = enumerator_format;
      break;
  }
  return image;
}

// Starts from the power-up image and replaces only what the sensor's registers decide, so a null
// chip or bank, or a register the chip does not have, leaves the power-up value in place.
Cx3SensorImage Cx3ImageNow(uint32_t sensor_type, const Cx3SensorImage& power_up,
                           const MipiImxChip* chip, const Ar2020csBank* bank) {
  Cx3SensorImage image = power_up;
  if (sensor_type == kSensorTypeAr2020cs && bank != nullptr) {
    const uint16_t width = bank->Reg(kAr2020csOutputWidth);
    const uint16_t height = bank->Reg(kAr2020csOutputHeight);
    // A size register that reads zero does not count, so an image never shrinks to nothing because
    // of a register that is not set.
    if (width != 0) image.width = width;
    if (height != 0) image.height = height;
  }
  if (chip == nullptr) return image;
  if (sensor_type == kSensorTypeImx675 && chip->Has(0x3023)) {
    // Bit 0 selects 12 bits per pixel, otherwise 10. Only the low byte of the format changes:
    // 0x8400040A becomes 0x8400040C when the bit is set.
    const uint32_t bits = (chip->Reg(0x3023) & 1) != 0 ? 12 : 10;
    image.pixel_format = (image.pixel_format & ~0xFFu) | bits;
    image.storage_bits = bits;
  }
  if (sensor_type == kSensorTypeImx556 && chip->Has(0x0828)) {
    // Readout-mode code -> the format of the values it sends.
    static constexpr uint32_t kFormats[] = {0x84A05F0Cu, 0x84A10F0Cu, 0x84A20F0Cu, 0x84A30F0Cu,
                                            0x84AB0F0Cu};
    const uint8_t code = chip->Reg(0x0828);
    // Codes 0 to 4 index the table; a higher code keeps the format and depth of the power-up
    // image. Code 4 takes 24 bits per pixel, the others 12.
    if (code < std::size(kFormats)) {
      image.pixel_format = kFormats[code];
      image.storage_bits = code == 4 ? 24 : 12;
    }
  }
  return image;
}

// Turns lines and bits per pixel into byte counts. An IMX675 image of 2592 by 1960 at 10 bits
// gives 6350400 bytes, and its 21 header lines give 68040. The transfer size is not derived from
// the image and stays at the default of Layout, so a caller that needs the old one has to put it
// back.
Cx3Personality::Layout Cx3Personality::LayoutOf(uint32_t sensor_type,
                                                 const Cx3SensorImage& image) {
  const auto bytes = [&](uint32_t lines) {
    // The product is formed in 64 bits because the number of bits can outgrow 32 bits before the
    // division by 8.
    return static_cast<uint32_t>(uint64_t{image.width} * lines * image.storage_bits / 8);
  };
  Layout layout;
  layout.sensor_type = sensor_type;
  layout.header_bytes = bytes(image.header_lines);
  layout.image_bytes = bytes(image.height);
  layout.footer_bytes = bytes(image.footer_lines);
  layout.counter_offset = image.counter_offset;
  return layout;
}

// Sets bit 0 of the feature flags for versions above 309 and bit 2 on request: version 310 with
// the metadata bit gives 5, version 309 without it gives 0.
Cx3BridgeOptions Cx3Firmware(uint32_t version, bool metadata_bit) {
  Cx3BridgeOptions o;
  o.firmware_version = version;
  o.feature_flags = (version > 309 ? 1u : 0u) | (metadata_bit ? 4u : 0u);
  return o;
}

Cx3Personality::Cx3Personality(UsbBus* bus, UsbDevice* device) : bus_(bus), device_(device) {}

// The pacing thread uses this object, and destroying a std::thread that is still joinable ends the
// program.
Cx3Personality::~Cx3Personality() { Stop(); }

void Cx3Personality::Attach(UsbCommandResponder* responder) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    responder_ = responder;
  }
  // The handler keeps a bare pointer to this object, so the personality must outlive every request
  // the responder may still pass to it.
  auto handler = [this](const UsbCommandResponder::Command& c) { return OnRequest(c); };
  // The bridge's own codes before anything the responder may hold for them;
  // every other code through the fall-back, which refuses it (unless a
  // test armed it to fail).
  for (uint16_t r : kBridgeRequests) responder->SetHandler(r, handler);
  responder->SetFallbackHandler(handler);
}

void Cx3Personality::AttachChip(std::shared_ptr<MipiImxChip> chip) {
  std::lock_guard<std::mutex> guard(lock_);
  chip_ = std::move(chip);
}

void Cx3Personality::AttachAr2020cs(std::shared_ptr<Ar2020csBank> bank) {
  std::lock_guard<std::mutex> guard(lock_);
  bank_ = std::move(bank);
}

Ar2020csBank* Cx3Personality::ar2020cs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bank_.get();
}

// These become the answers to the host's reads of 192, 85, 135 and 136. Setting them under one
// lock keeps a request from seeing half of the change.
void Cx3Personality::SetFirmware(const Cx3BridgeOptions& firmware) {
  std::lock_guard<std::mutex> guard(lock_);
  values_[192] = firmware.firmware_version;
  values_[85] = firmware.feature_flags;
  values_[135] = firmware.dma_buffer_size;
  values_[136] = firmware.metadata_length;
}

// Counts from the requests already received: after three of a code, nth = 2 makes the fifth fail.
// An nth of 0 never takes effect, because OnRequest counts a request before it looks here. Several
// calls add up, and each armed failure is used once.
void Cx3Personality::FailRequest(uint16_t request, uint32_t nth) {
  std::lock_guard<std::mutex> guard(lock_);
  fail_at_[request].insert(received_[request] + nth);
}

// Reads up to four bytes, lowest first, with missing ones as zero: 34 12 gives 0x1234.
uint32_t Cx3Personality::Request::Word() const {
  uint32_t word = 0;
  for (size_t k = 0; k < data.size() && k < 4; ++k) word |= static_cast<uint32_t>(data[k]) << (8 * k);
  return word;
}

std::vector<std::string> Cx3Personality::faults() const {
  std::lock_guard<std::mutex> guard(lock_);
  return faults_;
}

std::vector<Cx3Personality::Request> Cx3Personality::Log() const {
  std::lock_guard<std::mutex> guard(lock_);
  return log_;
}

void Cx3Personality::ClearLog() {
  std::lock_guard<std::mutex> guard(lock_);
  log_.clear();
}

// Leaves out reads, refused requests and the I2C transfers 180 and 181. It works from the log, so
// ClearLog empties this list too.
std::vector<Cx3Personality::Request> Cx3Personality::ControllerWrites() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Request> out;
  for (const Request& r : log_) {
    if (!r.read && !r.refused && r.request != 180 && r.request != 181) out.push_back(r);
  }
  return out;
}

// Decides in a fixed order: an armed failure first, then refusal of codes the bridge does not
// serve, then Answer. A request that fails by arming therefore changes no stored value and adds no
// fault. Refused requests are logged as well, with the refused mark taken from the reply.
UsbCommandResponder::Reply Cx3Personality::OnRequest(const UsbCommandResponder::Command& c) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t count = ++received_[c.request];
  // A read carries no data and asks for some.
  const bool read = c.request == 181 || kReadRequests.count(c.request) != 0 ||
                    (c.request != 180 && c.data.empty() && c.data_length > 0);
  Request entry{c.request, c.value, c.index, read ? std::vector<uint8_t>{} : c.data, read, false};
  UsbCommandResponder::Reply reply;
  // Erasing the count both tests for an armed failure and uses it up.
  if (auto f = fail_at_.find(c.request); f != fail_at_.end() && f->second.erase(count) != 0) {
    reply = UsbCommandResponder::Failed();
  } else if (!IsBridgeRequest(c.request)) {
    // A code the firmware does not serve: refused, neither stored nor
    // answered with zeros.
    faults_.push_back(UnservedFault(c));
    reply = UsbCommandResponder::Failed();
  } else {
    reply = Answer(c, read);
  }
  entry.refused = reply.kind == UsbCommandResponder::Reply::kFailed;
  log_.push_back(std::move(entry));
  return reply;
}

// Runs with lock_ held by OnRequest. I2C requests are matched against the silent devices first,
// then the register bank, then the chip, and last the plain store in i2c_; what remains are the
// bridge's own codes.
UsbCommandResponder::Reply Cx3Personality::Answer(const UsbCommandResponder::Command& c,
                                                  bool read) {
  // The upper byte of the request's value is the I2C device address: 0x3400 addresses device 0x34.
  const uint8_t device = static_cast<uint8_t>(c.value >> 8);
  if ((c.request == 180 || c.request == 181) && silent_.count(device) != 0) {
    return UsbCommandResponder::Failed();
  }
  if (c.request == 180 && IsBank(device)) {
    // A write the bank refuses is not recorded in writes_, so WritesOf(180) holds only transfers
    // that were accepted. The chip's branch below keeps the same rule.
    if (!bank_->OnWrite(c.index, c.data)) return UsbCommandResponder::Failed();
    writes_[180].push_back(c.data);
    return UsbCommandResponder::Done();
  }
  if (c.request == 181 && IsBank(device)) {
    std::vector<uint8_t> answer;
    if (!bank_->OnRead(c.index, c.data_length, &answer)) return UsbCommandResponder::Failed();
    return UsbCommandResponder::Done(answer);
  }
  if (c.request == 180) {
    if (IsChip(c.value)) {
      if (!chip_->OnWrite(c.index, c.data)) {
        return UsbCommandResponder::Failed();
      }
    } else {
      // A transfer is kept whole under the register it starts at. Four bytes written at 0x10 are
      // read back from 0x10 only; a read at 0x12 finds no entry and gets zeros.
      const std::pair<uint8_t, uint16_t> at{static_cast<uint8_t>(c.value >> 8), c.index};
      i2c_[at] = c.data;
      i2c_writes_[at].push_back(c.data);
    }
    writes_[180].push_back(c.data);
    return UsbCommandResponder::Done();
  }
  if (c.request == 181) {
    if (IsChip(c.value)) return UsbCommandResponder::Done(chip_->OnRead(c.index, c.data_length));
    // The answer has the length asked for: shorter stored data is padded with zeros, longer data
    // is cut.
    std::vector<uint8_t> answer(c.data_length, 0);
    auto it = i2c_.find({static_cast<uint8_t>(c.value >> 8), c.index});
    if (it != i2c_.end() && !answer.empty() && !it->second.empty()) {
      std::memcpy(answer.data(), it->second.data(), std::min(answer.size(), it->second.size()));
    }
    return UsbCommandResponder::Done(answer);
  }
  if (read) {
    // A code that was never set answers zero, and looking it up creates its entry, which AddState
    // then reports.
    const uint32_t value = values_[c.request];
    std::vector<uint8_t> answer(c.data_length, 0);
    if (!answer.empty()) std::memcpy(answer.data(), &value, std::min<size_t>(answer.size(), 4));
    return UsbCommandResponder::Done(answer);
  }
  // The data is recorded in full, but only its first four bytes become the value that a later read
  // returns. A write without data stores zero.
  writes_[c.request].push_back(c.data);
  uint32_t value = 0;
  if (!c.data.empty()) std::memcpy(&value, c.data.data(), std::min<size_t>(c.data.size(), 4));
  values_[c.request] = value;
  // Requests 208 and 210 start the stream, 210 with the test pattern. The layout is worked out
  // here from the registers as they stand, so a register written while streaming changes the
  // frames only from the next start on. Without a power-up image, the layout given to Configure
  // stays.
  if (c.request == 208 || c.request == 210) {
    test_pattern_ = c.request == 210;
    if (power_up_) {
      // LayoutOf returns a default transfer size, so the current one is carried across.
      const uint32_t transfer_size = layout_.transfer_size;
      layout_ = LayoutOf(layout_.sensor_type,
                         Cx3ImageNow(layout_.sensor_type, *power_up_, chip_.get(), bank_.get()));
      layout_.transfer_size = transfer_size;
    }
    streaming_.store(true);
  } else if (c.request == 209 || c.request == 211) {
    streaming_.store(false);
  }
  return UsbCommandResponder::Done();
}

// Writes the state out as named numbers. It holds lock_ throughout, so no request can change the
// bridge between two entries.
void Cx3Personality::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [request, value] : values_) {
    PutState(state, "cx3:value:" + std::to_string(request), value);
  }
  for (const auto& [at, bytes] : i2c_) {
    char name[40];
    std::snprintf(name, sizeof(name), "cx3:i2c:%02X:0x%04X", static_cast<unsigned>(at.first),
                  static_cast<unsigned>(at.second));
    // Packs eight bytes into each entry, the first byte highest. A 10-byte transfer gives one
    // entry under the plain name and a second ending in +8 with the last two bytes, 12 34 becoming
    // 0x1234. An empty transfer gives no entry.
    for (size_t first = 0; first < bytes.size(); first += 8) {
      uint64_t packed = 0;
      for (size_t k = first; k < bytes.size() && k < first + 8; ++k) packed = packed << 8 | bytes[k];
      PutState(state, first == 0 ? std::string(name) : name + ("+" + std::to_string(first)),
               packed);
    }
  }
  PutState(state, "cx3:streaming", streaming_.load() ? 1 : 0);
  PutState(state, "cx3:test_pattern", test_pattern_ ? 1 : 0);
  PutState(state, "cx3:layout:sensor_type", layout_.sensor_type);
  PutState(state, "cx3:layout:header_bytes", layout_.header_bytes);
  PutState(state, "cx3:layout:image_bytes", layout_.image_bytes);
  PutState(state, "cx3:layout:footer_bytes", layout_.footer_bytes);
  PutState(state, "cx3:layout:counter_offset", layout_.counter_offset);
  PutState(state, "cx3:layout:transfer_size", layout_.transfer_size);
  PutState(state, "cx3:frames", frame_);
  PutState(state, "cx3:counter", counter_);
  PutState(state, "cx3:held_frames", held_.size());
  for (const auto& [request, count] : received_) {
    PutState(state, "cx3:received:" + std::to_string(request), count);
  }
  // The sensor behind the bridge, under the bridge's lock as the requests
  // reach it.
  if (chip_ != nullptr) chip_->AddState(state);
  if (bank_ != nullptr) bank_->AddState(state);
}

void Cx3Personality::SetValue(uint16_t request, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  values_[request] = value;
}

// Uses find so that asking for a value creates no entry, unlike a read request from the host.
uint32_t Cx3Personality::Value(uint16_t request) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = values_.find(request);
  return it == values_.end() ? 0 : it->second;
}

std::vector<std::vector<uint8_t>> Cx3Personality::WritesOf(uint16_t request) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = writes_.find(request);
  return it == writes_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
}

// Asks the same sources as Answer: the chip or bank if one owns the address, otherwise the last
// stored transfer. A bank register comes back as two bytes, high byte first, so a width of 5112
// reads 13 F8.
std::vector<uint8_t> Cx3Personality::I2c(uint8_t device, uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (chip_ != nullptr && chip_->options().device == device) return chip_->LastTransfer(reg);
  if (IsBank(device)) {
    const uint16_t value = bank_->Reg(reg);
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  }
  auto it = i2c_.find({device, reg});
  return it == i2c_.end() ? std::vector<uint8_t>{} : it->second;
}

// Changes what the device holds without counting as a write by the host: neither i2c_writes_ nor
// the log gets an entry.
void Cx3Personality::SetI2c(uint8_t device, uint16_t reg, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  if (chip_ != nullptr && chip_->options().device == device) {
    chip_->SetRegs(reg, bytes);
    return;
  }
  if (IsBank(device)) {
    for (size_t k = 0; k < bytes.size(); ++k) {
      // The bank takes one byte per address, and the cast makes the address wrap at 16 bits.
      bank_->SetByte(static_cast<uint16_t>(reg + k), bytes[k]);
    }
    return;
  }
  i2c_[{device, reg}] = std::move(bytes);
}

// Holds only transfers to addresses that neither the chip nor the bank served; accepted writes to
// those two are found through WritesOf(180).
std::vector<std::vector<uint8_t>> Cx3Personality::I2cWrites(uint8_t device, uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = i2c_writes_.find({device, reg});
  return it == i2c_writes_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
}

// While a device is silent, Answer refuses both reads and writes to it before touching any state,
// so its contents are unchanged when it answers again.
void Cx3Personality::SetI2cDeviceAnswers(uint8_t device, bool answers) {
  std::lock_guard<std::mutex> guard(lock_);
  if (answers) {
    silent_.erase(device);
  } else {
    silent_.insert(device);
  }
}

// Joins the last write into a 12-bit code: the first byte gives the upper eight bits and the top
// half of the second the lower four, so AB C0 gives 0xABC. A missing second byte counts as zero.
// It must not take lock_ itself, because I2cWrites does and the mutex is not recursive.
std::optional<uint32_t> Cx3Personality::VcselCode() const {
  const std::vector<std::vector<uint8_t>> writes = I2cWrites(kVcselDevice, kVcselVoltageRegister);
  if (writes.empty()) return std::nullopt;
  const std::vector<uint8_t>& last = writes.back();
  const uint32_t high = last.empty() ? 0u : last[0];
  const uint32_t low = last.size() < 2 ? 0u : last[1];
  return (high << 4) | (low >> 4);
}

// The transfer size has to be above zero, since SendFrame divides by it. With a power-up image
// set, the next start request replaces the byte counts given here but keeps the transfer size.
void Cx3Personality::Configure(const Layout& layout) {
  std::lock_guard<std::mutex> guard(lock_);
  layout_ = layout;
  if (layout.sensor_type == kSensorTypeAr2020cs && bank_ == nullptr) {
    bank_ = std::make_shared<Ar2020csBank>();
  }
}

// Every later start request begins from this image. The layout is also renewed at once, for the
// sensor type it already holds.
void Cx3Personality::SetPowerUpImage(const Cx3SensorImage& image) {
  std::lock_guard<std::mutex> guard(lock_);
  power_up_ = image;
  layout_ = LayoutOf(layout_.sensor_type, image);
}

// Tells whether the sensor's registers let it send. A bank decides alone, and a bridge with no
// sensor counts as sending. A chip must be out of standby and, where it has the registers for
// them, have its master and its streaming running. SendFrame does not ask this; it goes by the
// bridge's own start and stop requests.
bool Cx3Personality::SensorOutputs() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (bank_ != nullptr) return bank_->Streaming();
  if (chip_ == nullptr) return true;
  const MipiImxChip::Options& o = chip_->options();
  if (chip_->InStandby()) return false;
  if (o.master_register && !chip_->MasterRunning()) return false;
  return !o.streaming_register || chip_->Streaming();
}

// Follows the registers as they are now, so during a stream it can differ from the layout of the
// frames being sent.
Cx3SensorImage Cx3Personality::ImageNow() const {
  std::lock_guard<std::mutex> guard(lock_);
  return power_up_ ? Cx3ImageNow(layout_.sensor_type, *power_up_, chip_.get(), bank_.get())
                   : Cx3SensorImage{};
}

void Cx3Personality::SetMetadata(const MetadataBlock& block) {
  std::lock_guard<std::mutex> guard(lock_);
  metadata_ = block;
  has_metadata_ = true;
}

// Calls add up until the next frame: two calls with 2 make the counter rise by 5 instead of 1,
// while the frame number still rises by 1.
void Cx3Personality::SkipCounter(uint32_t frames) {
  std::lock_guard<std::mutex> guard(lock_);
  skip_ += frames;
}

// Applies to one frame and is used up even if that frame is dropped. Taking off as much as the
// frame holds, or more, leaves a single zero-length packet.
void Cx3Personality::ShortenNextFrame(uint32_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  shorten_ = bytes;
}

// Has an effect only if the next frame has more than two packets; the request is used up either
// way.
void Cx3Personality::LoseNextFramePacket() {
  std::lock_guard<std::mutex> guard(lock_);
  lose_packet_ = true;
}

// The number of frames that may wait for the host. With 0, a frame is dropped unless it can leave
// at once.
void Cx3Personality::SetFrameMemory(size_t frames) {
  std::lock_guard<std::mutex> guard(lock_);
  frame_memory_ = frames;
}

// The AR2020CS counts 1 to 254 and then 1 again, so 255 gives 1; the others count 0 to 255, so 257
// gives 0. The argument starts at 1, as 0 would wrap in the unsigned subtraction.
uint32_t Cx3Personality::CounterOf(uint64_t frame) const {
  if (layout_.sensor_type == kSensorTypeAr2020cs) return static_cast<uint32_t>((frame - 1) % 254 + 1);
  return static_cast<uint32_t>((frame - 1) % 256);
}

std::vector<uint8_t> Cx3Personality::BuildFrame(uint64_t frame, uint32_t counter) const {
  std::vector<uint8_t> bytes;
  BuildFrameInto(frame, counter, &bytes);
  return bytes;
}

// Lays out header, image and footer one after the other. It reads the layout and metadata without
// locking, so SendFrame calls it with lock_ held. The order matters: the metadata goes over the
// finished image pattern.
void Cx3Personality::BuildFrameInto(uint64_t frame, uint32_t counter,
                                    std::vector<uint8_t>* out) const {
  const Layout& l = layout_;
  std::vector<uint8_t>& bytes = *out;
  // Sets the size and clears every byte, so a reused buffer shows nothing of an earlier frame.
  bytes.assign(static_cast<size_t>(l.header_bytes) + l.image_bytes + l.footer_bytes, 0);
  if (test_pattern_) {
    Put32(&bytes, 0, 0x55CCBBAAu);
    Put32(&bytes, 8, counter);
    const uint64_t timestamp = frame * 1000u;
    if (bytes.size() >= 20) std::memcpy(bytes.data() + 12, &timestamp, 8);
  } else {
    switch (l.sensor_type) {
      case 32:
        Put32(&bytes, 0, 0x0055AA0Au);
        if (l.counter_offset < l.header_bytes) bytes[l.counter_offset] = static_cast<uint8_t>(counter);
        break;
      case 59:
        Put32(&bytes, 0, 0x00000400u);
        break;
      case 60:
        Put32(&bytes, 0, 0x80558000u);
        break;
      default:
        break;
    }
  }
  uint8_t* image = bytes.data() + l.header_bytes;
  // ImageByte in blocks of 512 bytes: block b of frame n is the block of
  // offset 0 with every byte raised by n * 13 + b (mod 256), so each block is
  // a copy from a table of the 256 offsets.
  static const std::vector<uint8_t> blocks = [] {
    // Built once, on the first call. Byte j of block c is c + 5 * j modulo 256, so byte 10 of
    // block 2 is 52.
    std::vector<uint8_t> table(256 * kImageBlock);
    for (size_t c = 0; c < 256; ++c) {
      for (size_t j = 0; j < kImageBlock; ++j) {
        table[c * kImageBlock + j] = static_cast<uint8_t>((c + j * 5u) & 0xFFu);
      }
    }
    return table;
  }();
  for (size_t at = 0; at < l.image_bytes; at += kImageBlock) {
    // For frame 2 at offset 1024 this is 26 + 2 = 28. The copy of the last block is cut to the end
    // of the image.
    const size_t c = (frame * 13u + at / kImageBlock) & 0xFFu;
    std::memcpy(image + at, blocks.data() + c * kImageBlock,
                std::min<size_t>(kImageBlock, l.image_bytes - at));
  }
  if (has_metadata_) {
    std::vector<uint8_t> block(40, 0);
    block[0] = 0x55;
    block[1] = 0xAA;
    Put32(&block, 8, metadata_.flags);
    Put32(&block, 12, metadata_.value_72);
    Put32(&block, 16, metadata_.rows);
    // The tick value rises by one with each frame, which makes the metadata of successive frames
    // differ.
    Put32(&block, 20, metadata_.ticks + static_cast<uint32_t>(frame));
    Put32(&block, 32, metadata_.value_1006);
    std::memcpy(block.data() + 36, metadata_.bytes_1036, 4);
    // Only what falls inside the image is written.
    for (size_t k = 0; k < block.size(); ++k) {
      // Added in 64 bits so that a large offset cannot wrap round and land inside the image.
      const uint64_t at = static_cast<uint64_t>(metadata_.image_offset) + k;
      if (at < l.image_bytes) image[at] = block[k];
    }
  }
  if (l.sensor_type == 61 && l.footer_bytes > 0 && !test_pattern_) {
    uint8_t* footer = image + l.image_bytes;
    const uint32_t f = l.footer_bytes;
    footer[0] = '\n';
    if (f > 5) {
      footer[2] = 'U';
      footer[5] = 'U';
    }
    // Each position is checked against the footer's length, so a short footer just carries fewer
    // fields. This byte runs from 40 to 46 with the frame number: frame 8 gives 41.
    if (f > 87) footer[87] = static_cast<uint8_t>(40 + frame % 7);
    if (f / 2 + 135 < f) footer[f / 2 + 135] = static_cast<uint8_t>(counter);
    if (f / 2 + 144 < f) footer[f / 2 + 144] = 2;
  }
}

// Called with the bus lock and then the personality's lock held (the bus
// holds its lock while it runs the request handlers).
bool Cx3Personality::PumpLocked() {
  bool any = false;
  while (!held_.empty()) {
    const size_t pending = bus_->pending_on(device_, kStreamIn);
    const size_t queued = device_->queued_in(kStreamIn);
    // A frame leaves whole or not at all, and in order. Packets already queued have a claim on the
    // pending transfers: with 40 pending and 10 queued, a frame of 30 packets leaves and one of 31
    // waits. After a removal, the frames stay in held_.
    if (device_->removed || pending < queued + held_.front().size()) break;
    for (auto& p : held_.front()) device_->PushIn(kStreamIn, std::move(p));
    held_.pop_front();
    sent_.fetch_add(1);
    any = true;
  }
  return any;
}

// Takes one frame off the sensor. The frame number and counter advance even when the frame is then
// dropped, so the host sees a gap in the counter. Returns true only if this frame has left; false
// means not streaming, waiting or dropped.
bool Cx3Personality::SendFrame() {
  // The bus holds its lock while it calls OnRequest, which takes lock_. Taking the two in the
  // opposite order here could deadlock with a request.
  std::lock_guard<std::recursive_mutex> bus_guard(bus_->lock());
  std::lock_guard<std::mutex> guard(lock_);
  if (!streaming_.load()) return false;
  frame_ += 1;
  counter_ += 1 + skip_;
  skip_ = 0;
  const size_t piece = layout_.transfer_size;
  // A frame that can neither leave now nor wait in the frame memory is lost
  // as it comes off the sensor: nothing of it is made.
  PumpLocked();
  const uint64_t whole = uint64_t{layout_.header_bytes} + layout_.image_bytes + layout_.footer_bytes;
  const uint64_t size = whole > shorten_ ? whole - shorten_ : 0;
  // With a piece of 1000, a size of 2500 needs 3 packets and a size of 2000 also 3, the last of
  // them empty. The packets built below come to the same number.
  const size_t count = static_cast<size_t>(size / piece) + 1;  // the last one short or empty
  // A frame that is already waiting must go first, so there is room only when held_ is empty.
  const bool room = held_.empty() && !device_->removed &&
                    bus_->pending_on(device_, kStreamIn) >= device_->queued_in(kStreamIn) + count;
  if (!room && held_.size() >= frame_memory_) {
    // Both settings were meant for this frame and must not pass to the next one.
    shorten_ = 0;
    lose_packet_ = false;
    dropped_.fetch_add(1);
    return false;
  }
  // The buffer has the full frame length, because BuildFrameInto fills all of it; shortening only
  // limits how far the packets below reach.
  std::shared_ptr<std::vector<uint8_t>> memory = memory_.Take(static_cast<size_t>(whole));
  BuildFrameInto(frame_, CounterOf(counter_), memory.get());
  const size_t length = static_cast<size_t>(size);
  shorten_ = 0;
  std::vector<UsbInPacket> packets;
  packets.reserve(count);
  for (size_t at = 0; at < length; at += piece) {
    packets.emplace_back(memory, at, std::min(piece, length - at));
  }
  // A frame that fills its last packet ends with a zero-length one.
  if (length == 0 || length % piece == 0) packets.emplace_back();
  // Takes out the middle packet, index 2 of 5. Needing more than two packets keeps the first and
  // the last in place.
  if (lose_packet_ && packets.size() > 2) {
    packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(packets.size() / 2));
  }
  lose_packet_ = false;
  held_.push_back(std::move(packets));
  // This frame is last in the queue, so an empty queue means that it has left too.
  const bool sent_now = PumpLocked() && held_.empty();
  if (held_.size() > frame_memory_) {
    held_.pop_back();
    dropped_.fetch_add(1);
  }
  return sent_now;
}

void Cx3Personality::Pump() {
  std::lock_guard<std::recursive_mutex> bus_guard(bus_->lock());
  std::lock_guard<std::mutex> guard(lock_);
  PumpLocked();
}

// Any earlier thread is joined first, because assigning to a std::thread that is still joinable
// ends the program; stop_ may be cleared only after that, or the old thread could miss it.
void Cx3Personality::Start(uint32_t period_ms, uint32_t count) {
  Stop();
  stop_.store(false);
  pacer_ = std::thread([this, period_ms, count] {
    auto next = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < count && !stop_.load(); ++i) {
      // The time advances from the previous due time and not from now, so delays do not add up.
      // The first frame comes one period after the start.
      next += std::chrono::milliseconds(period_ms);
      while (std::chrono::steady_clock::now() < next && !stop_.load()) {
        // Between frames, waiting ones leave as the host submits new transfers.
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (stop_.load()) break;
      SendFrame();
    }
    // After the last frame, the thread goes on until the waiting frames have left or Stop is
    // called.
    for (;;) {
      {
        // The lock must be released before Pump, which takes the bus lock and then this one again.
        std::lock_guard<std::mutex> guard(lock_);
        if (held_.empty()) break;
      }
      if (stop_.load()) break;
      Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

// Does nothing harmful when no thread runs. The caller must hold neither the bus lock nor lock_,
// since the thread may need both before it can end. Frames still waiting stay in held_.
void Cx3Personality::Stop() {
  stop_.store(true);
  if (pacer_.joinable()) pacer_.join();
}

// Waits for all frames to be made and taken. If the host submits too few transfers or the device
// has been removed with frames waiting, it does not return until stop_ is set.
void Cx3Personality::Join() {
  if (pacer_.joinable()) pacer_.join();
}

}  // namespace fakehw
