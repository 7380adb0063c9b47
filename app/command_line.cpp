// kvADM's command line: option switches, value words and the firmware type
// table.
#include "app/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// What the next value word is taken as.
enum PendingValue : int32_t {
  // In this state a word that is not an option ends the program.
  kPendingNone = 0,
  kPendingForceType = 1,
  kPendingFileType = 2,
  kPendingFileName = 3,
  kPendingDiagPath = 4,
  kPendingRestorePointsFile = 5,
  kPendingSerialNumber = 6,
};

const char kUsageText[] =
    "Usage: ./kvADM [-disable_bw] [-save_diag [-diag_path <filename>]] [-fwupdate [<sn>]] "
    "[-offline] [-do-emergency-fw-update] "
    "[-fw-prog-force CPU1|CPU2|CPU3|CPU4|CPU5|FPGA1|FPGA2|U3VMAN|U3VMOD|ZTDESC|FACTORYSETS]... "
    "[-fw-file CPU1|CPU2|CPU3|CPU4|CPU5|FPGA1|FPGA2|U3VMAN|U3VMOD|ZTDESC|FACTORYSETS "
    "<filename>]...";

// Copies a word into a fixed field; a longer word is cut so that the field
// stays terminated.
void CopyWord(char* field, size_t size, const char* word) {
  // One byte is kept for the terminator: a field of 8 bytes takes at most 7 characters. The size
  // must be at least 1, because size - 1 would wrap around at 0.
  size_t length = strnlen(word, size - 1);
  memcpy(field, word, length);
  field[length] = '\0';
}

// Usage errors end the program at once.
[[noreturn]] void EndWithMessage(const char* message) {
  printf("%s\n", message);
  fflush(stdout);
  std::exit(1);
}

}  // namespace

KVADM_CommandLine::KVADM_CommandLine() {
  // The ids are the keys by which the other methods find a row. None of them is 0, which lets
  // GetFWTypeFromCMD answer 0 for an unknown name.
  static const struct {
    const char* name;
    int32_t id;
  } kTypes[] = {
      {"CPU1", 1},    {"CPU2", 2},    {"CPU3", 3},    {"CPU4", 4},
      {"CPU5", 5},    {"FPGA1", 10},  {"FPGA2", 11},  {"U3VMAN", 20},
      {"U3VMOD", 50}, {"ZTDESC", 30}, {"FACTORYSETS", 200},
  };
  firmware_types_.reserve(std::size(kTypes));
  for (const auto& type : kTypes) {
    FirmwareTypeOption option;
    option.name = type.name;
    option.id = type.id;
    firmware_types_.push_back(option);
  }
}

const char* KVADM_CommandLine::UsageText() { return kUsageText; }

