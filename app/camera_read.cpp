// Opening a camera and reading it into its camera item, and the update
// server's data for it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "app/app_settings.h"
#include "app/camera_api.h"
#include "app/command_line.h"
#include "app/controller.h"
#include "app/prod_data_access.h"

namespace {

constexpr uint32_t kTextSize = 4096;
constexpr int32_t kLockedByOtherApplication = 57;  // KV_RESOURCE_OR_FUNCTION_LOCKED
constexpr int32_t kContextIsNull = 16;             // KV_DLLCONTEXTISNULL
constexpr int32_t kNotSupported = 12;              // KV_NOT_SUPPORTED
constexpr int32_t kImageDataFormat = 5;
constexpr size_t kSerialNumberCharacters = 19;
constexpr size_t kProtocolListSize = 400;

constexpr char kCameraInUseText[] =
    "Some application is using the camera. Please close all applications using the camera and "
    "restart kvADM.\nkvADM will now close.";
constexpr char kCameraInUseTitle[] = "Camera already opened";

// Defect correction selectors and types of the defect count reads.
constexpr int32_t kSelectorDefectType = 3;
constexpr int32_t kSelectorDefectsCountByType = 2;

struct DefectCount {
  int32_t type;
  const char* parameter;
  const char* type_label;
};
constexpr DefectCount kDefectPixels = {
    0, "defect pixels",
    "kvSetParamInt(KV_PRM_IMAGE_CORRECTION_VALUE, KV_IMAGE_DEFECT_TYPE_PIXEL)"};
constexpr DefectCount kDefectColumns = {
    1, "defect columns",
    "kvSetParamInt(KV_PRM_IMAGE_CORRECTION_VALUE, KV_IMAGE_DEFECT_TYPE_COLUMN)"};
constexpr DefectCount kDefectRows = {
    2, "defect rows", "kvSetParamInt(KV_PRM_IMAGE_CORRECTION_VALUE, KV_IMAGE_DEFECT_TYPE_ROW)"};

// Families whose column and row defects are counted too.
constexpr const char* kLineDefectFamilies[] = {"ZE", "ZI", "ZO", "ZN", "ZL", "ZV"};

// Offered versions of the update server: prefix, firmware type, item
// parameter.
struct OfferedVersion {
  const char* prefix;
  int type;
  const char* parameter;
};
constexpr OfferedVersion kOfferedVersions[] = {
    {"C1", 1, "firmware CPU_avail"},   {"C2", 2, "firmware CPU2_avail"},
    {"C3", 3, "firmware CPU3_avail"},  {"F1", 10, "firmware FPGA_avail"},
    {"F2", 11, "firmware FPGA2_avail"}, {"X1", 20, "manifest U3V_avail"},
    {"X2", 200, "factory set_avail"},
};

// Product features stored when the product has them.
constexpr int kFeatureMinBandwidth = 108;
constexpr int kFeatureHdrSupport = 112;
constexpr int kFeatureSensorModel = 105;
constexpr int kFeatureProtocols = 117;
constexpr int kFeatureLinkThroughput = 7263;

// A string parameter of the open camera; prints the error line (when a label
// is given) and answers the camera API code.
[[nodiscard]] int32_t ReadText(KVHANDLE handle, const char* name, const char* label, std::string* text) {
  std::vector<char> buffer(kTextSize, '\0');
  const int32_t code = CamApi().GetParamString(handle, name, buffer.data(), kTextSize);
  if (code != KV_OK) {
    if (label != nullptr) PrintApiError(label, code);
    return code;
  }
  buffer.back() = '\0';
  *text = buffer.data();
  return KV_OK;
}

[[nodiscard]] int32_t ReadInt(KVHANDLE handle, const char* name, const char* label, int32_t* value) {
  const int32_t code = CamApi().GetParamInt(handle, name, value);
  if (code != KV_OK && label != nullptr) PrintApiError(label, code);
  return code;
}

[[nodiscard]] bool SetInt(KVHANDLE handle, const char* name, int32_t value, const char* label) {
  const int32_t code = CamApi().SetParamInt(handle, name, value);
  if (code != KV_OK) {
    PrintApiError(label, code);
    return false;
  }
  return true;
}

std::string Format(const char* format, long long value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// One defect count: select the type, then read the count of that type.
void ReadDefectCount(KVHANDLE handle, kvCam* item, const DefectCount& defect) {
  if (!SetInt(handle, "image_correction_selector", kSelectorDefectType,
              "kvSetParamInt(KV_PRM_IMAGE_CORRECTION_SELECTOR, KV_DEFECT_TYPE)")) {
    return;
  }
  if (!SetInt(handle, "image_correction_value", defect.type, defect.type_label)) return;
  if (!SetInt(handle, "image_correction_selector", kSelectorDefectsCountByType,
              "kvSetParamInt(KV_PRM_IMAGE_CORRECTION_SELECTOR, KV_DEFECTS_COUNT_BY_TYPE)")) {
    return;
  }
  int32_t count = 0;
  if (ReadInt(handle, "image_correction_value", "kvGetParamInt(KV_PRM_IMAGE_CORRECTION_VALUE)",
              &count) != KV_OK) {
    return;
  }
  // A short literal name and a number always fit.
  if (count > 0) (void)item->SetParamValue(defect.parameter, Format("%lld", count).c_str());
}

// The camera's flash files: ids from 0 up until the camera refuses one;
// named files above 0 bytes are listed.
void ReadFlashFiles(KVHANDLE handle, kvCam* item) {
  item->ClearFlashFiles();
  for (int32_t id = 0;; ++id) {
    if (CamApi().SetParamInt(handle, "ffs_file_id", id) != KV_OK) break;
    std::string name;
    if (ReadText(handle, "ffs_file_name", nullptr, &name) != KV_OK) name.clear();
    int32_t size = 0;
    if (CamApi().GetParamInt(handle, "ffs_file_size", &size) != KV_OK) size = 0;
    if (!name.empty() && size > 0) item->AddFlashFile(name, size);
  }
}

// The camera's firmware operation log: the flash file "FwOperationLog.zip"
// read whole and unpacked, one item line per line of its text. A camera
// without the file, a size the camera cannot have (0 or below) or an
// archive that does not unpack give no lines.
void ReadFirmwareOperationLog(KVHANDLE handle, kvCam* item) {
  item->ClearOperationLog();
  const char* file = FW_Updater::kLogFlashFile;
  if (CamApi().SetParamString(handle, "ffs_file_name", file,
                              static_cast<uint32_t>(std::strlen(file))) != KV_OK) {
    return;
  }
  int32_t size = 0;
  if (CamApi().GetParamInt(handle, "ffs_file_size", &size) != KV_OK || size <= 0) return;
  std::unique_ptr<char[]> archive(new (std::nothrow) char[static_cast<size_t>(size)]);
  if (!archive) {
    std::printf("Failed to allocate buffer for firmware operations log");
    return;
  }
  std::memset(archive.get(), 0, static_cast<size_t>(size));
  if (CamApi().GetParamString(handle, "read_file_ffs", archive.get(),
                              static_cast<uint32_t>(size)) != KV_OK) {
    return;
  }
  char* text = nullptr;
  size_t text_size = 0;
  FW_Updater::UnpackFwLog(archive.get(), static_cast<size_t>(size), &text, &text_size);
  if (text == nullptr) return;
  const std::string log(text, strnlen(text, text_size));
  std::free(text);
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    item->AddOperationLogLine(log.substr(start, end - start));
    start = end + 1;
  }
}

[[nodiscard]] bool IsLineDefectFamily(const std::string& family) {
  for (const char* entry : kLineDefectFamilies) {
    if (family == entry) return true;
  }
  return false;
}

}  // namespace

