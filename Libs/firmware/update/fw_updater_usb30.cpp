/*
 * Programs, verifies, dumps and reports the firmware of a USB3 camera. A firmware type number
 * picks a row of a placement table, and that row together with the flash map of the camera type
 * gives the memory and region to work on. RunFlashOperation is the centre: it opens the camera,
 * builds the bytes from an image file, the map or the camera's own device-information region, then
 * branches on operation and memory kind. Firmware type, camera type and file name are members read
 * when an operation starts, so they must be set first. Reopening goes by the recorded bus
 * location, which lets an operation continue across a camera restart.
 */
#include "Libs/firmware/update/fw_updater_usb30.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Libs/firmware/update/fw_update_lib/firmware_image_file.h"
#include "Libs/firmware/update/fw_update_lib/fw_safe_file.h"
#include "USB30/UsbDeviceAccess.h"
#include "platform/os_layer.h"
#include "platform/serial_number.h"

// ---- the flash map and the placement table ----

namespace {

// The same .def file is included five times, with the macro keeping a different column on each
// pass, so one line of the file feeds the same word of five camera types. A new camera type needs
// a new column, a new pass here and a larger kUsb30CameraTypeCount.
constexpr uint32_t kMapValues[kUsb30CameraTypeCount][24] = {
#define FW_USB30_MAP_WORD(word, name, t0, t1, t2, t3, t4) t0,
    {
#include "Libs/firmware/update/fw_usb30_flash_map.def"
    },
#undef FW_USB30_MAP_WORD
#define FW_USB30_MAP_WORD(word, name, t0, t1, t2, t3, t4) t1,
    {
#include "Libs/firmware/update/fw_usb30_flash_map.def"
    },
#undef FW_USB30_MAP_WORD
#define FW_USB30_MAP_WORD(word, name, t0, t1, t2, t3, t4) t2,
    {
#include "Libs/firmware/update/fw_usb30_flash_map.def"
    },
#undef FW_USB30_MAP_WORD
#define FW_USB30_MAP_WORD(word, name, t0, t1, t2, t3, t4) t3,
    {
#include "Libs/firmware/update/fw_usb30_flash_map.def"
    },
#undef FW_USB30_MAP_WORD
#define FW_USB30_MAP_WORD(word, name, t0, t1, t2, t3, t4) t4,
    {
#include "Libs/firmware/update/fw_usb30_flash_map.def"
    },
#undef FW_USB30_MAP_WORD
};

// The rows are the words 0 to 23, in order.
[[nodiscard]] constexpr bool MapRowsInOrder() {
  constexpr int kWords[] = {
#define FW_USB30_MAP_WORD(word, name, t0, t1, t2, t3, t4) word,
#include "Libs/firmware/update/fw_usb30_flash_map.def"
#undef FW_USB30_MAP_WORD
  };
  // A missing row would still compile in kMapValues, because a short initializer list is filled up
  // with zeros. This count turns it into a build error.
  if (sizeof(kWords) / sizeof(kWords[0]) != 24) return false;
  for (int i = 0; i < 24; ++i) {
    if (kWords[i] != i) return false;
  }
  return true;
}
static_assert(MapRowsInOrder(), "fw_usb30_flash_map.def must hold words 0 to 23 in order");
// BuildUsb30FlashMap copies a whole row over the words of a FlashMap, and the same bytes are
// written to the camera as its descriptor, so the two sizes have to agree.
static_assert(sizeof(kMapValues[0]) == sizeof(FlashMap), "a map row set is one descriptor");

// Each row expands to +1, so the sum is the number of rows. Too few rows would otherwise leave
// zero-filled entries at the end of kUsb30ItemPlacement.
constexpr size_t kItemRows = 0
#define FW_USB30_ITEM(type, memory, start_word, start, size_word, size, flag) +1
#include "Libs/firmware/update/fw_usb30_items.def"
#undef FW_USB30_ITEM
    ;
static_assert(kItemRows == kUsb30ItemCount, "fw_usb30_items.def must have 14 rows");

// Device-information regions are read whole, at least this much.
constexpr uint32_t kDeviceInfoMinimum = 0x10000;
// Erase unit of the SPI flash. Starts and sizes are divided by it without rounding up, so a region
// has to begin on a multiple of it and span whole multiples to be erased completely.
constexpr uint32_t kSpiSector = 0x10000;
constexpr uint32_t kSpiPiece = 64;
constexpr uint32_t kC51Piece = 512;
constexpr uint32_t kC2Page = 512;
constexpr uint32_t kC2Region = 0x2000;
constexpr uint32_t kStm32Base = 0x8000000;
// Sizes of the erase sectors in order, 0x80000 bytes together. ProgramStm32 adds them up to learn
// how many sectors cover a region.
constexpr uint32_t kStm32Sectors[] = {0x4000, 0x4000, 0x4000, 0x4000,
                                      0x10000, 0x20000, 0x20000, 0x20000};
// Where the camera's own copy of the flash map is read. Code that goes through it does not depend
// on camera_type_ being set.
constexpr uint32_t kDescriptorAddress = 0x40000;
constexpr uint32_t kSerialReadSize = 432;
constexpr uint32_t kU3vFlagReadSize = 1024;
constexpr uint32_t kManifestReadSize = 72;
constexpr uint16_t kCameraIdUnlock = 0x5A3C;
constexpr uint8_t kCameraIdRegisters[3] = {0x1D, 0x1E, 0x1F};
constexpr size_t kPathTextSize = 4096;
// The address space, passed as the last argument of ReadDeviceInfo and WriteSPI.
constexpr uint32_t kSpaceSpi = 0;
constexpr uint32_t kSpaceFpga = 1;

// Texts.
constexpr const char* kUnsupportedCameraType = "Unsupported camera type";
constexpr const char* kUnsupportedFirmwareType = "Unsupported firmware type";
constexpr const char* kInvalidFilename = "Invalid filename";
constexpr const char* kInvalidFileSize = "Error invalid file size for selected firmware";
constexpr const char* kVerifyError = "FW verify check error";

// Puts the value together byte by byte, lowest first, so it needs no alignment and gives the same
// result on any host: 78 56 34 12 becomes 0x12345678.
[[nodiscard]] uint32_t Get32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
[[nodiscard]] uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// Needs 96 readable bytes, 24 words of four.
FlashMap MapFromBytes(const uint8_t* bytes) {
  FlashMap map{};
  for (int i = 0; i < 24; ++i) map.words[i] = Get32(bytes + 4 * i);
  return map;
}

// The ranges are half open, so neighbours do not overlap: 0x10000 bytes at 0x10000 end where a
// region at 0x20000 begins. An empty range overlaps nothing.
[[nodiscard]] bool Overlap(uint32_t a, uint32_t a_size, uint32_t b, uint32_t b_size) {
  if (a_size == 0 || b_size == 0) return false;
  return a < b + b_size && b < a + a_size;
}

// Maps progress within one phase onto a slice of the whole bar. With base 67 and span 33, 500 of
// 1000 bytes gives 67 + 16 = 83. The 64-bit parameters keep the product from overflowing, and an
// empty job reports the base instead of dividing by zero.
[[nodiscard]] uint32_t Percent(uint64_t part, uint64_t whole, uint32_t base, uint32_t span) {
  return whole == 0 ? base : base + static_cast<uint32_t>(part * span / whole);
}

// Closes the camera when the scope ends.
class CloseOnExit {
 public:
  explicit CloseOnExit(CameraFW* camera) : camera_(camera) {}
  // Runs on exceptions too. Some paths close the camera themselves before the scope ends, so this
  // can be a second Close in a row.
  ~CloseOnExit() { camera_->Close(); }
  // A copy would close the same camera a second time, at a moment its user does not expect.
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  CameraFW* camera_;
};

}  // namespace

