// Where kvADM keeps and finds its files, and the maker's vendor ids as lshw
// prints them. One process-wide settings object holds the defaults below;
// tests point it at private folders with ScopedAppSettings.
#pragma once

#include <string>

struct AppSettings {
  // Working folder of the tool: scan file, server replies, downloads.
  std::string working_dir = "/tmp/kvADM";
  // Version file and firmware definitions of the installed software package.
  std::string package_version_file = "/opt/KAVRI/version_LINUX_SP.txt";
  std::string fw_definitions_file = "/opt/KAVRI/data/fw_update_tools_map.xml";
  // USB file-system memory limit of the kernel.
  std::string usbfs_memory_file = "/sys/module/usbcore/parameters/usbfs_memory_mb";
  // Report file name used when "-diag_path" is not given (current folder).
  std::string default_report_file = "kvadm_report.xml";
  // The maker's vendor ids in lshw's numeric form: upper-case hexadecimal in
  // square brackets, as lshw appends it to vendor and product texts.
  std::string usb_vendor_id = "[3A5C]";
  std::string pci_vendor_id = "[3A5C]";

  // working_dir + "/" + name.
  std::string WorkingFile(const std::string& name) const;
  // The hardware description written by the scan ("hw_arch.xml").
  std::string HwArchFile() const { return WorkingFile("hw_arch.xml"); }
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
// when it is a real folder (not a symbolic link) owned by the effective user
// and not writable by group or others. On failure answers false and puts the
// reason into *why (when given).
bool CreateWorkingDirectory(const std::string& path, std::string* why = nullptr);

// Writes a working file: created with mode 0600 or truncated, never through
// a symbolic link (the write fails instead). True when every byte was written.
bool WriteWorkingFile(const std::string& path, const std::string& content);
