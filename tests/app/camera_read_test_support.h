// A scripted camera API for the camera read tests: a device list, answers of
// the open camera by parameter name, refused calls, the camera's flash files
// and defect counts, and a record of what the controller asked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "app/camera_api.h"
#include "app/controller.h"

namespace kvreadtest {

// Answered for a parameter name the script has no entry for. A refused index, flash file id or
// flash size answers 11 instead, so a test can tell the two apart.
constexpr int32_t kNotFound = 106;
constexpr int32_t kOk = KV_OK;

struct ScriptedDevice {
  std::string serial;
  std::string location;
  std::string instance;
  std::string name;
};

struct IssueSeen {
  uint32_t id;
  std::string serial;
  std::string parameter;
  std::string details;
  bool internal;
};

// Copies each record into strings of its own, in the controller's order, so the result stays
// usable after the controller changes or goes away.
inline std::vector<IssueSeen> Issues(const kvCam_Controller& controller) {
  std::vector<IssueSeen> issues;
  for (uint32_t i = 0; i < controller.GetIssueCount(); ++i) {
    const IssueRecord& record = controller.GetIssue(i);
    issues.push_back({record.id, record.serial_number, record.parameter_name, record.details,
                      record.internal != 0});
  }
  return issues;
}

// Runs over Issues one for one, so order and duplicates are kept: an id recorded twice appears
// twice.
inline std::vector<uint32_t> IssueIds(const kvCam_Controller& controller) {
  std::vector<uint32_t> ids;
  for (const IssueSeen& issue : Issues(controller)) ids.push_back(issue.id);
  return ids;
}

inline bool HasIssueId(const kvCam_Controller& controller, uint32_t id) {
  const std::vector<uint32_t> ids = IssueIds(controller);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The controller reaches this script through the function table that Api builds. The public maps
// and lists decide the answers, and a test may change them between calls. The calls made are
// recorded in opened, closes, global_sets, reads and flash_ids_asked, which grow until a test
// replaces the whole script. The private selection fields link a set to the read that follows it,
// as with a flash file id and then its size.
class CameraScript {
 public:
  // One USB camera, as a camera API would tell it.
  CameraScript() {
    devices = {{"ZE000001", "usb@2:1", "/dev/bus/usb/002/003", "ZE-TEST-1"}};
    texts = {{"device_name", "ZE-TEST-1"},
             {"device_type", "USB3"},
             {"device_id", "7"},
             {"device_user_id", ""},
             {"device_inst_path", "/dev/bus/usb/002/003"},
             {"device_loc_path", "usb@2:1"},
             {"device_sn", "ZE000001"},
             {"hw_revision", "B"},
             {"drv_version", "2.1"}};
    // Keys are matched as whole strings, so a name with a suffix such as "sensor_bit_depth:max" is
    // an entry of its own and not a variant of another key.
    ints = {{"device_user_id:req_buf_size", 64},
            {"width", 2048},
            {"height", 1088},
            {"sensor_bit_depth:max", 12},
            {"available_bandwidth", 3200},
            {"iscooled", 1}};
    int64s = {{"free_ffs_size", 1000}, {"used_ffs_size", 24}};
  }

  std::vector<ScriptedDevice> devices;
  // Any other code is returned by OpenDeviceBy, which then leaves the handle and the identity
  // texts as they were.
  int32_t open_code = KV_OK;
  std::map<std::string, std::string> texts;
  std::map<std::string, int32_t> ints;
  std::map<std::string, int64_t> int64s;
  // Calls on these names (reads and sets of the open camera) answer the code.
  std::map<std::string, int32_t> failing;
  // Flash files by id; a larger id is refused.
  std::vector<std::pair<std::string, int32_t>> flash_files;
  // Defect counts by defect type (0 pixels, 1 columns, 2 rows).
  std::map<int32_t, int32_t> defects;

  // What the controller did.
  std::vector<std::string> opened;
  int closes = 0;
  // Sets made with a null handle, in call order. Sets on the open camera are not recorded here.
  std::vector<std::pair<std::string, int32_t>> global_sets;
  // Names asked of the open camera, recorded before the answer is worked out, so refused reads are
  // included.
  std::vector<std::string> reads;
  std::vector<int32_t> flash_ids_asked;

  // The script's own address serves as the handle. It is never null, which is what lets
  // SetParamInt tell the open camera from a global set.
  KVHANDLE Handle() { return reinterpret_cast<KVHANDLE>(this); }

  // The functions capture this script by address, so it must outlive the table and stay where it
  // is. Changes to the script after this call are seen by a table already handed out.
  CameraApi Api() {
    CameraApi api;
    api.GetNumberDevices = [this](uint32_t* count) {
      *count = static_cast<uint32_t>(devices.size());
      return kOk;
    };
    api.GetDeviceInfo = [this](uint32_t index, const char* name, void* value, uint32_t* size,
                               uint32_t*) {
      return DeviceText(index, name, static_cast<char*>(value), *size);
    };
    api.GetDeviceInfoString = [this](uint32_t index, const char* name, char* value,
                                     uint32_t size) { return DeviceText(index, name, value, size); };
    // The selector is ignored: the identifier is compared with both the location and the instance
    // path of each listed device. With two cameras listed, opening "usb@2:2" makes later reads of
    // "device_sn" give the second one's serial number.
    api.OpenDeviceBy = [this](uint32_t, const char* identifier, KVHANDLE* handle) {
      // Recorded before open_code is looked at, so refused opens are counted too.
      opened.push_back(identifier);
      if (open_code != KV_OK) return open_code;
      // The open camera tells the identity of its device-list entry.
      for (const ScriptedDevice& device : devices) {
        if (device.location == identifier || device.instance == identifier) {
          texts["device_sn"] = device.serial;
          texts["device_loc_path"] = device.location;
          texts["device_inst_path"] = device.instance;
          texts["device_name"] = device.name;
        }
      }
      *handle = Handle();
      return kOk;
    };
    api.CloseDevice = [this](KVHANDLE) {
      ++closes;
      return kOk;
    };
    api.SetParamInt = [this](KVHANDLE handle, const char* name, int32_t value) {
      // Global sets leave before the failing map is consulted, so they succeed even when the same
      // name is listed there.
      if (handle == nullptr) {
        global_sets.emplace_back(name, value);
        return kOk;
      }
      // A refused set returns before any selection changes, so the earlier selection stays in
      // force.
      if (failing.count(name) != 0) return failing[name];
      const std::string key = name;
      if (key == "ffs_file_id") {
        // The id is recorded before the range check, so the refused one that ends a listing is
        // seen as well. With four files, ids 0 to 3 are accepted and 4 answers 11.
        flash_ids_asked.push_back(value);
        if (value < 0 || static_cast<size_t>(value) >= flash_files.size()) return 11;
        flash_id_ = value;
      } else if (key == "image_correction_selector") {
        selector_ = value;
      } else if (key == "image_correction_value") {
        defect_type_ = value;
      }
      return kOk;
    };
    api.SetParamString = [this](KVHANDLE, const char* name, const char* text, uint32_t length) {
      // A flash file selected by name: one of the listed files, or none
      // (its size and content are then refused).
      if (std::string(name) == "ffs_file_name") {
        // Built from the pointer and the length given, so the text need not end in a null
        // character.
        const std::string selected(text, length);
        flash_id_ = -1;
        for (size_t i = 0; i < flash_files.size(); ++i) {
          if (flash_files[i].first == selected) flash_id_ = static_cast<int32_t>(i);
        }
      }
      return kOk;
    };
    api.GetParamInt = [this](KVHANDLE, const char* name, int32_t* value) {
      reads.push_back(name);
      // A code in failing wins over every scripted value below it.
      if (failing.count(name) != 0) return failing[name];
      const std::string key = name;
      if (key == "ffs_file_size") {
        if (flash_id_ < 0 || static_cast<size_t>(flash_id_) >= flash_files.size()) return 11;
        *value = flash_files.at(static_cast<size_t>(flash_id_)).second;
        return kOk;
      }
      // Only selector 2 reads a defect count, for the type last set through
      // "image_correction_value". A type with no entry counts as 0. With another selector the name
      // is looked up in ints like any other.
      if (key == "image_correction_value" && selector_ == 2) {
        *value = defects.count(defect_type_) != 0 ? defects[defect_type_] : 0;
        return kOk;
      }
      if (ints.count(key) == 0) return kNotFound;
      *value = ints[key];
      return kOk;
    };
    api.GetParamInt64 = [this](KVHANDLE, const char* name, int64_t* value) {
      reads.push_back(name);
      if (failing.count(name) != 0) return failing[name];
      if (int64s.count(name) == 0) return kNotFound;
      *value = int64s[name];
      return kOk;
    };
    api.GetParamString = [this](KVHANDLE, const char* name, char* buffer, uint32_t size) {
      reads.push_back(name);
      if (failing.count(name) != 0) return failing[name];
      const std::string key = name;
      std::string text;
      if (key == "ffs_file_name") {
        text = flash_files.at(static_cast<size_t>(flash_id_)).first;
      } else if (texts.count(key) != 0) {
        text = texts[key];
      } else {
        return kNotFound;
      }
      Copy(text, buffer, size);
      return kOk;
    };
    return api;
  }

  int ReadCount(const std::string& name) const {
    return static_cast<int>(std::count(reads.begin(), reads.end(), name));
  }

 private:
  // Serves the device list, so it works without an open camera. Only the four identity names are
  // known here; the texts map and the failing codes play no part.
  int32_t DeviceText(uint32_t index, const char* name, char* value, uint32_t size) {
    if (index >= devices.size()) return 11;
    const ScriptedDevice& device = devices[index];
    const std::string key = name;
    std::string text;
    if (key == "device_sn") {
      text = device.serial;
    } else if (key == "device_loc_path") {
      text = device.location;
    } else if (key == "device_inst_path") {
      text = device.instance;
    } else if (key == "device_name") {
      text = device.name;
    } else {
      return kNotFound;
    }
    Copy(text, value, size);
    return kOk;
  }

  static void Copy(const std::string& text, char* buffer, uint32_t size) {
    // Without this return, size - 1 would wrap round to the largest 32-bit value and the copy
    // would run past the buffer.
    if (size == 0) return;
    // Leaves room for the closing null character: "USB3" into a buffer of 4 is cut to "USB".
    const size_t length = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
  }

  // Index into flash_files of the selected file; -1 after a name that matches none of them.
  int32_t flash_id_ = 0;
  int32_t selector_ = 0;
  int32_t defect_type_ = 0;
};

}  // namespace kvreadtest