// The row order matters: PlaceUsb30Item lets an earlier row win a region over a later one.
const Usb30ItemPlacement kUsb30ItemPlacement[kUsb30ItemCount] = {
#define FW_USB30_ITEM(type, memory, start_word, start, size_word, size, flag) \
  {type, Usb30Memory::memory, start_word, start, size_word, size, flag},
#include "Libs/firmware/update/fw_usb30_items.def"
#undef FW_USB30_ITEM
};

FlashMap BuildUsb30FlashMap(int32_t camera_type) {
  // The type indexes kMapValues directly, so an out-of-range value is refused before the copy.
  if (camera_type < 0 || camera_type >= kUsb30CameraTypeCount) {
    throw FW_Exception(kUnsupportedCameraType);
  }
  FlashMap map{};
  std::memcpy(map.words, kMapValues[camera_type], sizeof(map.words));
  return map;
}

namespace {

Usb30ItemRegion Region(const FlashMap& map, const Usb30ItemPlacement& item) {
  // The literal start and size are taken first and replaced where the row names a map word; a
  // negative word index keeps the literal. The item pointer refers to the static table and stays
  // valid as long as the program runs.
  Usb30ItemRegion region{&item, item.start, item.size};
  if (item.start_word >= 0) region.start = map.words[item.start_word];
  if (item.size_word >= 0) region.size = map.words[item.size_word];
  return region;
}

}  // namespace

// Turns a firmware type into a concrete region, or throws when the type is unknown or its SPI
// region belongs to an earlier row. Both cases raise the same text.
Usb30ItemRegion PlaceUsb30Item(const FlashMap& map, int32_t firmware_type) {
  const Usb30ItemPlacement* found = nullptr;
  for (const Usb30ItemPlacement& item : kUsb30ItemPlacement) {
    if (item.type == firmware_type) found = &item;
  }
  if (found == nullptr) throw FW_Exception(kUnsupportedFirmwareType);
  Usb30ItemRegion region = Region(map, *found);
  if (found->memory != Usb30Memory::kSpiFlash) return region;
  // An SPI item never takes the region of an item listed before it (on
  // camera type 1 the FPGA2 words name FPGA1's region).
  for (const Usb30ItemPlacement& other : kUsb30ItemPlacement) {
    // Stopping at the item's own row makes the check one-sided: the earlier of two clashing items
    // is still accepted, and the later one is refused.
    if (&other == found) break;
    // Rows with the same start word name one shared region and are allowed side by side. Without
    // this skip such rows would refuse one another.
    if (other.memory != Usb30Memory::kSpiFlash || other.start_word == found->start_word) continue;
    const Usb30ItemRegion o = Region(map, other);
    if (Overlap(region.start, region.size, o.start, o.size)) {
      throw FW_Exception(kUnsupportedFirmwareType);
    }
  }
  // The size is raised after the overlap check, which therefore sees the mapped size. A mapped
  // 0x1000 becomes 0x10000, one whole sector; left as it was, it would divide to zero sectors and
  // nothing would be erased before the write.
  if (found->flag_bit != 0 || found->type == 53) {
    region.size = std::max(region.size, kDeviceInfoMinimum);
  }
  return region;
}

// ---- life cycle and settings ----

FW_Updater_USB30::FW_Updater_USB30() = default;

FW_Updater_USB30::~FW_Updater_USB30() { camera_.Close(); }

void FW_Updater_USB30::SetFirmwareRunning(bool running) {
  // The flag is kept here and passed on to the camera object, so both hold the same value.
  firmware_running_ = running;
  camera_.SetFirmwareRunning(running);
}

void FW_Updater_USB30::GetMcuMeasurements(float* first, float* second) {
  OpenCamera();
  camera_.Close();
  camera_.GetPowerMeasurements(first, second);
}

// Throws on every call; programming goes through UpdateFirmware.
bool FW_Updater_USB30::UpgradeFirmware() {
  throw FW_Exception("FW_Updater_USB30::UpgradeFirmware ERROR: Operation is not supported");
}

// ---- selection ----

void FW_Updater_USB30::Select(int32_t bus_address) {
  selected_address_ = bus_address;
  camera_.SelectDevice(bus_address);
  char location[kZtUsbPathSize] = {};
  // The location is what later opens go by. When the lookup fails it is left empty, and OpenCamera
  // falls back to its rule for a single device.
  selected_location_ = GetUsb3LocationOfBusAddress(bus_address, location) ? location : "";
}

// Opens the selected camera, looking its bus address up afresh from the location each time. The
// retry loops in RestoreRegion, EmergencyBootImage and UpdateFirmware build on this: a call made
// too early raises, and a later one finds the camera at the same place even under a new address.
void FW_Updater_USB30::OpenCamera() {
  if (!selected_location_.empty()) {
    // Only the device at the location is this camera; while it is away
    // nothing is opened in its place.
    const int address = FindUsb3BusAddressByLocation(selected_location_.c_str());
    // A camera that is away gives a negative address, which becomes 0, while selected_location_
    // stays as it is for the next attempt.
    selected_address_ = address >= 0 ? address : 0;
    camera_.SelectDevice(selected_address_);
  } else {
    // Without a location, a single supported device on the bus is taken.
    uint16_t list[kMaxDevices];
    // With no device or with several, no choice is made and the earlier selection stands. Select
    // also records the location, so the next open takes the first branch.
    if (ListUsb3Devices(list, kMaxDevices) == 1) Select(list[0]);
  }
  // CameraFW::Open raises on a camera it cannot open; its answer is always true
  (void)camera_.Open();
}

void FW_Updater_USB30::SelectCameraOnBus(int32_t index) {
  uint16_t list[kMaxDevices];
  const int count = ListUsb3Devices(list, kMaxDevices);
  // An index outside the list selects address 0 instead of raising here; trouble shows when the
  // camera is opened.
  Select(index >= 0 && index < count ? list[index] : 0);
}

