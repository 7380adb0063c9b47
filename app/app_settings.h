// Where kvADM keeps and finds its files, and the maker's vendor ids as lshw
// prints them. One process-wide settings object holds the defaults below;
// tests point it at private folders with ScopedAppSettings.
#pragma once

#include <string>

#ifndef KVADM_UPDATE_SERVER_HOST
#define KVADM_UPDATE_SERVER_HOST "update.kavri.example"
#endif

struct AppSettings {
  // Working folder of the tool: scan file, server replies, downloads.
  std::string working_dir = "/tmp/kvADM";
  // Version file and firmware definitions of the installed software package.
  std::string package_version_file = "/opt/KAVRI/version_LINUX_SP.txt";
  std::string fw_definitions_file = "/opt/KAVRI/data/fw_update_tools_map.xml";
  // USB file-system memory limit of the kernel.
  std::string usbfs_memory_file = "/sys/module/usbcore/parameters/usbfs_memory_mb";
  // Kernel release the USB checks compare with 3.6; empty: uname()'s.
  std::string kernel_release;
  // Model code of the one ZA-family model that the USB bandwidth check
  // treats like the high-speed families (searched in the model name).
  std::string za_high_speed_model_code = "ZA5X";
  // Report file name used when "-diag_path" is not given (current folder).
  std::string default_report_file = "kvadm_report.xml";
  // The maker's vendor ids in lshw's numeric form: upper-case hexadecimal in
  // square brackets, as lshw appends it to vendor and product texts.
  std::string usb_vendor_id = "[3A5C]";
  std::string pci_vendor_id = "[3A5C]";

  // Update server: its host name (optionally with ":port"), to which the
  // request path "/upd/get?action=getfile&" is appended.
  std::string update_server_host = KVADM_UPDATE_SERVER_HOST;
  // A transfer gives up when the connection is not made within this time,
  // and when fewer than low_speed_limit bytes per second arrive for
  // low_speed_time seconds on end (a silent or stalled server).
  long transfer_connect_timeout_s = 20;
  long transfer_low_speed_limit = 1;
  long transfer_low_speed_time_s = 30;
  // MD5 digest (hexadecimal) of the one downloaded program that
  // Software_Data_Access::RunItem may run; empty: it runs nothing.
  std::string run_item_md5;

  // working_dir + "/" + name.
  std::string WorkingFile(const std::string& name) const;
  // The hardware description written by the scan ("hw_arch.xml").
  std::string HwArchFile() const { return WorkingFile("hw_arch.xml"); }
  // The update server's request base for information and firmware files:
  // the host name followed by "/upd/get?action=getfile&".
  std::string UpdateRequestBase() const { return update_server_host + "/upd/get?action=getfile&"; }
};

// The process-wide settings.
AppSettings& Settings();

// Replaces the settings for the lifetime of the object (tests).
class ScopedAppSettings {
 public:
  explicit ScopedAppSettings(AppSettings settings);
  ~ScopedAppSettings();
  ScopedAppSettings(const ScopedAppSettings&) = delete;
  ScopedAppSettings& operator=(const ScopedAppSettings&) = delete;

 private:
  AppSettings previous_;
};

// Creates the working folder with mode 0700. An existing entry counts only
// when it is a real folder (not a symbolic link: it is opened without
// following one) owned by the effective user and not writable by group or
// others. On failure answers false and puts the reason into *why (when
// given).
[[nodiscard]] bool CreateWorkingDirectory(const std::string& path, std::string* why = nullptr);

// Picks this user's working folder: Settings().working_dir when
// CreateWorkingDirectory accepts it, otherwise that path followed by "-" and
// the effective user id, with the same checks (created 0700), otherwise a
// fresh folder made for this run (that path followed by "-XXXXXX", made as
// mkdtemp does). A folder that fails the checks is never used. Points
// Settings().working_dir at the folder used and answers true; answers false,
// leaves the setting as it was and puts the reasons into *why (when given)
// when none will do.
[[nodiscard]] bool ChooseWorkingDirectory(std::string* why = nullptr);

// Writes a working file: created with mode 0600 or truncated, never through
// a symbolic link (the write fails instead). True when every byte was written.
[[nodiscard]] bool WriteWorkingFile(const std::string& path, const std::string& content);
