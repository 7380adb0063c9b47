// The hardware scan with its two outside texts: lshw's XML report and the
// lines the lspci pipeline answers for each PCI device. One text comes from
// the input, the other from a recorded host; the saved file is then read
// back through the scan file's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "app/hw_info.h"
#include "platform/shell_command.h"
#include "tests/fuzz/fuzz_support.h"

namespace kvfuzz {

inline std::string ReadWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void RunHardwareScan(const std::string& lshw_output, const std::string& lspci_output) {
  ShellRunner runner;
  runner.effective_user = [] { return static_cast<uid_t>(0); };
  runner.run = [&](const std::string& command) {
    if (command.rfind("lshw ", 0) == 0) return lshw_output;
    if (command.rfind("lspci ", 0) == 0) return lspci_output;
    return std::string();
  };
  ScopedShellRunner scope(runner);
  QuietStdout quiet;
  const std::string file = ScratchPath("hw_arch.xml");
  try {
    if (!ScanToXML(file)) return;
    HWInfo_Handler handler;
    if (!handler.Load(file)) return;
    char buffer[256];
    handler.GetXPathString("//node[@class='system']/product", buffer, sizeof(buffer));
    handler.ResetCursor();
    if (handler.FindNode("KAVRI", false, true)) {
      handler.GetDescription();
      handler.GetNodeId(buffer, sizeof(buffer));
      handler.IsBehindPciBridge();
      handler.IsBehindUsbHub();
    }
    handler.ResetCursor();
    handler.FindByInstancePath("pci@0000:03:00.0");
  } catch (const std::exception&) {
  }
}

}  // namespace kvfuzz