namespace {

// The messages of one kind of path search. not_selected is a printf format and must take exactly
// one string; the others are used as exception texts as they stand.
struct PathSelection {
  const char* not_driver;
  const char* open_error;
  const char* path_error;
  const char* not_selected;
  const char* not_found;
};

// The bus address of the device whose path text (as the reader gives it) is
// exactly the wanted one; every other device's text is printed as it is
// passed over.
[[nodiscard]] uint16_t FindDeviceByPathText(const PathSelection& texts, const char* wanted,
                              bool (*read_path)(Usb3Device, char*, size_t)) {
  // A null path is reported as not found, and must be caught before strcmp reads it.
  if (wanted == nullptr) throw FW_Exception(texts.not_found);
  uint16_t list[FW_Updater_USB30::kMaxDevices];
  const int count = ListUsb3Devices(list, FW_Updater_USB30::kMaxDevices);
  for (int i = 0; i < count; ++i) {
    const Usb3Device device = OpenUsb3DeviceByBusAddress(list[i]);
    // One device that cannot be opened ends the whole search, even if a later one in the list
    // would match.
    if (device == kUsb3NoDevice) throw FW_Exception(texts.open_error);
    std::unique_ptr<char[]> text(new char[kPathTextSize]());
    // The answer is kept until the handle is closed; raising straight away on a failed read would
    // leave the device open.
    const bool got = read_path(device, text.get(), kPathTextSize);
    // The device was just opened, so the close cannot refuse it.
    (void)CloseUsb3Device(device);
    if (!got) throw FW_Exception(texts.path_error);
    if (std::strcmp(text.get(), wanted) == 0) return list[i];
    std::printf(texts.not_selected, text.get());
  }
  throw FW_Exception(texts.not_found);
}

}  // namespace

// Finds the camera by exact comparison of its instance path. The path is stored after the
// selection has succeeded, so a failed search leaves instance_path_ as it was.
void FW_Updater_USB30::SelectCameraByPath(const char* instance_path) {
  static constexpr PathSelection kTexts = {
      "SelectCameraByPath - Selected driver is not USB3_DRV_KAVRI_USB",
      "SelectCameraByPath - open device USB3 error",
      "SelectCameraByPath - error on getting USB3 path",
      "SelectCameraByPath - not-selected:%s\n", "SelectCameraByPath - Camera not found"};
  if (camera_.GetDriver() != kUsb3DriverKavri) throw FW_Exception(kTexts.not_driver);
  Select(FindDeviceByPathText(kTexts, instance_path, GetUsb3InstancePath));
  std::snprintf(instance_path_, sizeof(instance_path_), "%s", instance_path);
}

// Works like SelectCameraByPath with another path reader and its own texts, and stores the result
// in location_path_.
void FW_Updater_USB30::SelectCameraByLocation(const char* location_path) {
  static constexpr PathSelection kTexts = {
      "SelectCameraByLocation - Selected driver is not USB3_DRV_KAVRI_USB",
      "SelectCameraByLocation - open device USB3 error",
      "SelectCameraByLocation - error on getting USB3 path",
      "SelectCameraByLocation - not-selected:%s\n", "SelectCameraByLocation - Camera not found"};
  if (camera_.GetDriver() != kUsb3DriverKavri) throw FW_Exception(kTexts.not_driver);
  Select(FindDeviceByPathText(kTexts, location_path, GetUsb3LocationPath));
  std::snprintf(location_path_, sizeof(location_path_), "%s", location_path);
}

// The serial number has to be read out of the camera's flash, so each listed camera in turn is
// selected, opened and read until one matches. A search without a match leaves the last camera
// tried as the selected one.
void FW_Updater_USB30::SelectCameraBySN(const char* serial_number) {
  if (camera_.GetDriver() != kUsb3DriverKavri) {
    throw FW_Exception("SelectCameraBySN - Selected driver is not USB3_DRV_KAVRI_USB");
  }
  if (serial_number == nullptr) throw FW_Exception("SelectCameraBySN - Camera not found");
  uint16_t list[kMaxDevices];
  const int count = ListUsb3Devices(list, kMaxDevices);
  for (int i = 0; i < count; ++i) {
    Select(list[i]);
    std::string text;
    {
      // The inner scope closes this camera before the comparison and before the next one is
      // selected.
      OpenCamera();
      CloseOnExit closer(&camera_);
      text = CameraSerialText();
    }
    // The comparison is by text, so an older serial number has to be given as eight upper-case hex
    // digits: 0x1A2B matches "00001A2B" and not "1A2B".
    if (text == serial_number) {
      std::snprintf(serial_number_, sizeof(serial_number_), "%s", serial_number);
      return;
    }
    std::printf("SelectCameraBySN - not-selected:%s\n", text.c_str());
  }
  throw FW_Exception("SelectCameraBySN - Camera not found");
}

namespace {

// The serial number of a device-information record: the packed one when it
// is valid, else the older one as "%08X".
std::string SerialTextOf(const uint8_t* info, bool print) {
  char text[kSerialNumberTextSize] = {};
  // A number that fails its check below is not taken from this text.
  (void)SerialNumberToText(info + DeviceInfoPartition::kPackedSerial, text);
  if (print) std::printf("\n Decoded SN: %s\n", text);
  // A nonzero result means the packed number is not valid.
  if (SerialNumberCheck(info + DeviceInfoPartition::kPackedSerial) != 0) {
    char older[16];
    std::snprintf(older, sizeof(older), "%08X", Get32(info + DeviceInfoPartition::kOlderSerial));
    if (print) {
      std::printf("Camera uses older serial number format");
      std::printf("Actual camera serial: %s\n", older);
    }
    return older;
  }
  if (print) std::printf("Valid serial");
  return text;
}

}  // namespace

std::string FW_Updater_USB30::CameraSerialText() {
  // Needs an open camera. It reads in two steps: first the map stored in the camera, then the
  // device-information record whose address is word 8 of that map.
  uint8_t map_bytes[sizeof(FlashMap)];
  camera_.ReadDeviceInfo(kDescriptorAddress, map_bytes, sizeof(map_bytes), kSpaceSpi);
  const FlashMap map = MapFromBytes(map_bytes);
  std::vector<uint8_t> info(kSerialReadSize);
  camera_.ReadDeviceInfo(map.words[8], info.data(), kSerialReadSize, kSpaceSpi);
  return SerialTextOf(info.data(), true);
}

// ---- flag, reset, emergency boot, dump, verify ----

