// Fake flash-file cameras behind the firmware update library's camera
// interface (FwCameraAccess).
//
// A FakeFlashFileCameraBus holds cameras (FakeFlashFileCamera) and hands out
// camera objects (Connect, or Factory for FwUpdateSettings::camera_factory);
// each object opens one of the cameras by index, serial number, instance
// path or location path, like the camera API. A camera keeps:
//  - flash files by name, as bytes, each with the access key it needs (0: none);
//    a read or write of a file without its key, or of a file the camera
//    does not have, is refused;
//  - name, serial number, device id, model id, versions (by version
//    selector and the named ones), device-unit registers and LEDs;
//  - a reset (device_reset) after which it is gone for a number of open
//    attempts (or for good), and a power cut: every flash-changing call
//    (write_file_ffs) from the Nth on fails and changes nothing (the camera
//    commits a file only once it is written whole);
//  - bytes a write leaves different from the data (SetAfterWrite), as a
//    camera's firmware-confirmation mark does.
// Refusals are thrown as kvAPIplus_Exception, as the class wrapper does.
// Writes and reads report progress 0, 50 and 100 to the progress function
// set through "api_progress_callback"; every open clears it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/fw_camera_access.h"

namespace fakehw {

class FakeFlashFileCamera {
 public:
  using Bytes = std::vector<uint8_t>;
  struct File {
    Bytes bytes;
    uint32_t key = 0;
  };

  std::string name = "FakeCam";
  std::string serial = "00000001";
  std::string device_id = "FAKE-ID";
  std::string location = "fake/loc/1";
  std::string instance_path = "fake/path/1";
  int32_t model_id = 0;
  std::string version_mcu1 = "1.0", version_mcu2 = "2.0", version_mcu3 = "3.0";
  std::string version_fpga1 = "10.0", version_xmlman = "20.0";
  // Version texts by version selector; a selector without one is refused.
  std::map<int32_t, std::string> versions;
  // Device-unit registers by (unit, register); a missing one is refused.
  std::map<std::pair<int32_t, int32_t>, int32_t> unit_registers;
  // LED selector range [led_min, led_max) and the (LED, mode) settings made.
  int32_t led_min = 0;
  int32_t led_max = 0;
  std::vector<std::pair<int32_t, int32_t>> led_settings;
  bool device_id_refused = false;
  // The file-size register, or the data, of every file refuses its reads
  // (an I/O error).
  bool file_size_refused = false;
  bool file_reads_refused = false;

  // ---- flash files ----
  void PutFile(const std::string& file, Bytes bytes, uint32_t key = 0);
  bool HasFile(const std::string& file) const { return files_.count(file) != 0; }
  const Bytes& FileBytes(const std::string& file) const { return files_.at(file).bytes; }
  const std::map<std::string, File>& Files() const { return files_; }
  // Every write_file_ffs that reached a file: its name, key and offset.
  struct WriteRecord {
    std::string file;
    uint32_t key;
    uint32_t offset;
    size_t size;
    Bytes data;  // the bytes the write carried
  };
  std::vector<WriteRecord> writes;
  // After every write to the file, the byte at offset reads value.
  void SetAfterWrite(const std::string& file, uint32_t offset, uint8_t value);

  // ---- power ----
  // Flash-changing calls from the nth (1-based) on fail; 0 restores power.
  void CutPowerAtFlashCall(int n) { power_cut_at_ = n; }
  int flash_calls() const { return flash_calls_; }

  // ---- reset ----
  // After a reset the camera refuses this many opens (-1: for good).
  int opens_refused_after_reset = 0;
  int reset_count() const { return reset_count_; }
  bool present() const { return refused_opens_left_ == 0; }

 private:
  friend class FakeFlashFileConnection;
  friend class FakeFlashFileCameraBus;

  // Applies a write of data at offset, or throws.
  void Write(const std::string& file, uint32_t key, uint32_t offset, const uint8_t* data,
             size_t size);
  void Reset();

  std::map<std::string, File> files_;
  std::map<std::string, std::vector<std::pair<uint32_t, uint8_t>>> after_write_;
  int power_cut_at_ = 0;
  int flash_calls_ = 0;
  int reset_count_ = 0;
  int refused_opens_left_ = 0;
  uint64_t generation_ = 0;  // counts resets: handles of an earlier one are stale
};

class FakeFlashFileCameraBus {
 public:
  FakeFlashFileCameraBus() = default;
  FakeFlashFileCameraBus(const FakeFlashFileCameraBus&) = delete;
  FakeFlashFileCameraBus& operator=(const FakeFlashFileCameraBus&) = delete;

  FakeFlashFileCamera& Add();
  FakeFlashFileCamera& camera(size_t index) { return *cameras_.at(index); }

  std::unique_ptr<FwCameraAccess> Connect();
  std::function<std::unique_ptr<FwCameraAccess>()> Factory();

  // Global parameters as the camera objects last set them.
  bool golden_enabled = false;
  bool sensor_init_disabled = false;
  bool auto_bandwidth = true;

  // What happened on the bus.
  int opens() const { return opens_; }
  int closes() const { return closes_; }
  int open_handles() const { return opens_ - closes_; }
  void (*progress_callback() const)(int) { return progress_; }
  const std::vector<int>& progress_reports() const { return progress_reports_; }

 private:
  friend class FakeFlashFileConnection;

  // Present cameras in bus order.
  std::vector<FakeFlashFileCamera*> Present();
  void Report(int percent);

  std::vector<std::unique_ptr<FakeFlashFileCamera>> cameras_;
  int opens_ = 0;
  int closes_ = 0;
  void (*progress_)(int) = nullptr;
  std::vector<int> progress_reports_;
};

}  // namespace fakehw
