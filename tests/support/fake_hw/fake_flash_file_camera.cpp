/*
 * Plays cameras with a flash file system in memory, behind the FwCameraAccess interface. The bus
 * owns the cameras and hands out connections, which keep plain pointers to the bus and to the
 * camera they opened, so the bus must outlive them. An open remembers the camera's generation, and
 * later camera calls go through Live, which refuses once a reset has changed it. File access works
 * on state set beforehand: name, key and offset first, then the read or write. Failures are thrown
 * as kvAPIplus_Exception, except in the device-info calls, which return a code.
 */
#include "tests/support/fake_hw/fake_flash_file_camera.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "API/wrapper/kvAPIplus_Exception.h"
#include "Include/kvFAPI/kvApiCodes.h"

namespace fakehw {

namespace {

// Being noreturn, it lets callers use a pointer or iterator straight after the check that calls
// it.
[[noreturn]] void Refuse(int32_t code, const std::string& what) {
  throw kvAPIplus_Exception(code, ("fake camera: " + what).c_str());
}

void CopyText(const std::string& text, char* buffer, int32_t length) {
  if (buffer == nullptr || length <= 0) Refuse(KV_INVALID_ARG, "no buffer");
  // The terminator needs room as well. A text that does not fit is cut and terminated before the
  // refusal, so the caller gets both: "ABCDEF" with length 4 leaves "ABC" in the buffer and
  // throws, while length 7 just fits.
  if (text.size() + 1 > static_cast<size_t>(length)) {
    std::memcpy(buffer, text.data(), static_cast<size_t>(length) - 1);
    buffer[length - 1] = '\0';
    Refuse(KV_BUFFER_SIZE_TOO_SMALL, "buffer too small");
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

}  // namespace

// ---- FakeFlashFileCamera ----

void FakeFlashFileCamera::PutFile(const std::string& file, Bytes bytes, uint32_t key) {
  // Replaces a file of the same name. Key 0 leaves it open to any access key.
  files_[file] = File{std::move(bytes), key};
}

void FakeFlashFileCamera::SetAfterWrite(const std::string& file, uint32_t offset, uint8_t value) {
  // Settings for a file add up and are applied in this order after each completed write, so the
  // later of two for one offset wins. They make a read-back differ from what was written.
  after_write_[file].emplace_back(offset, value);
}

void FakeFlashFileCamera::Write(const std::string& file, uint32_t key, uint32_t offset,
                                const uint8_t* data, size_t size) {
  auto it = files_.find(file);
  if (it == files_.end()) Refuse(KV_INVALID_ARG, "no file " + file);
  // A missing file or a wrong key is refused before the call is counted, so such attempts do not
  // bring the power cut nearer.
  if (it->second.key != 0 && it->second.key != key)
    Refuse(KV_RESOURCE_OR_FUNCTION_LOCKED, "file locked");
  ++flash_calls_;
  // Logged ahead of the power-cut check, so the attempt that is cut also appears. With the cut at
  // 3, calls 1 and 2 go through, and the third and all later ones are refused. Null data is logged
  // as no bytes but keeps its size.
  writes.push_back({file, key, offset, size,
                    data != nullptr ? Bytes(data, data + size) : Bytes()});
  // The camera commits a file only once it is written whole: a write cut
  // short leaves the file as it was.
  if (power_cut_at_ != 0 && flash_calls_ >= power_cut_at_) Refuse(KV_TIMEOUT, "power cut");
  Bytes& bytes = it->second.bytes;
  if (size != 0 && data != nullptr) {
    // The file grows when needed, and a gap is filled with 0xFF: two bytes at offset 8 of a 4-byte
    // file make it 10 bytes, with 4 to 7 filled. A write never shortens a file, so the tail behind
    // a shorter one stays.
    if (bytes.size() < offset + size) bytes.resize(offset + size, 0xFF);
    std::memcpy(bytes.data() + offset, data, size);
  }
  // Applied after an empty write too; offsets past the end are skipped.
  for (const auto& [position, value] : after_write_[file]) {
    if (position < bytes.size()) bytes[position] = value;
  }
}

void FakeFlashFileCamera::Reset() {
  ++reset_count_;
  // Makes every connection opened before the reset stale, even when the camera is back; each has
  // to open again. The files are kept.
  ++generation_;
  refused_opens_left_ = opens_refused_after_reset;
}

// ---- the camera object ----

class FakeFlashFileConnection : public FwCameraAccess {
 public:
  explicit FakeFlashFileConnection(FakeFlashFileCameraBus* bus) : bus_(bus) {}
  // A connection whose handle was set to null has no camera any more, so its destruction counts no
  // close.
  ~FakeFlashFileConnection() override {
    if (camera_ != nullptr) Close();
  }

  void OpenFirst() override { OpenByID(0); }
  void OpenByID(int32_t index) override {
    // The index counts only the cameras present now, so it shifts when one before it goes away. A
    // negative index turns into a huge position and matches none.
    OpenWhere([&](FakeFlashFileCamera&, size_t position) {
      return position == static_cast<size_t>(index);
    });
  }
  void OpenBySN(const char* serial) override {
    // Comparing a std::string with a null pointer is undefined, so null is refused before the
    // search.
    if (serial == nullptr) Refuse(KV_WRONG_PARAM_VALUE, "null serial number");
    OpenWhere([&](FakeFlashFileCamera& c, size_t) { return c.serial == serial; });
  }
  void OpenByPath(const char* path) override {
    if (path == nullptr) Refuse(KV_WRONG_PARAM_VALUE, "null path");
    OpenWhere([&](FakeFlashFileCamera& c, size_t) { return c.instance_path == path; });
  }
  void OpenByLocation(const char* location) override {
    if (location == nullptr) Refuse(KV_WRONG_PARAM_VALUE, "null location");
    OpenWhere([&](FakeFlashFileCamera& c, size_t) { return c.location == location; });
  }
  void Close() override {
    // Closing twice counts once, because the first call clears both pointers.
    if (camera_ != nullptr || handle_ != nullptr) ++bus_->closes_;
    camera_ = nullptr;
    handle_ = nullptr;
  }
  KVHANDLE GetHandle() const override { return handle_; }
  void SetHandle(KVHANDLE handle) override {
    // A handle taken over from another object of the same bus reaches the
    // same camera; a null handle forgets the camera without closing it.
    handle_ = handle;
    // The cast cannot check its input: the handle must come from GetHandle of a connection to such
    // a camera. Taking it over counts neither an open nor a close.
    camera_ = handle != nullptr ? static_cast<FakeFlashFileCamera*>(handle) : nullptr;
    if (camera_ != nullptr) generation_ = camera_->generation_;
  }

  bool IsExist() override {
    // Uses Held and not Live, so a camera that went away answers false; only a connection without
    // a handle throws.
    FakeFlashFileCamera& c = Held();
    return c.present() && generation_ == c.generation_;
  }
  void GetCameraName(char* buffer, int32_t length) override {
    CopyText(Live().name, buffer, length);
  }
  void GetSerialNumber(char* buffer, int32_t length) override {
    CopyText(Live().serial, buffer, length);
  }
  void GetDeviceId(char* buffer, int32_t length) override {
    if (Live().device_id_refused) Refuse(KV_NOT_SUPPORTED, "no device id");
    CopyText(Live().device_id, buffer, length);
  }
  int32_t GetModelId() override { return Live().model_id; }

  void GetKVAPIParamStr(const char* name, char* buffer, int32_t length) override {
    if (std::strcmp(name, "device_sn") == 0) return CopyText(Live().serial, buffer, length);
    Refuse(KV_INVALID_ARG, std::string("unknown parameter ") + name);
  }
  void SetKVAPIParamStr(const char* name, const void* data, int32_t size) override {
    if (std::strcmp(name, "api_progress_callback") == 0) {
      // The data pointer is the function's address itself, and null switches reports off. The
      // callback sits on the bus, shared by its connections, and each open clears it, so it has to
      // be set after opening.
      bus_->progress_ = reinterpret_cast<void (*)(int)>(const_cast<void*>(data));
      return;
    }
    if (std::strcmp(name, "write_file_ffs") == 0) {
      FakeFlashFileCamera& c = Live();
      bus_->Report(0);
      // Writes at the offset set last and does not advance it, so a host writing in pieces sets
      // the offset before each one. A refused write throws here, leaving 0 as the only progress
      // reported.
      c.Write(file_, key_, offset_, static_cast<const uint8_t*>(data),
              size > 0 ? static_cast<size_t>(size) : 0);
      bus_->Report(50);
      bus_->Report(100);
      return;
    }
    Refuse(KV_INVALID_ARG, std::string("unknown parameter ") + name);
  }

  void SetFFSAccessKey(int32_t key) override {
    // Called just for its refusal when the camera is gone. The key is stored unchecked and
    // compared only when a file is read or written.
    Live();
    key_ = static_cast<uint32_t>(key);
  }
  void SetFFSFileName(const char* name) override {
    // An unknown name is refused here and the earlier selection stays. Key and offset are not
    // reset by a new name, nor by a new open.
    if (!Live().HasFile(name)) Refuse(KV_INVALID_ARG, std::string("no file ") + name);
    file_ = name;
  }
  void SetFFSFileOffset(int32_t offset) override {
    Live();
    offset_ = static_cast<uint32_t>(offset);
  }
  int32_t GetFFSFileSize() override {
    // The size can be asked without the file's key.
    const FakeFlashFileCamera::File& file = SelectedFile();
    if (Live().file_size_refused) Refuse(KV_TIMEOUT, "file size read failed");
    return static_cast<int32_t>(file.bytes.size());
  }
  void GetReadFileFFS(char* buffer, int32_t size) override {
    const FakeFlashFileCamera::File& file = SelectedFile();
    if (file.key != 0 && file.key != key_) Refuse(KV_RESOURCE_OR_FUNCTION_LOCKED, "file locked");
    if (buffer == nullptr || size < 0) Refuse(KV_INVALID_ARG, "no buffer");
    if (Live().file_reads_refused) Refuse(KV_TIMEOUT, "file read failed");
    bus_->Report(0);
    // The comparison keeps the unsigned subtraction from wrapping when the offset lies past the
    // end; such a read copies nothing and still succeeds.
    const size_t available = offset_ < file.bytes.size() ? file.bytes.size() - offset_ : 0;
    // A read is clipped to the file without an error: offset 90 in a 100-byte file with size 32
    // copies 10 bytes and leaves the other 22 of the buffer untouched. The caller has to work out
    // the length from GetFFSFileSize.
    const size_t count = std::min(available, static_cast<size_t>(size));
    if (count != 0) std::memcpy(buffer, file.bytes.data() + offset_, count);
    bus_->Report(50);
    bus_->Report(100);
  }

  void SetVersionSelector(int32_t selector) override {
    Live();
    // Any selector is accepted; one without a version is refused in GetVersion.
    version_selector_ = selector;
  }
  void GetVersion(char* buffer, int32_t length) override {
    auto it = Live().versions.find(version_selector_);
    if (it == Live().versions.end()) Refuse(KV_INVALID_ARG, "no such version");
    CopyText(it->second, buffer, length);
  }
  void GetVersionMCU1(char* buffer, int32_t length) override {
    CopyText(Live().version_mcu1, buffer, length);
  }
  void GetVersionMCU2(char* buffer, int32_t length) override {
    CopyText(Live().version_mcu2, buffer, length);
  }
  void GetVersionMCU3(char* buffer, int32_t length) override {
    CopyText(Live().version_mcu3, buffer, length);
  }
  void GetVersionFPGA1(char* buffer, int32_t length) override {
    CopyText(Live().version_fpga1, buffer, length);
  }
  void GetVersionXMLMAN(char* buffer, int32_t length) override {
    CopyText(Live().version_xmlman, buffer, length);
  }

  void SetDeviceReset(int32_t value) override {
    FakeFlashFileCamera& c = Live();
    // Other values do nothing. After the reset this connection still holds the camera, but its
    // camera calls are refused until it opens again; Close keeps working.
    if (value == 1) c.Reset();
  }
  void SetDeviceUnitSelector(int32_t unit) override {
    Live();
    unit_ = unit;
  }
  void SetDeviceUnitRegisterSelector(int32_t reg) override {
    Live();
    register_ = reg;
  }
  int32_t GetDeviceUnitRegister() override {
    // Looks up the pair of both selectors, which were stored unchecked, so a wrong one shows up
    // only here.
    auto it = Live().unit_registers.find({unit_, register_});
    if (it == Live().unit_registers.end()) Refuse(KV_INVALID_ARG, "no such register");
    return it->second;
  }

  void SetLEDSelector(int32_t led) override {
    FakeFlashFileCamera& c = Live();
    // The upper bound is exclusive: with minimum 0 and maximum 3, LEDs 0 to 2 are accepted. A
    // refused selection leaves the earlier LED selected.
    if (led < c.led_min || led >= c.led_max) Refuse(KV_INVALID_ARG, "no such LED");
    led_ = led;
  }
  // Each call adds a pair of LED and mode, so the list shows the order of the settings and not
  // just the last state.
  void SetLEDMode(int32_t mode) override { Live().led_settings.emplace_back(led_, mode); }
  int32_t GetLEDSelector_Minimum() override { return Live().led_min; }
  int32_t GetLEDSelector_Maximum() override { return Live().led_max; }

  // These switches belong to the bus: they need no open camera and are seen by its other
  // connections.
  void EnableCamEnumGoldenEnabled() override { bus_->golden_enabled = true; }
  void DisableAutoBandwidthCalculation() override { bus_->auto_bandwidth = false; }
  bool IsCameraSensorInitDisabled() override { return bus_->sensor_init_disabled; }
  void EnableCameraSensorInitDisabled() override { bus_->sensor_init_disabled = true; }
  void DisableCameraSensorInitDisabled() override { bus_->sensor_init_disabled = false; }
  uint32_t GetNumberOfConnectedCameras() override {
    return static_cast<uint32_t>(bus_->Present().size());
  }

  int32_t GetNumberDevices(uint32_t* count) override {
    if (count == nullptr) return KV_INVALID_ARG;
    *count = static_cast<uint32_t>(bus_->Present().size());
    return KV_OK;
  }
  int32_t GetDeviceInfoString(int32_t index, const char* name, char* buffer,
                              int32_t size) override {
    // The same list as in OpenByID, so an index found here opens that camera as long as none comes
    // or goes in between.
    const std::vector<FakeFlashFileCamera*> present = bus_->Present();
    if (index < 0 || static_cast<size_t>(index) >= present.size() || name == nullptr) {
      return KV_INVALID_ARG;
    }
    std::string value;
    if (std::strcmp(name, "device_loc_path") == 0) {
      value = present[static_cast<size_t>(index)]->location;
    } else if (std::strcmp(name, "device_sn") == 0) {
      value = present[static_cast<size_t>(index)]->serial;
    } else {
      return KV_INVALID_ARG;
    }
    // Unlike CopyText, a buffer that is too small is left untouched.
    if (buffer == nullptr || value.size() + 1 > static_cast<size_t>(size)) return KV_INVALID_ARG;
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return KV_OK;
  }
  int32_t SetDeviceInfoString(int32_t index, const char* name, const char* value,
                              int32_t) override {
    const std::vector<FakeFlashFileCamera*> present = bus_->Present();
    if (index < 0 || static_cast<size_t>(index) >= present.size() || name == nullptr ||
        value == nullptr || std::strcmp(name, "device_sn") != 0) {
      return KV_INVALID_ARG;
    }
    // Changes the camera itself: OpenBySN then finds it by the new number only, while connections
    // already open keep it.
    present[static_cast<size_t>(index)]->serial = value;
    return KV_OK;
  }

 private:
  template <typename Match>
  void OpenWhere(Match match) {
    // The old camera is given up before the search, so a failed open leaves the connection without
    // any.
    if (camera_ != nullptr) Close();
    bus_->progress_ = nullptr;
    // The list is fixed before the countdown below, so a count that reaches 0 in this call can
    // only help a later open.
    const std::vector<FakeFlashFileCamera*> present = bus_->Present();
    // A camera gone after its reset uses up one refused open.
    for (auto& owned : bus_->cameras_) {
      // Counts down for each camera on the bus, whichever was asked for, so opening another camera
      // also spends a refusal.
      if (owned->refused_opens_left_ > 0) --owned->refused_opens_left_;
    }
    for (size_t i = 0; i < present.size(); ++i) {
      // The first match wins, so of two cameras with one serial number the one added earlier is
      // opened.
      if (match(*present[i], i)) {
        camera_ = present[i];
        handle_ = camera_;
        generation_ = camera_->generation_;
        ++bus_->opens_;
        return;
      }
    }
    Refuse(KV_INVALID_ARG, "no such camera");
  }
  FakeFlashFileCamera& Held() {
    if (camera_ == nullptr) Refuse(KV_INVALID_HANDLE, "no handle");
    return *camera_;
  }
  // The held camera, refused when it went away since the open.
  FakeFlashFileCamera& Live() {
    FakeFlashFileCamera& c = Held();
    // A camera opened at generation 0 and reset once stands at 1, so the old connection is refused
    // even if the camera is present again.
    if (!c.present() || generation_ != c.generation_) Refuse(KV_TIMEOUT, "camera gone");
    return c;
  }
  const FakeFlashFileCamera::File& SelectedFile() {
    FakeFlashFileCamera& c = Live();
    // Searched anew on each access: no name may have been set yet, or the connection may have
    // moved to a camera without that file.
    auto it = c.files_.find(file_);
    if (it == c.files_.end()) Refuse(KV_INVALID_ARG, "no file selected");
    return it->second;
  }

  FakeFlashFileCameraBus* bus_;
  FakeFlashFileCamera* camera_ = nullptr;
  KVHANDLE handle_ = nullptr;
  uint64_t generation_ = 0;
  std::string file_;
  uint32_t key_ = 0;
  uint32_t offset_ = 0;
  int32_t version_selector_ = 0;
  int32_t unit_ = 0;
  int32_t register_ = 0;
  int32_t led_ = 0;
};

// ---- FakeFlashFileCameraBus ----

FakeFlashFileCamera& FakeFlashFileCameraBus::Add() {
  // Each camera is its own heap object, so the returned reference stays valid as more are added.
  cameras_.push_back(std::make_unique<FakeFlashFileCamera>());
  return *cameras_.back();
}

std::unique_ptr<FwCameraAccess> FakeFlashFileCameraBus::Connect() {
  return std::make_unique<FakeFlashFileConnection>(this);
}

std::function<std::unique_ptr<FwCameraAccess>()> FakeFlashFileCameraBus::Factory() {
  // Captures the bus by pointer, so the factory must not be called after the bus is gone.
  return [this] { return Connect(); };
}

std::vector<FakeFlashFileCamera*> FakeFlashFileCameraBus::Present() {
  std::vector<FakeFlashFileCamera*> present;
  for (auto& camera : cameras_) {
    if (camera->present()) present.push_back(camera.get());
  }
  return present;
}

void FakeFlashFileCameraBus::Report(int percent) {
  if (progress_ != nullptr) {
    // Recorded before the callback runs, so the report is kept even if the callback throws;
    // without a callback nothing is recorded.
    progress_reports_.push_back(percent);
    progress_(percent);
  }
}

}  // namespace fakehw