bool FW_Updater_USB30::GetU3VFlag(char* flag) {
  // A failed open is reported with the text for a failed read, so its own message is dropped.
  // Errors from the two reads further down pass through unchanged.
  try {
    OpenCamera();
  } catch (const std::exception&) {
    throw FW_Exception(CameraFwFailureText(CameraFwOp::kReadDeviceInfo));
  }
  CloseOnExit closer(&camera_);
  uint8_t map_bytes[sizeof(FlashMap)];
  camera_.ReadDeviceInfo(kDescriptorAddress, map_bytes, sizeof(map_bytes), kSpaceSpi);
  const FlashMap map = MapFromBytes(map_bytes);
  // The flag is bit 0 of the flags word in this record and is handed back as the number 0 or 1,
  // not as a digit character.
  std::vector<uint8_t> info(kU3vFlagReadSize);
  camera_.ReadDeviceInfo(map.words[8], info.data(), kU3vFlagReadSize, kSpaceSpi);
  *flag = (Get32(info.data() + DeviceInfoPartition::kFlags) & 0x1) != 0 ? 1 : 0;
  return true;
}

void FW_Updater_USB30::ResetCamera() {
  OpenCamera();
  CloseOnExit closer(&camera_);
  // This must come before the reset request, since the camera can no longer be addressed once it
  // restarts.
  if (camera_type_ == 1) camera_.cpu2SetToReset();
  // The camera restarts on this request without answering it; whether it came back shows at the
  // next open.
  (void)camera_.SendResetRequest();
}

// Operation numbers for RunFlashOperation: 1 verifies, 2 programs, 3 boots an emergency image, 4
// dumps.
bool FW_Updater_USB30::EmergencyBoot() { return RunFlashOperation(3); }
bool FW_Updater_USB30::DumpFlash() { return RunFlashOperation(4); }

bool FW_Updater_USB30::VerifyFirmware() {
  // For type 2 even a verification writes to the camera: the preparation stores the request flag
  // in the device-information region, with backup, and restarts the camera.
  if (firmware_type_ == 2) PrepareCpu2Update();
  if (firmware_type_ >= 2 && firmware_type_ <= 5) {
    // Raises on any failure; its answer is always true.
    (void)RunFlashOperation(1);
    return true;
  }
  return RunFlashOperation(1);
}

// ---- the operation ----