void NormalizeVersion(std::string& text) {
  if (text.empty()) return;
  std::string result;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty()) {
      if (part.size() == 1) part.insert(part.begin(), '0');
      if (!result.empty()) result += '.';
      result += part;
    }
    start = end + 1;
  }
  if (result != text) text = result;
}

bool kvCam_Controller::OpenAndReadCamera(kvCam* item) {
  KVHANDLE handle = nullptr;
  bool opened = false;
  bool result = false;
  const std::string serial_number = item->GetSerialNumber();

  const int32_t open_code = OpenCamera(item, &handle);
  if (open_code == kLockedByOtherApplication || open_code == kContextIsNull) {
    // The box only informs before the exit below; it has no answer to act on.
    (void)MessageBox(kCameraInUseText, kCameraInUseTitle, 0);
    std::fflush(stdout);
    std::exit(1);
  }

  // Issues are listed while the list has room (50); one it has no room for is lost and the read
  // goes on as before. A value too long to store is refused with a printed line and the parameter
  // stays as it was: the report shows what the camera answered before, or nothing. Literal names
  // and short values always fit.
  // Every failure of the identity goes to the end with the issue 2003.
  do {
    if (open_code != KV_OK) {
      PrintApiError("kvOpenDeviceBy", open_code);
      (void)ReportIssue(2003, 2, serial_number.c_str(), "", "");
      break;
    }
    opened = true;

    std::string model;
    std::string interface_type;
    if (ReadText(handle, "device_name", "kvGetParamString(KV_PRM_DEVICE_NAME)", &model) != KV_OK) {
      (void)ReportIssue(2003, 2, serial_number.c_str(), "", "");
      break;
    }
    (void)item->SetParamValue("model name", model.c_str());
    const std::string family = model.substr(0, 2);
    (void)item->SetParamValue("camera family", family.c_str());
    if (ReadText(handle, "device_type", "kvGetParamString(KV_PRM_DEVICE_TYPE)", &interface_type) !=
        KV_OK) {
      (void)ReportIssue(2003, 2, serial_number.c_str(), "", "");
      break;
    }
    (void)item->SetParamValue("interface", interface_type.c_str());
    ParseFirmwareDefinitions(item);

    std::string text;
    if (ReadText(handle, "device_id", "kvGetParamString(KV_PRM_DEVICE_ID)", &text) == KV_OK) {
      (void)item->SetParamValue("device id", text.c_str());
    }
    const int32_t user_id_code = ReadText(handle, "device_user_id", nullptr, &text);
    if (user_id_code == KV_OK) {
      (void)item->SetParamValue("device user id", text.empty() ? "-" : text.c_str());
    } else if (user_id_code == kNotSupported && family == "ZK") {
      (void)item->SetParamValue("device user id", "-");
    }
    int32_t number = 0;
    if (ReadInt(handle, "device_user_id:req_buf_size", nullptr, &number) == KV_OK) {
      (void)item->SetParamValue("dev uid max len", Format("%lld", number).c_str());
    }
    // The format only chooses how frames are delivered, and no frame is taken here; the error line
    // is printed and the sizes below are read all the same.
    (void)SetInt(handle, "imgdataformat", kImageDataFormat, "kvSetParamInt(KV_PRM_IMAGE_DATA_FORMAT)");
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 0;
    if (ReadInt(handle, "width", "kvGetParamInt(KV_PRM_WIDTH)", &width) != KV_OK) width = 0;
    if (ReadInt(handle, "height", "kvGetParamInt(KV_PRM_HEIGHT)", &height) != KV_OK) height = 0;
    if (ReadInt(handle, "sensor_bit_depth:max",
                "kvGetParamInt(KV_PRM_SENSOR_DATA_BIT_DEPTH KV_PRM_INFO_MAX)", &bits) != KV_OK) {
      bits = 0;
    }
    char format[128];
    std::snprintf(format, sizeof(format), "%dx%d, max_bits_per_pix:%d", width, height, bits);
    (void)item->SetParamValue("format", format);

    const bool measure_bandwidth =
        command_line_ == nullptr || !command_line_->IsBandwidthDisabled();
    if (family == "ZK") {
      item->SetProtocol(2);
    } else if (interface_type == "U3V") {
      item->SetProtocol(1);
    }

    if (ReadText(handle, "device_inst_path", "kvGetParamString(KV_PRM_DEVICE_INSTANCE_PATH)",
                 &text) != KV_OK) {
      (void)ReportIssue(2003, 2, serial_number.c_str(), "", "");
      break;
    }
    (void)item->SetParamValue("devicePath", text.c_str());
    if (ReadText(handle, "device_loc_path", "kvGetParamString(KV_PRM_DEVICE_LOCATION_PATH)",
                 &text) != KV_OK) {
      (void)ReportIssue(2003, 2, serial_number.c_str(), "", "");
      break;
    }
    if (!text.empty()) (void)item->SetParamValue("deviceLocPath", text.c_str());
    std::string camera_serial;
    if (ReadText(handle, "device_sn", "kvGetParamString(KV_PRM_DEVICE_SN)", &camera_serial) !=
        KV_OK) {
      (void)ReportIssue(2003, 2, serial_number.c_str(), "", "");
      break;
    }
    result = true;

    // The server's data never stops the read.
    try {
      SetStatus("Checking data updates on server");
      GetDataFromServer(camera_serial.c_str());
      SetStatus("Checking software updates on server");
      if (software_.GetItemCount() == 0) {
        // The list lives in the working folder the job chose, which is not
        // known yet when the controller is made.
        software_.SetDownloadDirectory(Settings().working_dir);
        if (!FileHasData(software_.GetLocalFile().c_str()) &&
            !software_.GetVersionDataFromServer()) {
          throw std::runtime_error("software data download error");
        }
        // It answers true or throws.
        (void)software_.BuildItemsList();
      }
    } catch (const std::exception&) {
      (void)ReportIssue(4001, 2, "", "", "");
    }

    for (const FwProgrammingStep& step : item->GetFwDefinitions()) {
      try {
        if (!ReadFirmwareVersions(handle, item, step)) {
          std::printf("Failed to read firmware version %s\n", step.item_parameter.c_str());
        }
      } catch (const std::exception& error) {
        std::printf("Failed to read firmware versions from camera: %s\n", error.what());
      }
    }

    if (ReadText(handle, "hw_revision", "kvGetParamString(KV_PRM_HW_REVISION)", &text) == KV_OK) {
      (void)item->SetParamValue("hw revision", text.c_str());
    }
    if (ReadText(handle, "drv_version", "kvGetParamString(KV_PRM_DRV_VERSION)", &text) == KV_OK) {
      (void)item->SetParamValue("device driver", text.c_str());
    }

    if (measure_bandwidth) {
      MarkListChanged();
      int32_t bandwidth = 0;
      if (ReadInt(handle, "available_bandwidth", "kvGetParamInt(KV_PRM_AVAILABLE_BANDWIDTH)",
                  &bandwidth) == KV_OK) {
        (void)item->SetParamValue("bandwidth", Format("%lld MByte/s", bandwidth / 8).c_str());
        item->SetBandwidth(static_cast<uint32_t>(bandwidth));
      } else {
        (void)item->SetParamValue("bandwidth", "Failed to measure.");
        (void)ReportInternalIssue(2204, 3, serial_number.c_str(), "bandwidth", "");
      }
    }

    ReadDefectCount(handle, item, kDefectPixels);
    if (IsLineDefectFamily(family)) {
      ReadDefectCount(handle, item, kDefectColumns);
      ReadDefectCount(handle, item, kDefectRows);
    }

    if (ReadInt(handle, "iscooled", "kvGetParamInt(KV_PRM_IS_COOLED)", &number) == KV_OK) {
      (void)item->SetParamValue("cooling", number != 0 ? "Supported" : "Not supported");
    }
    if (ReadText(handle, "device_inst_path", "kvGetParamString(KV_PRM_DEVICE_INSTANCE_PATH)",
                 &text) == KV_OK) {
      (void)item->SetParamValue("instanceId", text.c_str());
    } else {
      (void)ReportInternalIssue(2201, 2, serial_number.c_str(), "", "");
    }
    int64_t bytes = 0;
    if (CamApi().GetParamInt64(handle, "free_ffs_size", &bytes) == KV_OK) {
      (void)item->SetParamValue("ffs_free_bytes", Format("%llu", bytes).c_str());
    }
    if (CamApi().GetParamInt64(handle, "used_ffs_size", &bytes) == KV_OK) {
      (void)item->SetParamValue("ffs_used_bytes", Format("%llu", bytes).c_str());
    }

    ReadFlashFiles(handle, item);
    ReadFirmwareOperationLog(handle, item);
  } while (false);

  updater_.reset();
  // The read is over and answered: a camera that refuses to close is left to the camera API, which
  // closes it at exit, and what was read stays valid. Every open sets the sensor-initialisation
  // global again before it opens.
  if (opened) (void)CamApi().CloseDevice(handle);
  (void)CamApi().SetParamInt(nullptr, "cam_sensor_init_disabled", 0);
  MarkListChanged();
  return result;
}