// Takes one word per call, in command line order, since pending_ carries what the next value word
// means from one call to the next. Option words are compared without a leading dash and with exact
// case.
void KVADM_CommandLine::ParseArgument(const char* word, bool is_option, bool /*is_last*/) {
  if (word == nullptr) word = "";
  if (is_option) {
    if (strcmp(word, "autosolve") == 0) {
      autosolve_ = true;
    } else if (strcmp(word, "autoclose") == 0) {
      autoclose_ = true;
    } else if (strcmp(word, "disable_bw") == 0) {
      disable_bandwidth_ = true;
    } else if (strcmp(word, "hide_ui") == 0) {
      hide_ui_ = true;
    } else if (strcmp(word, "save_diag") == 0) {
      save_diag_ = true;
    } else if (strcmp(word, "diag_path") == 0) {
      // Set by the switch itself, so it holds even when no value word follows.
      diag_path_set_ = true;
      pending_ = kPendingDiagPath;
    } else if (strcmp(word, "fw-file") == 0) {
      pending_ = kPendingFileType;
    } else if (strcmp(word, "fw-cpu-no-sign") == 0) {
      fw_cpu_no_sign_ = true;
    } else if (strcmp(word, "fw-prog-force") == 0) {
      pending_ = kPendingForceType;
    } else if (strcmp(word, "do-emergency-fw-update") == 0) {
      emergency_update_ = true;
    } else if (strcmp(word, "offline") == 0) {
      offline_ = true;
    } else if (strcmp(word, "hwifno-install-drv") == 0) {
      driver_install_ = true;
    } else if (strcmp(word, "save_hw_diag_only") == 0) {
      hw_diag_only_ = true;
    } else if (strcmp(word, "internal_tests") == 0) {
      internal_tests_ = true;
    } else if (strcmp(word, "restore_points_file") == 0) {
      restore_points_file_set_ = true;
      pending_ = kPendingRestorePointsFile;
    } else if (strcmp(word, "save_restore_point") == 0) {
      save_restore_point_ = true;
    } else if (strcmp(word, "fwupdate") == 0) {
      fw_update_ = true;
      // The update is already requested at this point; a following value word only adds the serial
      // number.
      pending_ = kPendingSerialNumber;
    } else {
      EndWithMessage(kUsageText);
    }
    // Switches that take no value leave pending_ alone, so a value still awaited is taken from the
    // first value word after them.
    return;
  }

  switch (pending_) {
    case kPendingForceType:
      // An unknown name gives 0, which matches no row: both calls print a line, nothing is forced
      // and parsing goes on.
      EnableForceProg(GetFWTypeFromCMD(word));
      pending_ = kPendingNone;
      break;
    case kPendingFileType:
      // The type has to outlast this call, because the file name arrives with the next value word.
      // For "fw-file FPGA2 a.bin" this stores 11, and the next call puts a.bin into row 11. After
      // an unknown type the file name is still consumed, and SetFWFileName drops it with a printed
      // line.
      pending_firmware_type_ = GetFWTypeFromCMD(word);
      pending_ = kPendingFileName;
      break;
    case kPendingFileName:
      SetFWFileName(pending_firmware_type_, word);
      pending_ = kPendingNone;
      break;
    case kPendingDiagPath:
      CopyWord(diag_path_, sizeof(diag_path_), word);
      pending_ = kPendingNone;
      break;
    case kPendingRestorePointsFile:
      CopyWord(restore_points_file_, sizeof(restore_points_file_), word);
      pending_ = kPendingNone;
      break;
    case kPendingSerialNumber:
      CopyWord(fw_update_serial_, sizeof(fw_update_serial_), word);
      pending_ = kPendingNone;
      break;
    default:
      // Each switch takes a single value, so in "fw-prog-force CPU1 CPU2" the word CPU2 ends up
      // here; the switch has to be repeated for each type.
      EndWithMessage("Unidentified parameter");
  }
}

int32_t KVADM_CommandLine::GetFWTypeFromCMD(const char* name) {
  const char* text = name != nullptr ? name : "";
  for (const FirmwareTypeOption& option : firmware_types_) {
    if (option.name == text) return option.id;
  }
  printf("Wrong firmware type selected GetFWTypeFromCMD by parameter %s\n", text);
  return 0;
}

void KVADM_CommandLine::EnableForceProg(int32_t id) {
  for (FirmwareTypeOption& option : firmware_types_) {
    if (option.id == id) {
      // Only this row changes, so repeated switches add up.
      option.forced = true;
      return;
    }
  }
  printf("Wrong firmware type selected EnableForceProg by parameter %d\n", id);
}

void KVADM_CommandLine::SetFWFileName(int32_t id, const char* file_name) {
  for (FirmwareTypeOption& option : firmware_types_) {
    if (option.id == id) {
      // A later name for the same type replaces the earlier one, and null stores an empty name.
      option.file_name = file_name != nullptr ? file_name : "";
      return;
    }
  }
  printf("Wrong firmware type selected SetFWFileName by parameter %d\n", id);
}

bool KVADM_CommandLine::IsFW_Prog_Force(int32_t id) {
  for (const FirmwareTypeOption& option : firmware_types_) {
    if (option.id == id) return option.forced;
  }
  printf("Wrong firmware type selected IsFW_Prog_Force by parameter %d\n", id);
  return false;
}

std::string KVADM_CommandLine::GetFW_File(int32_t id) {
  for (const FirmwareTypeOption& option : firmware_types_) {
    if (option.id == id) return option.file_name;
  }
  // An unknown id also yields an empty string, so only the printed line tells it from a row whose
  // file name is empty.
  printf("Wrong firmware type selected GetFW_File by parameter %d\n", id);
  return "";
}