bool FW_Updater_USB30::RunFlashOperation(int32_t op) {
  // Works in two stages. The first fills data with the bytes to write or compare and rejects bad
  // files, sizes and formats; the switch below then acts on the memory. Nothing in the camera is
  // changed during the first stage.
  FirmwareImageFile image;
  OpenCamera();
  // Created after the open, so it takes effect once the camera really is open. From here on each
  // way out closes it, including the paths that close and reopen in between.
  CloseOnExit closer(&camera_);

  const FlashMap map = BuildUsb30FlashMap(camera_type_);
  // For flag items file_name_ carries a number instead of a path: "1" sets the flag, while "0" or
  // text that does not begin with a number clears it.
  const uint32_t flag_value =
      file_name_ != nullptr ? static_cast<uint32_t>(std::strtoul(file_name_, nullptr, 10)) : 0;
  const Usb30ItemRegion region = PlaceUsb30Item(map, firmware_type_);
  const int32_t type = firmware_type_;
  const bool dump = op == 4;

  std::vector<uint8_t> data;     // what is written or compared
  std::vector<uint8_t> kept;     // a descriptor or device-information region as read
  uint32_t start_offset = 0;
  uint32_t end_offset = 0;
  // These types change a few words inside a region that is erased as a whole, so the full region
  // is read, edited in memory and written back.
  if (type >= 50 && type <= 53) {
    try {
      data.assign(region.size, 0);
    } catch (const std::bad_alloc&) {
      throw FW_Exception("Error allocating space for device_info");
    }
    camera_.ReadDeviceInfo(region.start, data.data(), region.size, kSpaceSpi);
    // Copied before any edit, so the backup file and a restore hold exactly what the camera had.
    kept = data;
    uint32_t format = Get32(&data[DeviceInfoPartition::kFormat]);
    std::printf("InfoPartition format version %d\n", static_cast<int>(format));
    // Format 2 gets its size field rewritten, format 1 is turned into format 2 with its flags
    // cleared, format 3 is left alone, and anything else is refused before a write can happen.
    if (format == 2) {
      Put32(&data[DeviceInfoPartition::kSize], DeviceInfoPartition::kFormat2Size);
    } else if (format == 1) {
      std::printf("InfoPartition format auto upgrade to version 2");
      Put32(&data[DeviceInfoPartition::kFlags], 0);
      Put32(&data[DeviceInfoPartition::kFormat], 2);
      Put32(&data[DeviceInfoPartition::kSize], DeviceInfoPartition::kFormat2Size);
    } else if (format != 3) {
      throw FW_Exception("Format of current partition is not supported");
    }
    const uint32_t bit = region.item->flag_bit;
    if (bit != 0) {
      // The bit is cleared and then set on demand, leaving the other flags alone: flags 0x5 with
      // bit 0x4 become 0x1 for value 0 and 0x5 for value 1. The request type sets its bit whatever
      // the value, because file_name_ then names the image of the update that follows.
      uint32_t flags = Get32(&data[DeviceInfoPartition::kFlags]) & ~bit;
      if (flag_value != 0 || type == kUsb30Cpu2RequestType) flags |= bit;
      Put32(&data[DeviceInfoPartition::kFlags], flags);
    }
  } else if (dump) {
    if (file_name_ == nullptr) throw FW_Exception(kInvalidFilename);
  } else if (type == 30) {
    // The descriptor is built from the compiled map of the camera type, so no file is needed. The
    // words are copied in host order, which agrees with MapFromBytes on a little-endian host.
    data.assign(reinterpret_cast<const uint8_t*>(map.words),
                reinterpret_cast<const uint8_t*>(map.words) + sizeof(FlashMap));
  } else {
    if (file_name_ == nullptr) throw FW_Exception(kInvalidFilename);
    // Both settings tell LoadFile how to read the file, so they have to be made before it.
    if (!scrambled_) image.SetNotScrambled();
    if (hex_file_) image.SetHexFile();
    if (!image.LoadFile(file_name_)) throw FW_Exception("Error loading file");
    if (!image.VerifyChecksum()) throw FW_Exception("Error file checksum");
    const uint8_t* buffer = image.GetBuffer();
    if (buffer == nullptr) throw FW_Exception("Error getting fw data");
    const uint32_t size = image.GetDataSize();
    if (size == 0) throw FW_Exception("Error zero size of file");
    // A larger image would run past its region into whatever lies behind it.
    if (size > region.size) throw FW_Exception(kInvalidFileSize);
    data.assign(buffer, buffer + size);
    start_offset = firmware_start_;
    // An end of 0 means the end of the file, and a start beyond the end is pulled back to it,
    // leaving an empty range: size 100 with start 200 gives 100 to 100. The range is used for the
    // C51 EEPROM; other memories take the whole image.
    end_offset = firmware_end_ != 0 ? firmware_end_ : size;
    if (end_offset < start_offset) start_offset = end_offset;
  }
  const auto length = static_cast<uint32_t>(data.size());

  switch (op) {
    case 1:  // verify
      switch (region.item->memory) {
        case Usb30Memory::kSpiFlash:
          VerifySpiFlash(region.start, length, data.data());
          break;
        case Usb30Memory::kStm32Flash:
          VerifyStm32Flash(region.start, length, data.data());
          ReportProgress(100);
          // The camera restarts on this request without answering it; whether it came back shows at
          // the next open.
          (void)camera_.SendResetRequest();
          break;
        case Usb30Memory::kC51Flash: {
          if (length < 3) throw FW_Exception(kInvalidFileSize);
          // The image states its own length in bytes 1 and 2, high byte first: 1F 00 means 0x1F00,
          // or 7936 bytes. Data after that length is ignored, and a stated length beyond the file
          // is refused.
          const uint32_t c51_length = data[1] * 256u + data[2];
          if (c51_length > length) throw FW_Exception(kInvalidFileSize);
          VerifyC51Flash(c51_length, data.data());
          ReportProgress(100);
          break;
        }
        case Usb30Memory::kC51Eeprom: {
          // Limits the range to the bytes present: start 100 and end 500 with 300 bytes loaded
          // gives 100 to 300. The same begin serves as the EEPROM address and as the offset into
          // the data.
          const uint32_t end = std::min(end_offset, length);
          const uint32_t begin = std::min(start_offset, end);
          VerifyC51Eeprom(begin, end - begin, data.data() + begin);
          ReportProgress(100);
          break;
        }
        case Usb30Memory::kC2Flash:
          VerifyC2Flash(region.start, length, data.data());
          break;
      }
      break;
    case 2:  // program
      switch (region.item->memory) {
        case Usb30Memory::kSpiFlash:
          // These regions hold data that belongs to the one camera, so they take the path with
          // backup and restore. Other SPI items are plain images that can be programmed again from
          // their file.
          if (type == 30 || (type >= 50 && type <= 53)) {
            if (type == 30) {
              // For type 30 data came from the compiled map, so the camera's present content still
              // has to be read for the backup. Types 50 to 53 already have it in kept.
              kept.assign(region.size, 0);
              camera_.ReadDeviceInfo(region.start, kept.data(), region.size, kSpaceSpi);
            }
            RewriteKeptRegion(region, data, kept, map.words[8]);
          } else {
            ProgramSpi(region, std::move(data));
          }
          break;
        case Usb30Memory::kStm32Flash:
          ProgramStm32(region, data.data(), length);
          break;
        case Usb30Memory::kC51Flash: {
          Sleep(1000);
          if (length < 3) throw FW_Exception(kInvalidFileSize);
          const uint32_t c51_length = data[1] * 256u + data[2];
          if (c51_length > length) throw FW_Exception(kInvalidFileSize);
          // Both length checks come before this erase, so a malformed image leaves the old content
          // in place.
          camera_.c51Erase(c51_length);
          camera_.c51WriteFlash(0, data.data(), c51_length);
          Sleep(1000);
          // The comparison runs over a fresh connection. OpenCamera finds the camera by its
          // location, and the closer at the top of the function closes the new connection as well.
          camera_.Close();
          Sleep(1000);
          OpenCamera();
          VerifyC51Flash(c51_length, data.data());
          ReportProgress(100);
          break;
        }
        case Usb30Memory::kC51Eeprom: {
          const uint32_t end = std::min(end_offset, length);
          const uint32_t begin = std::min(start_offset, end);
          camera_.WriteEepromC51_ZV(begin, data.data() + begin, end - begin);
          VerifyC51Eeprom(begin, end - begin, data.data() + begin);
          ReportProgress(100);
          break;
        }
        case Usb30Memory::kC2Flash: {
          // A region of 0x2000 bytes gives 16 pages, and before page 8 is reported the progress is
          // 8 * 33 / 16 = 16.
          const uint32_t pages = region.size / kC2Page;
          for (uint32_t j = 0; j < pages; ++j) {
            camera_.c2iPageErase(region.start / kC2Page + j);
            ReportProgress(j * 33 / pages);
          }
          // The region is written whole: an image shorter than it is padded
          // as erased cells.
          std::vector<uint8_t> padded(kC2Region, 0xFF);
          // The image was checked against the size in the table, not against this buffer, so the
          // copy is limited to the buffer separately.
          std::copy(data.begin(), data.begin() + std::min<size_t>(data.size(), kC2Region),
                    padded.begin());
          camera_.c2iWrite(region.start, padded.data(), kC2Region, true);
          ReportProgress(66);
          // Compares the bytes of the image; the 0xFF padding behind them is not read back.
          VerifyC2Flash(region.start, length, data.data());
          ReportProgress(100);
          break;
        }
      }
      break;
    case 3:  // emergency boot
      EmergencyBootImage(data.data(), length);
      break;
    case 4:  // dump
      // A dump is accepted for the descriptor type alone, and file_name_ then names the output
      // file.
      if (type != 30) throw FW_Exception("Invalid file type");
      WriteFlashToFile(region.start, region.size, file_name_);
      break;
    default:
      throw FW_Exception("Unsupported firmware operation");
  }
  ReportProgress(100);
  return true;
}

// Erases the whole region, not just the length of the data, so nothing of a longer earlier image
// remains behind a shorter new one. Erasing takes progress from 0 to 33 and writing from 33 to 66,
// which leaves the rest to ReadCompare.
void FW_Updater_USB30::EraseAndWriteSpi(uint32_t start, uint32_t region_size,
                                        const uint8_t* data, uint32_t length) {
  const uint32_t sectors = region_size / kSpiSector;
  for (uint32_t i = 0; i < sectors; ++i) {
    // SectorErase takes a sector number, not an address: start 0x40000 is sector 4.
    camera_.SectorErase(start / kSpiSector + i);
    ReportProgress(i * 33 / sectors);
  }
  for (uint32_t offset = 0; offset < length; offset += kSpiPiece) {
    // The last piece may be short: 150 bytes go out as 64, 64 and 22.
    const uint32_t piece = std::min(kSpiPiece, length - offset);
    camera_.WriteSPI(start + offset, data + offset, piece, kSpaceSpi);
    ReportProgress(Percent(offset, length, 33, 33));
  }
}

// Takes its own copy of the data because the first two bytes are blanked and put back during the
// work.
void FW_Updater_USB30::ProgramSpi(const Usb30ItemRegion& region, std::vector<uint8_t> data) {
  const auto length = static_cast<uint32_t>(data.size());
  const bool cpu1 = region.item->type == 1;
  uint8_t signature[2] = {0xFF, 0xFF};
  if (cpu1) {
    // The image is bootable only once its first two bytes are written, last.
    signature[0] = data[0];
    signature[1] = length > 1 ? data[1] : 0xFF;
    // 0xFF is the state of an erased cell, so these two cells stay unprogrammed and can be written
    // later without another erase. The first verification compares against the blanked data and
    // passes.
    data[0] = 0xFF;
    if (length > 1) data[1] = 0xFF;
  }
  EraseAndWriteSpi(region.start, region.size, data.data(), length);
  VerifySpiFlash(region.start, length, data.data());
  // With no_signature_ set the image stays in flash without its first two bytes.
  if (cpu1 && !no_signature_) {
    data[0] = signature[0];
    if (length > 1) data[1] = signature[1];
    // The first piece is sent again with the two bytes restored. The rest of it equals what is
    // already in the flash, so no erase is needed.
    camera_.WriteSPI(region.start, data.data(), std::min(kSpiPiece, length), kSpaceSpi);
    VerifySpiFlash(region.start, std::min<uint32_t>(2, length), data.data());
  }
}