void kvCam_Controller::GetDataFromServer(const char* serial) {
  // A version the server does not offer leaves the text empty, which the diagnosis reads as nothing
  // offered. Values too long to store are refused with a printed line and the parameter is not set.
  // An issue the full list has no room for is lost.
  std::printf("GetDataFromServer started");
  try {
    Prod_Data_Access data;
    const std::string product_file = Settings().WorkingFile("fw_info.xml");
    const bool had_data = FileHasData(product_file.c_str());
    data.SetDownloadDirectory(Settings().working_dir.c_str());
    if (!had_data && !data.DownloadProductData()) {
      throw std::runtime_error("GetDataFromServer download error");
    }
    kvCam* item = FindCameraBySN(serial != nullptr ? serial : "");
    if (item == nullptr) throw std::runtime_error("Camera can't be opened by given sn");
    if (!item->IsUsed()) throw std::runtime_error("GetDataFromServer camera connection error");

    const std::string serial_number = item->GetParamText("serial number", kSerialNumberCharacters);
    data.SetCameraSN(serial_number.c_str());
    if (!data.GetCurrentProductNode()) {
      throw std::runtime_error("GetDataFromServer camera not defined");
    }

    for (const OfferedVersion& offered : kOfferedVersions) {
      data.SetFirmwarePrefix(offered.prefix);
      std::vector<char> buffer(kTextSize, '\0');
      (void)data.GetFirmwareVersionForThisCamera(offered.type, buffer.data(), kTextSize);
      buffer.back() = '\0';
      std::string version = buffer.data();
      NormalizeVersion(version);
      (void)item->SetParamValue(offered.parameter, version.c_str());
    }

    const struct {
      int id;
      const char* parameter;
    } kFeatures[] = {{kFeatureMinBandwidth, "min-bw-limit"},
                     {kFeatureHdrSupport, "hdr-support"},
                     {kFeatureSensorModel, "sensor model"}};
    for (const auto& feature : kFeatures) {
      if (const char* value = data.GetFeature(feature.id)) {
        (void)item->SetParamValue(feature.parameter, value);
      }
    }
    char protocols[kProtocolListSize] = {};
    const char* protocol_value = data.GetFeatureList(kFeatureProtocols, protocols, sizeof(protocols));
    if (protocols[0] != '\0') {
      (void)item->SetParamValue("protocol_avail", protocols);
    } else if (protocol_value != nullptr && *protocol_value != '\0') {
      (void)item->SetParamValue("protocol_avail", protocol_value);
    }
    if (const char* value = data.GetFeature(kFeatureLinkThroughput)) {
      (void)item->SetParamValue("link troughput", value);
    }
  } catch (const std::exception& error) {
    std::printf("ERROR: ");
    std::printf("GetDataFromServer - error %s\n", error.what());
    (void)ReportIssue(4001, 2, "", "", "");
  }
  std::printf("GetDataFromServer finished");
}