void FW_Updater_USB30::RewriteKeptRegion(const Usb30ItemRegion& region,
                                         const std::vector<uint8_t>& data,
                                         const std::vector<uint8_t>& kept,
                                         uint32_t device_info_start) {
  // The region holds the only copy of the camera's data: it goes to a file
  // before anything is erased, named after the camera's serial number.
  std::vector<uint8_t> info;
  // The descriptor holds no serial number, so the record is read from its own region. For the
  // other types kept is that record already.
  if (region.item->type == 30) {
    info.assign(kSerialReadSize, 0);
    camera_.ReadDeviceInfo(device_info_start, info.data(), kSerialReadSize, kSpaceSpi);
  } else {
    info.assign(kept.begin(), kept.begin() + std::min<size_t>(kept.size(), kSerialReadSize));
    // SerialTextOf reads at fixed offsets, so a region shorter than the record is filled up with
    // zeros.
    info.resize(kSerialReadSize, 0);
  }
  const std::string serial = SerialTextOf(info.data(), false);
  const char* what = region.item->type == 30 ? "descriptor" : "device_info";
  const std::string backup = FwOutputPath(std::string("usb3_") + what + "_backup_" +
                                          FwSafeNamePart(serial.c_str()) + ".bin");
  FwWriteFileReplacing(backup, kept.data(), kept.size(),
                       "Error writing the backup of the camera data");
  // Set before the first erase, because RestoreRegion names this file in its messages.
  last_backup_file_ = backup;
  try {
    const auto length = static_cast<uint32_t>(data.size());
    EraseAndWriteSpi(region.start, region.size, data.data(), length);
    VerifySpiFlash(region.start, length, data.data());
  } catch (const std::exception& failure) {
    const std::string text = failure.what();
    RestoreRegion(region, kept);
    // The first failure is raised even when the restore succeeded, since the requested change was
    // not made.
    throw FW_Exception(text);
  }
}

void FW_Updater_USB30::RestoreRegion(const Usb30ItemRegion& region,
                                     const std::vector<uint8_t>& kept) {
  // Drops the old connection before the search below. The outcome of the restore is printed and
  // not raised, so the caller can still report the failure that led here.
  camera_.Close();
  // The camera may be coming back from a power cut: it is found again by
  // its location, and the kept bytes are written back once.
  const DWORD begin = GetTickCount();
  bool open = false;
  for (;;) {
    try {
      OpenCamera();
      open = true;
    } catch (const std::exception&) {
      open = false;
    }
    // The time is checked after an attempt, so at least one is made. The unsigned difference stays
    // right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
    if (open || GetTickCount() - begin >= kRestoreWaitMs) break;
    Sleep(1000);
  }
  if (!open) {
    std::printf("The camera did not come back; its data is kept in %s\n",
                last_backup_file_.c_str());
    return;
  }
  try {
    // Erased cells read 0xFF already: only pieces holding data are written,
    // which keeps the camera's time without its data short.
    const auto length = static_cast<uint32_t>(kept.size());
    const uint32_t sectors = region.size / kSpiSector;
    // The failed write may have left some cells programmed, so the sectors are erased again before
    // the kept bytes go back.
    for (uint32_t i = 0; i < sectors; ++i) camera_.SectorErase(region.start / kSpiSector + i);
    for (uint32_t offset = 0; offset < length; offset += kSpiPiece) {
      const uint32_t piece = std::min(kSpiPiece, length - offset);
      const uint8_t* at = kept.data() + offset;
      if (std::all_of(at, at + piece, [](uint8_t b) { return b == 0xFF; })) continue;
      camera_.WriteSPI(region.start + offset, at, piece, kSpaceSpi);
    }
    std::printf("The camera data was written back\n");
  } catch (const std::exception& e) {
    std::printf("Writing the camera data back failed (%s); it is kept in %s\n", e.what(),
                last_backup_file_.c_str());
  }
}

void FW_Updater_USB30::ProgramStm32(const Usb30ItemRegion& region, const uint8_t* data,
                                    uint32_t length) {
  uint32_t sectors = 0;
  uint32_t sum = 0;
  // Counts the leading sectors needed to cover the region. For 0x20000 the four small ones give
  // 0x10000 and the fifth reaches 0x20000, so five are erased; one byte more would take a sixth.
  // Whole sectors are erased, so cells behind the region can be cleared too.
  for (uint32_t size : kStm32Sectors) {
    ++sectors;
    sum += size;
    if (sum >= region.size) break;
  }
  Sleep(1000);
  uint32_t erased = 0;
  for (uint32_t i = 0; i < sectors; ++i) {
    camera_.cpu2PageErase(i, i == 0);
    erased += kStm32Sectors[i];
    // Whole sectors can add up to more than the region, so this can pass 33: a region of 0x18000
    // takes 0x20000 bytes of sectors and ends at 44.
    ReportProgress(static_cast<uint32_t>(uint64_t{erased} * 33 / region.size));
  }
  // Writes and compares at the fixed base, while a separate VerifyFirmware uses the start in the
  // table. The two have to name the same address for items in this memory.
  camera_.cpu2Write(kStm32Base, data, length, true);
  VerifyStm32Flash(kStm32Base, length, data);
  ReportProgress(100);
  // Of the items in this memory, type 5 is the one restarted here; UpdateFirmware then waits until
  // the camera can be opened again.
  if (region.item->type == 5) {
    camera_.cpu2SetToReset();
    // The camera restarts on this request without answering it; whether it came back shows at the
    // next open.
    (void)camera_.SendResetRequest();
  }
}

void FW_Updater_USB30::EmergencyBootImage(const uint8_t* image, uint32_t length) {
  // Loads the image and waits in two steps: first for a supported device to appear on the bus,
  // then for it to open and report its firmware as ready.
  camera_.LoadEmergencyFirmware(image, length);
  camera_.Close();
  int poll = 0;
  for (;; ++poll) {
    // Any supported device ends this wait. Whether it is the selected one is settled by
    // OpenCamera, which goes by location.
    if (EnumerateDevicesUSB_Any(IsSupportedUsb3Device) > 0) break;
    // Checked before the sleep, so the last failed poll raises at once.
    if (poll + 1 >= kBootPolls) throw FW_Exception("Camera not connected");
    // Forty polls fill the bar: the first reports 2, the tenth 25, and later ones stay at 100.
    ReportProgress(std::min(100, (poll + 1) * 100 / 40));
    Sleep(1000);
  }
  Sleep(500);
  const DWORD begin = GetTickCount();
  bool ready = false;
  for (;;) {
    const DWORD elapsed = GetTickCount() - begin;
    if (elapsed >= kBootReadyWaitMs) break;
    Sleep(100);
    try {
      OpenCamera();
      // Opening is not enough, because the camera may answer on the bus before its firmware is
      // ready.
      ready = camera_.IsFirmwareReady();
    } catch (const std::exception&) {
      ready = false;
    }
    if (ready) break;
    ReportProgress(std::min<uint32_t>(100, (GetTickCount() - begin) * 100 / kBootReadyWaitMs));
  }
  if (camera_.IsOpen() && ready) return;
  // Tells a camera that opened but did not become ready in time from one that is not open at all.
  if (camera_.IsOpen()) throw FW_Exception("Timeout re-opening device");
  throw FW_Exception("Can not open OpenDeviceUSB30");
}

// ---- verification and dump ----

uint32_t FW_Updater_USB30::ReadPiece(Verify kind, uint32_t address, uint8_t* piece) {
  // Fills a whole piece whatever the caller needs, so the buffer must hold 512 bytes for C51 flash
  // and 64 for the other kinds. The C2 and STM32 reads pass false because ReadCompare makes the
  // opening read itself.
  switch (kind) {
    case Verify::kSpi:
      camera_.ReadDeviceInfo(address, piece, kSpiPiece, kSpaceSpi);
      return kSpiPiece;
    case Verify::kC2:
      camera_.c2iRead(address, piece, kSpiPiece, false);
      return kSpiPiece;
    case Verify::kStm32:
      camera_.cpu2Read(address, piece, kSpiPiece, false);
      return kSpiPiece;
    case Verify::kC51Flash:
      camera_.c51ReadFlash(address, piece, kC51Piece);
      return kC51Piece;
    case Verify::kC51Eeprom:
      camera_.ReadEepromC51_ZV(address, piece, kSpiPiece);
      return kSpiPiece;
  }
  // Gives a defined result for a value outside the enumeration.
  return kSpiPiece;
}

void FW_Updater_USB30::ReadCompare(Verify kind, uint32_t start, uint32_t length,
                                   const uint8_t* data) {
  // Reads the memory back piece by piece and raises at the first byte that differs. Whole pieces
  // are read and the tail is compared in part: for 100 bytes in steps of 64, the second piece
  // counts for its first 36.
  std::printf("FW flash verifying size:x%x\n", length);
  // Sized for the largest step, the C51 flash piece.
  uint8_t piece[kC51Piece];
  const uint32_t step = kind == Verify::kC51Flash ? kC51Piece : kSpiPiece;
  for (uint32_t offset = 0; offset < length; offset += step) {
    // C51 flash is addressed from zero, so start plays no part there.
    const uint32_t address = kind == Verify::kC51Flash ? offset : start + offset;
    if (offset == 0 && (kind == Verify::kC2 || kind == Verify::kStm32)) {
      // The first piece opens the controller's read.
      if (kind == Verify::kC2) {
        camera_.c2iRead(address, piece, kSpiPiece, true);
      } else {
        camera_.cpu2Read(address, piece, kSpiPiece, true);
      }
    } else {
      // The piece size is the step above; the read raises on a failure.
      (void)ReadPiece(kind, address, piece);
    }
    const uint32_t n = std::min(step, length - offset);
    for (uint32_t i = 0; i < n; ++i) {
      if (piece[i] != data[offset + i]) {
        // The address printed is the offset into the data; the region's start has to be added to
        // get the place in the device.
        std::printf("FW verify check error addr x%x read x%02x, exp x%02x\n", offset + i,
                    piece[i], data[offset + i]);
        throw FW_Exception(kVerifyError);
      }
    }
    // Uses the offset before the piece just compared, so it stays below 100; callers report 100
    // themselves.
    ReportProgress(Percent(offset, length, 67, 33));
  }
}

void FW_Updater_USB30::VerifySpiFlash(uint32_t start, uint32_t length, const uint8_t* data) {
  ReadCompare(Verify::kSpi, start, length, data);
}
void FW_Updater_USB30::VerifyC2Flash(uint32_t start, uint32_t length, const uint8_t* data) {
  ReadCompare(Verify::kC2, start, length, data);
}
void FW_Updater_USB30::VerifyStm32Flash(uint32_t start, uint32_t length, const uint8_t* data) {
  ReadCompare(Verify::kStm32, start, length, data);
}
// Takes no start, because C51 flash is compared from address 0.
void FW_Updater_USB30::VerifyC51Flash(uint32_t length, const uint8_t* data) {
  ReadCompare(Verify::kC51Flash, 0, length, data);
}
void FW_Updater_USB30::VerifyC51Eeprom(uint32_t start, uint32_t length, const uint8_t* data) {
  ReadCompare(Verify::kC51Eeprom, start, length, data);
}

void FW_Updater_USB30::WriteFlashToFile(uint32_t start, uint32_t length, const char* file_name) {
  std::printf("FW flash size:x%x\n", length);
  // A null name is treated like a file that cannot be opened.
  FILE* file = file_name != nullptr ? std::fopen(file_name, "wb") : nullptr;
  if (file == nullptr) throw FW_Exception("WriteFile - Can not open output file");
  // Closes the file if a read or write raises. On the normal path release() hands the file over,
  // so it is closed once and the result can be checked.
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, std::fclose);
  uint8_t piece[kSpiPiece];
  for (uint32_t offset = 0; offset < length; offset += kSpiPiece) {
    camera_.ReadDeviceInfo(start + offset, piece, kSpiPiece, kSpaceSpi);
    // Whole pieces are written, so the file length is rounded up to a multiple of 64: a length of
    // 100 gives 128 bytes.
    if (std::fwrite(piece, 1, kSpiPiece, file) != kSpiPiece) {
      throw FW_Exception("WriteFile - Can not open output file");
    }
    ReportProgress(Percent(offset, length, 67, 33));
  }
  // The stream's last bytes are written at the close: a close that fails
  // leaves the dump short as surely as a failed write.
  if (std::fclose(closer.release()) != 0) throw FW_Exception("WriteFile - Can not open output file");
}

// ---- update ----

void FW_Updater_USB30::PrepareCpu2Update() {
  // RunFlashOperation takes its item from firmware_type_, so the member is switched to the request
  // type for one run. It must be put back on success and on failure, or the update that follows
  // would work on the wrong item.
  const int32_t type = firmware_type_;
  firmware_type_ = kUsb30Cpu2RequestType;
  try {
    // Raises on any failure; its answer is always true.
    (void)RunFlashOperation(2);
  } catch (...) {
    firmware_type_ = type;
    throw;
  }
  firmware_type_ = type;
  // The reset comes after the flag has been stored, so the camera starts with the request in
  // place.
  ResetCamera();
  // A fixed wait without polling; the progress call each second shows the caller that work goes
  // on.
  for (int i = 0; i < kCpu2ResetWaitSeconds; ++i) {
    ReportProgress(0);
    Sleep(1000);
  }
}

bool FW_Updater_USB30::UpdateFirmware() {
  // Runs before the "started" entry, so a failure in the preparation leaves no log line. A failure
  // while programming leaves "started" without "finished".
  if (firmware_type_ == 2) PrepareCpu2Update();
  LogFirmwareOperation(firmware_type_, "started");
  const bool result = RunFlashOperation(2);
  if (firmware_type_ == 2) {
    for (int i = 0; i < kCpu2AfterWaitSeconds; ++i) {
      ReportProgress(100);
      Sleep(1000);
    }
  } else if (firmware_type_ == 5) {
    Sleep(2000);
    // ProgramStm32 has just restarted the camera, so it is opened on trial until it answers.
    // Running out of tries is no error: the flash was already compared, and the result stands.
    for (int i = 0; i < kCpu5OpenTries; ++i) {
      try {
        OpenCamera();
        camera_.Close();
        break;
      } catch (const std::exception&) {
        Sleep(1000);
      }
    }
  }
  LogFirmwareOperation(firmware_type_, "finished");
  return result;
}

// ---- versions ----

bool FW_Updater_USB30::GetCurrentFirmwareVersion(char* buffer, size_t length) {
  // Ten bytes are enough for a text such as "01.02.07"; a longer one is cut by snprintf. Type 100
  // asks for more room in its own case.
  if (buffer == nullptr || length <= 9) throw FW_Exception("Version buffer is too small");
  OpenCamera();
  CloseOnExit closer(&camera_);
  VersionOf(firmware_type_, buffer, length);
  return true;
}

void FW_Updater_USB30::VersionOf(int32_t type, char* buffer, size_t length) {
  // Expects an open camera and returns with it open, because the caller closes it on leaving.
  char model[64] = {};
  camera_.GetCameraModel(model);
  // Models whose name starts with "ZE" show types 1, 2 and 5 in decimal: 0x0A0B prints as "10.11"
  // there and as "0A.0B" on other models.
  const bool decimal = std::strncmp(model, "ZE", 2) == 0;
  switch (type) {
    case 1:
    case 2:
    case 5: {
      uint16_t value = 0;
      if (type == 1) {
        uint8_t bytes[2] = {};
        camera_.GetCpuVersion(bytes);
        value = Get16(bytes);
      } else {
        camera_.GetCpu2Version(&value);
      }
      std::snprintf(buffer, length, decimal ? "%02d.%02d" : "%02X.%02X", value >> 8, value & 0xFF);
      return;
    }
    case 3:
    case 4: {
      uint8_t bytes[4] = {};
      if (type == 3) {
        camera_.GetCpu3Version(bytes);
      } else {
        camera_.GetCpu4Version(bytes);
      }
      const uint32_t value = Get32(bytes);
      // Four bytes are read but the two lowest are shown, in lower-case hex.
      std::snprintf(buffer, length, "%02x.%02x", (value >> 8) & 0xFF, value & 0xFF);
      return;
    }
    case 10:
    case 11: {
      uint8_t reg = 0;
      uint32_t bytes = 0;
      switch (camera_type_) {
        case 1: reg = 11; bytes = 4; break;
        case 3: reg = 1; bytes = 4; break;
        case 0:
        case 2: reg = 1; bytes = 2; break;
        default:
          throw FW_Exception("GetCurrentFirmwareVersion: Unsupported camera type");
      }
      // Zeroed, so a two-byte read leaves the upper half of the value at 0.
      uint8_t raw[4] = {};
      camera_.ReadDeviceInfo(reg, raw, bytes, kSpaceFpga);
      const uint32_t value = Get32(raw);
      // The upper part is not masked, so a four-byte value can print more than two digits before
      // the dot: 0x12345 gives "123.45".
      std::snprintf(buffer, length, "%02X.%02X", value >> 8, value & 0xFF);
      return;
    }
    case 20: {
      // Takes the address from the compiled map, so camera_type_ has to match the connected
      // camera.
      const FlashMap map = BuildUsb30FlashMap(camera_type_);
      uint8_t manifest[kManifestReadSize] = {};
      camera_.ReadDeviceInfo(map.words[14], manifest, kManifestReadSize, kSpaceSpi);
      // The most significant part is stored last: bytes 8 to 11 holding 07 00 02 01 print as
      // "01.02.07".
      std::snprintf(buffer, length, "%02d.%02d.%02d", manifest[11], manifest[10],
                    Get16(manifest + 8));
      return;
    }
    case 50: {
      // GetU3VFlag opens and closes the camera itself, so it is closed before the call and opened
      // again after it to leave the state the caller expects.
      camera_.Close();
      char flag = 0;
      // Raises on any failure; its answer is always true.
      (void)GetU3VFlag(&flag);
      OpenCamera();
      std::snprintf(buffer, length, "%d", flag);
      return;
    }
    case 100: {
      if (length <= 19) throw FW_Exception("Small buffer for id");
      // The three words go to the registers in table order, low byte first, before the same
      // registers are read back as the id.
      const uint16_t writes[3] = {0x0000, kCameraIdUnlock, 0x0001};
      for (int i = 0; i < 3; ++i) {
        uint8_t word[2] = {static_cast<uint8_t>(writes[i]), static_cast<uint8_t>(writes[i] >> 8)};
        camera_.WriteSPI(kCameraIdRegisters[i], word, 2, kSpaceFpga);
      }
      buffer[0] = '\0';
      // Reads from the last register to the first, so the last one supplies the leading digits:
      // 0001, 0203 and 0405 join to "000102030405".
      for (int i = 2; i >= 0; --i) {
        uint8_t word[2] = {};
        camera_.ReadDeviceInfo(kCameraIdRegisters[i], word, 2, kSpaceFpga);
        const size_t used = std::strlen(buffer);
        std::snprintf(buffer + used, length - used, "%04x", Get16(word));
      }
      return;
    }
    case 101: {
      uint8_t sid[12] = {};
      camera_.GetSID2(sid, sizeof(sid));
      buffer[0] = '\0';
      for (uint8_t byte : sid) {
        const size_t used = std::strlen(buffer);
        // Twelve bytes need 25 characters with the terminator. A smaller buffer gets a shortened
        // text and no error: length 10 yields nine digits.
        if (used + 1 >= length) break;
        std::snprintf(buffer + used, length - used, "%02x", byte);
      }
      return;
    }
    default:
      throw FW_Exception("GetCurrentFirmwareVersion: Unsupported firmware type");
  }
}
