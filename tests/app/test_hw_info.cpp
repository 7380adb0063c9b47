#include "app/hw_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "platform/shell_command.h"
#include "tests/app/app_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using Elements = std::vector<std::pair<std::string, std::string>>;

// Compared for exact equality after any sudo prefix is removed. If the scan's options change and
// this text does not, the fake runner answers with an empty string and scans end with the lshw
// failure message.
constexpr char kLshwCommand[] = "lshw -xml -numeric -sanitize";
// The trailing space matters: the length of this text is the index at which the quoted address
// begins.
constexpr char kLspciHead[] = "lspci -vv -s ";
// The PCI address of the camera in lshw_workstation.xml.
constexpr char kCameraAddress[] = "0000:03:00.0";

// KV_APP_FIXTURES is a macro that has to come from the build and name the fixture directory
// without needing a trailing slash.
std::string Fixture(const std::string& name) { return std::string(KV_APP_FIXTURES) + "/" + name; }

using kvapptest::ReadFile;

// Answers lshw with a recorded report and runs every lspci command's pipeline
// for real, over a recorded `lspci -vv` text instead of lspci itself.
struct FixtureRunner {
  // Zero makes the scan issue its commands bare; the sudo test sets 1000 to get the prefixed form.
  uid_t euid = 0;
  // Left empty, this plays an lshw that failed to run.
  std::string lshw_output;
  // Recorded `lspci -vv` file per PCI address; other addresses get
  // default_lspci.
  std::map<std::string, std::string> lspci_files;
  // Devices a test does not mention get a text without Express capability, so they gain no pcie_*
  // elements and cause no warnings.
  std::string default_lspci = Fixture("lspci_no_express.txt");
  // Output answered instead of running the pipeline, per address.
  std::map<std::string, std::string> lspci_answers;
  // Holds each command as received, before the sudo prefix is stripped, so tests can check the
  // prefix as well as the order.
  std::vector<std::string> commands;
  // Commands whose address is not a single-quoted word, or whose tail differs from kLspciPipeline.
  // Nothing fails by itself; a test has to check that this is empty.
  std::vector<std::string> pipeline_faults;

  // Both lambdas hold this object's address, so the FixtureRunner must outlive the returned
  // ShellRunner and must not be moved. In return, fields changed after Make() still take effect.
  ShellRunner Make() {
    return ShellRunner{[this] { return euid; },
                       [this](const std::string& command) { return Run(command); }};
  }

  // Takes its own copy of the command because the sudo prefix is erased from it before matching.
  // Text that is neither lshw nor lspci is answered with an empty string.
  std::string Run(std::string command) {
    commands.push_back(command);
    if (command.rfind("sudo -n ", 0) == 0) command.erase(0, std::strlen("sudo -n "));
    if (command == kLshwCommand) return lshw_output;
    if (command.rfind(kLspciHead, 0) != 0) return std::string();
    // The address arrives as one single-quoted word.
    const size_t open = std::strlen(kLspciHead);
    // The search starts one past the opening quote. For lspci -vv -s '0000:03:00.0' the head is 13
    // characters, so open is 13, close is 26, and the address is the 12 characters from index 14.
    const size_t close = command.find('\'', open + 1);
    // Indexing at open is valid even when the command ends right after the head, because a
    // std::string yields a null character at its own length.
    if (command[open] != '\'' || close == std::string::npos) {
      pipeline_faults.push_back(command);
      return std::string();
    }
    const std::string address = command.substr(open + 1, close - open - 1);
    const std::string pipeline = command.substr(close + 1);
    // A differing tail is only noted. The command still runs below with the tail it came with, so
    // the test also sees what that tail produces.
    if (pipeline != kLspciPipeline) pipeline_faults.push_back(command);
    // Fixed answers take precedence over recorded files. An entry holding an empty string differs
    // from no entry: it plays an lspci that failed.
    if (const auto answer = lspci_answers.find(address); answer != lspci_answers.end()) {
      return answer->second;
    }
    const auto file = lspci_files.find(address);
    const std::string& fixture = file != lspci_files.end() ? file->second : default_lspci;
    // cat replaces lspci at the head of the pipe, and everything after the address runs in a real
    // shell.
    return RunCommandThroughPopen("cat " + ShellQuote(fixture) + pipeline);
  }

  // Looks for the head anywhere in the command rather than at its start, so commands behind sudo
  // are counted too.
  size_t LspciCommandCount() const {
    size_t count = 0;
    for (const std::string& command : commands) {
      if (command.find(kLspciHead) != std::string::npos) ++count;
    }
    return count;
  }
};

// Runs ScanToXML and answers whether it saved; the printed text goes to
// *output.
bool Scan(const std::string& file, std::string* output) {
  // GoogleTest redirects the process's stdout here until GetCapturedStdout is called. Captures
  // cannot be nested, so a caller must not have one open when it calls Scan.
  testing::internal::CaptureStdout();
  const bool saved = ScanToXML(file);
  *output = testing::internal::GetCapturedStdout();
  return saved;
}

// The address is pasted into a single-quoted XPath literal, so it must not contain a single quote.
// With no match the result is pugixml's null node, which reads as a node without children.
pugi::xml_node PciNode(const pugi::xml_document& document, const std::string& address) {
  return document.select_node(("//node[businfo='pci@" + address + "']").c_str()).node();
}

// The pcie_* children of node, in document order.
Elements PcieChildren(pugi::xml_node node) {
  Elements elements;
  for (pugi::xml_node child : node.children()) {
    // Five is the length of the pcie_ prefix; the rest of the element name is left open, so an
    // unexpected pcie_ element also shows up in the comparison.
    if (std::strncmp(child.name(), "pcie_", 5) == 0) {
      elements.emplace_back(child.name(), child.child_value());
    }
  }
  return elements;
}

// Names of the elements that follow node's "businfo" child.
std::vector<std::string> NamesAfterBusinfo(pugi::xml_node node) {
  std::vector<std::string> names;
  // Without a businfo child, the null node's next sibling is null as well, and the list comes back
  // empty.
  for (pugi::xml_node child = node.child("businfo").next_sibling(); child;
       child = child.next_sibling()) {
    names.push_back(child.name());
  }
  return names;
}

// The // axis counts node elements at every depth, so a device lost or doubled anywhere in the
// tree changes the number.
size_t CountNodeElements(const pugi::xml_document& document) {
  return document.select_nodes("//node").size();
}

// What the scan must add for one device, worked out from its `lspci -vv`
// text by reading the capability blocks directly.
Elements ExpectedFromLspci(const std::string& lspci) {
  // Comma- and line-separated settings of a label such as "\t\tLnkCap:\t...",
  // including the deeper-indented lines that continue it.
  std::vector<std::string> lines;
  std::istringstream in(lspci);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Depth is the number of leading tabs. Empty lines and lines made only of tabs give npos, which
  // callers must test for separately.
  const auto indent = [](const std::string& line) { return line.find_first_not_of('\t'); };
  std::map<std::string, std::vector<std::string>> settings;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t depth = indent(lines[i]);
    if (depth == std::string::npos) continue;
    for (const char* label : {"DevCap:", "DevCtl:", "LnkCap:", "LnkSta:"}) {
      // The label has to stand right at the indentation and includes its colon, so a LnkCap2: line
      // is not mistaken for LnkCap:.
      if (lines[i].compare(depth, std::strlen(label), label) != 0) continue;
      std::string body = lines[i].substr(depth + std::strlen(label));
      // Gathers the deeper-indented lines below the label. The npos test is needed because npos is
      // larger than any depth, so a blank line would otherwise count as a continuation instead of
      // ending the block.
      for (size_t j = i + 1;
           j < lines.size() && indent(lines[j]) != std::string::npos && indent(lines[j]) > depth;
           ++j) {
        body += "\n" + lines[j];
      }
      std::string field;
      // The added newline flushes the last field, which has no separator of its own.
      for (const char c : body + "\n") {
        if (c == ',' || c == '\n') {
          const size_t start = field.find_first_not_of(" \t");
          // Leading blanks are cut so that prefixes such as "Speed " match from the first
          // character; fields of blanks alone are dropped.
          if (start != std::string::npos) settings[label].push_back(field.substr(start));
          field.clear();
        } else {
          field += c;
        }
      }
    }
  }
  // Finds the first field under label that starts with prefix, keeps the digits and dots that
  // follow and appends unit. "Speed 8GT/s" becomes "8 Gb/s" and "Width x4" becomes "4x". A label
  // or field that is absent gives nullopt, which later leaves the element out.
  const auto value = [&](const char* label, const std::string& prefix,
                         const std::string& unit) -> std::optional<std::string> {
    for (const std::string& field : settings[label]) {
      if (field.rfind(prefix, 0) == 0) {
        std::string number;
        for (size_t k = prefix.size();
             k < field.size() &&
             (std::isdigit(static_cast<unsigned char>(field[k])) || field[k] == '.');
             ++k) {
          number += field[k];
        }
        return number + unit;
      }
    }
    return std::nullopt;
  };
  const auto speed_max = value("LnkCap:", "Speed ", " Gb/s");
  std::optional<std::string> version;
  // Keyed by the text already formatted with its unit, so the wording must match what value()
  // builds. A speed not listed, such as 32 Gb/s, leaves the version unset.
  const std::map<std::string, std::string> versions = {
      {"2.5 Gb/s", "1.0"}, {"5 Gb/s", "2.0"}, {"8 Gb/s", "3.0"}, {"16 Gb/s", "4.0"}};
  if (speed_max && versions.count(*speed_max)) version = versions.at(*speed_max);
  // Listed in the order in which the elements appear in the saved file, because Elements are
  // compared as sequences.
  const std::pair<const char*, std::optional<std::string>> ordered[] = {
      {"pcie_version", version},
      {"pcie_lanes_cur", value("LnkSta:", "Width x", "x")},
      {"pcie_speed_cur", value("LnkSta:", "Speed ", " Gb/s")},
      {"pcie_payload_cur", value("DevCtl:", "MaxPayload ", " bytes")},
      {"pcie_lanes_max", value("LnkCap:", "Width x", "x")},
      {"pcie_speed_max", speed_max},
      {"pcie_payload_max", value("DevCap:", "MaxPayload ", " bytes")},
  };
  Elements elements;
  for (const auto& [name, text] : ordered) {
    if (text) elements.emplace_back(name, *text);
  }
  return elements;
}

// A loaded handler over the recorded workstation.
class HandlerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a loaded
  // document with the cursor on the document node.
  void SetUp() override { ASSERT_TRUE(handler.Load(Fixture("lshw_workstation.xml"))); }

  // The result flag is dropped because a failed lookup leaves an empty string in the buffer. Tests
  // that care about the difference call the handler directly.
  std::string XPath(const char* expression) {
    char buffer[256];
    handler.GetXPathString(expression, buffer, sizeof(buffer));
    return buffer;
  }
  std::string NodeId() {
    char buffer[32] = "";
    EXPECT_TRUE(handler.GetNodeId(buffer, sizeof(buffer)));
    return buffer;
  }
  // Turns a null description into visible text, which also avoids building a std::string from a
  // null pointer.
  std::string Description() {
    const char* text = handler.GetDescription();
    return text ? text : "(none)";
  }

  HWInfo_Handler handler;
};

// ---------------------------------------------------------------- addresses

TEST(HwInfoPciAddress, AcceptsOnlyPlainAddresses) {
  // The accepted rows show that the domain may be absent, that hex digits of either case pass and
  // that the function digit may go up to f. The rejected ones vary field lengths and separators or
  // add text around an address, down to a single trailing newline, since the address ends up in a
  // shell command.
  const std::pair<const char*, bool> cases[] = {
      {"0000:03:00.0", true},
      {"03:00.0", true},
      {"ABCD:eF:1f.7", true},
      {"ffff:FF:1F.f", true},
      {"", false},
      {"0000:03:00", false},
      {"0000:03:00.00", false},
      {"000:03:00.0", false},
      {"00:03:00.0", false},
      {"0000:3:00.0", false},
      {"0000-03:00.0", false},
      {"0000:03:00:0", false},
      {"g000:03:00.0", false},
      {" 03:00.0", false},
      {"03:00.0 ", false},
      {"03:00.0\n", false},
      {"0000:03:00.0;touch x", false},
      {"$(reboot)", false},
      {"03:00.0'", false},
      {"pci@0000:03:00.0", false},
  };
  for (const auto& [text, expected] : cases) {
    // The quotes around the text make leading and trailing blanks visible in a failure message.
    EXPECT_EQ(IsPciAddress(text), expected) << '"' << text << '"';
  }
}

// ---------------------------------------------------------------- splitting

TEST(HwInfoSplitAndDispatch, DispatchesRecordsAndSkipsEmptyPieces) {
  std::vector<std::pair<std::string, std::string>> handled;
  std::vector<std::string> unknown;
  // The leading and doubled newlines produce empty pieces, which reach neither handler. The final
  // "Status:" is not empty: its key matches, so it is dispatched with an empty remainder.
  SplitAndDispatch(
      "\nSupported:\tMaxPayload 256 bytes\n\nStatus:\tSpeed 8GT/s\nDiag: x\nStatus:", "\n",
      LspciRecordMap(),
      [&](const std::string& suffix, const std::string& rest) {
        handled.emplace_back(suffix, rest);
      },
      [&](const std::string& piece) {
        unknown.push_back(piece);
        return true;
      });
  // The first members are the suffixes LspciRecordMap gives for Supported: and Status:. The
  // remainder keeps its leading tab, the separator for the next split into fields.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"_max", "\tMaxPayload 256 bytes"}, {"_cur", "\tSpeed 8GT/s"}, {"_cur", ""}};
  EXPECT_EQ(handled, expected);
  EXPECT_EQ(unknown, std::vector<std::string>{"Diag: x"});
}

TEST(HwInfoSplitAndDispatch, FirstKeyInKeyOrderWins) {
  // "Sp" sorts before "Speed ", so it takes the piece.
  const std::map<std::string, int> map = {{"Speed ", 2}, {"Sp", 1}, {"W", 3}};
  std::vector<std::pair<int, std::string>> handled;
  SplitAndDispatch(
      "\tSpeed 8GT/s\tWidth x4\t", "\t", map,
      [&](const int& value, const std::string& rest) { handled.emplace_back(value, rest); },
      nullptr);
  // The remainder is cut by the length of the key that matched, not at a word boundary: two
  // characters for "Sp" leave "eed 8GT/s", and one for "W" leaves "idth x4".
  const std::vector<std::pair<int, std::string>> expected = {{1, "eed 8GT/s"}, {3, "idth x4"}};
  EXPECT_EQ(handled, expected);
}

TEST(HwInfoSplitAndDispatch, StopsWhenUnrecognisedHandlerAnswersFalse) {
  const std::map<std::string, int> map = {{"a", 1}};
  std::vector<std::string> handled;
  std::vector<std::string> unknown;
  // The handler answers false at "zz", which ends the whole split: "a2" is not dispatched and "yy"
  // is not reported, although "a1" has already been handled.
  SplitAndDispatch(
      "a1,zz,a2,yy", ",", map,
      [&](const int&, const std::string& rest) { handled.push_back(rest); },
      [&](const std::string& piece) {
        unknown.push_back(piece);
        return false;
      });
  EXPECT_EQ(handled, std::vector<std::string>{"1"});
  EXPECT_EQ(unknown, std::vector<std::string>{"zz"});

  // Without a handler for unrecognised pieces they are passed over.
  handled.clear();
  // A null handler counts as permission to go on, so "a2" after the unknown piece is still
  // dispatched.
  SplitAndDispatch(
      "a1,zz,a2", ",", map, [&](const int&, const std::string& rest) { handled.push_back(rest); },
      nullptr);
  EXPECT_EQ(handled, (std::vector<std::string>{"1", "2"}));
}

// ---------------------------------------------------------------- lspci fields

TEST(HwInfoAddLspciField, CutsValueAndInsertsDirectlyAfterBusinfo) {
  // The first four members are the arguments in call order; element is name with suffix appended,
  // and text is what the new element must hold.
  struct Case {
    const char* suffix;
    const char* name;
    const char* unit;
    const char* value;
    const char* element;
    const char* text;
  };
  // Only the leading number of the value survives, followed by the unit: "2.5GT/s (downgraded)"
  // becomes "2.5 Gb/s". A value with no leading number still creates the element, holding just the
  // unit.
  const Case cases[] = {
      {"_max", "pcie_speed", " Gb/s", "8GT/s", "pcie_speed_max", "8 Gb/s"},
      {"_cur", "pcie_speed", " Gb/s", "2.5GT/s (downgraded)", "pcie_speed_cur", "2.5 Gb/s"},
      {"_max", "pcie_payload", " bytes", "256 bytes", "pcie_payload_max", "256 bytes"},
      {"_cur", "pcie_lanes", "x", "16 (ok)", "pcie_lanes_cur", "16x"},
      {"_cur", "pcie_speed", " Gb/s", "unknown", "pcie_speed_cur", " Gb/s"},
      {"_max", "pcie_lanes", "x", "", "pcie_lanes_max", "x"},
  };
  for (const Case& c : cases) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(
        "<node><description>PCI bridge</description><businfo>pci@0000:00:01.0</businfo>"
        "<version>0d</version></node>"));
    // A pugixml node is a handle into its document, so the insertion is visible through this same
    // variable, and the document has to stay alive while it is used.
    const pugi::xml_node node = document.child("node");
    HWInfo_Handler::AddLspciField(node, c.suffix, c.name, c.unit, c.value);
    EXPECT_EQ(NamesAfterBusinfo(node), (std::vector<std::string>{c.element, "version"})) << c.value;
    EXPECT_STREQ(node.child_value(c.element), c.text) << c.value;
  }

  // Each insertion goes directly after businfo: the latest comes first.
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string("<node><businfo>pci@0000:00:01.0</businfo><version/></node>"));
  const pugi::xml_node node = document.child("node");
  HWInfo_Handler::AddLspciField(node, "_max", "pcie_payload", " bytes", "128 bytes");
  HWInfo_Handler::AddLspciField(node, "_max", "pcie_speed", " Gb/s", "5GT/s");
  EXPECT_EQ(NamesAfterBusinfo(node),
            (std::vector<std::string>{"pcie_speed_max", "pcie_payload_max", "version"}));
}

// For devices with Express capability, each record carries payload, speed and width separated by
// tabs, which is the shape the two nested splits of the scan rely on.
TEST(HwInfoPipeline, ReducesLspciOutputToTwoRecords) {
  // The pipeline really runs (sed and awk) over recorded lspci texts.
  const std::pair<const char*, const char*> cases[] = {
      {"lspci_gen3_x4.txt",
       "Supported:\tMaxPayload 256 bytes\tSpeed 8GT/s\tWidth x4\n"
       "Status:\tMaxPayload 128 bytes\tSpeed 8GT/s\tWidth x4\n"},
      {"lspci_gen4_x8.txt",
       "Supported:\tMaxPayload 512 bytes\tSpeed 16GT/s\tWidth x8\n"
       "Status:\tMaxPayload 256 bytes\tSpeed 8GT/s (downgraded)\tWidth x8\n"},
      {"lspci_no_express.txt", "Supported:\nStatus:\n"},
  };
  // The length constant excludes the terminating null, as strlen does.
  EXPECT_EQ(std::strlen(kLspciPipeline), kLspciPipelineLength);
  // A device without Express capability still yields both record labels. That keeps it apart from
  // a failed lspci, whose answer is empty and ends the merge.
  for (const auto& [file, expected] : cases) {
    EXPECT_EQ(RunCommandThroughPopen("cat " + ShellQuote(Fixture(file)) + kLspciPipeline), expected)
        << file;
  }
}

// ---------------------------------------------------------------- scan

TEST(HwInfoScan, MergesFourLaneThirdGenerationLinkAfterBusinfo) {
  kvtest::TempDir dir;
  FixtureRunner runner;
  runner.lshw_output = ReadFile(Fixture("lshw_workstation.xml"));
  runner.lspci_files[kCameraAddress] = Fixture("lspci_gen3_x4.txt");
  // Declared after runner and therefore destroyed before it, so the installed lambdas do not
  // outlast the object they point to. The other tests need the same order.
  ScopedShellRunner scope(runner.Make());

  const std::string file = dir.Path("hw_arch.xml");
  std::string output;
  ASSERT_TRUE(Scan(file, &output));
  EXPECT_EQ(output, "");
  EXPECT_TRUE(runner.pipeline_faults.empty());
  // One lspci per PCI node, each with its quoted address, in document order.
  const std::vector<std::string> expected_commands = {
      kLshwCommand,
      std::string(kLspciHead) + "'0000:00:00.0'" + kLspciPipeline,
      std::string(kLspciHead) + "'0000:00:01.0'" + kLspciPipeline,
      std::string(kLspciHead) + "'0000:01:00.0'" + kLspciPipeline,
      std::string(kLspciHead) + "'0000:03:00.0'" + kLspciPipeline,
      std::string(kLspciHead) + "'0000:00:14.0'" + kLspciPipeline,
  };
  // Compares the whole list, so a repeated, missing or reordered command fails, as does one for a
  // node whose businfo is not a PCI address.
  EXPECT_EQ(runner.commands, expected_commands);

  pugi::xml_document saved;
  ASSERT_TRUE(saved.load_file(file.c_str()));
  const pugi::xml_node camera = PciNode(saved, kCameraAddress);
  // Needed before the comparisons below, because a null node would look like a device with no
  // elements after businfo.
  ASSERT_TRUE(camera);
  // Inserting directly after businfo reverses the order of arrival. The pipeline gives Supported
  // before Status, and payload, speed, width within each, so the file shows lanes, speed, payload
  // of Status and then the same of Supported.
  const std::vector<std::string> order = {
      "pcie_version",   "pcie_lanes_cur", "pcie_speed_cur",   "pcie_payload_cur",
      "pcie_lanes_max", "pcie_speed_max", "pcie_payload_max", "version",
      "width",          "clock",          "configuration",    "capabilities"};
  EXPECT_EQ(NamesAfterBusinfo(camera), order);
  const Elements expected = {{"pcie_version", "3.0"},          {"pcie_lanes_cur", "4x"},
                             {"pcie_speed_cur", "8 Gb/s"},     {"pcie_payload_cur", "128 bytes"},
                             {"pcie_lanes_max", "4x"},         {"pcie_speed_max", "8 Gb/s"},
                             {"pcie_payload_max", "256 bytes"}};
  EXPECT_EQ(PcieChildren(camera), expected);

  // Devices without Express capability get nothing.
  for (const char* address : {"0000:00:00.0", "0000:00:01.0", "0000:01:00.0", "0000:00:14.0"}) {
    EXPECT_EQ(PcieChildren(PciNode(saved, address)), Elements()) << address;
  }
  // Everything else of lshw's tree is kept.
  pugi::xml_document original;
  ASSERT_TRUE(original.load_string(runner.lshw_output.c_str()));
  // Compares the number of node elements with that of the unmerged report; the content of the
  // other devices is not compared here.
  EXPECT_EQ(CountNodeElements(saved), CountNodeElements(original));
}

TEST(HwInfoScan, SavedFileIsIndentedWithTabsBehindAnXmlDeclaration) {
  kvtest::TempDir dir;
  FixtureRunner runner;
  runner.lshw_output = ReadFile(Fixture("lshw_workstation.xml"));
  ScopedShellRunner scope(runner.Make());
  // An older, longer scan of another mode is replaced.
  const std::string file = dir.File("hw_arch.xml", std::string(20000, 'x'));
  ::chmod(file.c_str(), 0644);

  std::string output;
  ASSERT_TRUE(Scan(file, &output));
  const std::string text = ReadFile(file);
  // rfind with position 0 can match only at the start, so this is a prefix test covering the
  // declaration, the newline and the root element together.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<node id=\"workstation\"", 0), 0u)
      << text.substr(0, 80);
  EXPECT_NE(text.find("\n\t<description>Desktop Computer</description>\n"), std::string::npos);
  // Four tabs are one per level above the element, so this checks the indentation inside nested
  // nodes as well as at the top.
  EXPECT_NE(text.find("\n\t\t\t\t<businfo>pci@0000:00:01.0</businfo>\n"), std::string::npos);
  // lshw writes this phrase in an XML comment at the head of its report; the saved tree must not
  // carry it.
  EXPECT_EQ(text.find("generated by lshw"), std::string::npos);
  // The old file was 20000 times the letter x, far longer than needed to reach past the root's end
  // tag. An x after the last end tag would be a remnant of it.
  EXPECT_EQ(text.find('x', text.rfind("</node>")), std::string::npos);

  struct stat info {};
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky, so the file must
  // be readable and writable by its owner and nothing more, whatever mode the old file had.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(HwInfoScan, LinkSpeedsGiveTheirPcieVersion) {
  struct Case {
    const char* fixture;
    Elements expected;
    const char* warning;
  };
  // The version follows the highest speed of the link, not the present one: the root port runs at
  // 2.5 Gb/s but supports 5 Gb/s, hence "2.0". At 32 Gb/s there is no matching version, so a
  // warning is printed and pcie_version is left out while the other six elements stay.
  const Case cases[] = {
      {"lspci_gen1_x1.txt",
       {{"pcie_version", "1.0"},
        {"pcie_lanes_cur", "1x"},
        {"pcie_speed_cur", "2.5 Gb/s"},
        {"pcie_payload_cur", "128 bytes"},
        {"pcie_lanes_max", "1x"},
        {"pcie_speed_max", "2.5 Gb/s"},
        {"pcie_payload_max", "128 bytes"}},
       ""},
      {"lspci_root_port_gen2_x1.txt",
       {{"pcie_version", "2.0"},
        {"pcie_lanes_cur", "1x"},
        {"pcie_speed_cur", "2.5 Gb/s"},
        {"pcie_payload_cur", "128 bytes"},
        {"pcie_lanes_max", "1x"},
        {"pcie_speed_max", "5 Gb/s"},
        {"pcie_payload_max", "256 bytes"}},
       ""},
      {"lspci_gen4_x8.txt",
       {{"pcie_version", "4.0"},
        {"pcie_lanes_cur", "8x"},
        {"pcie_speed_cur", "8 Gb/s"},
        {"pcie_payload_cur", "256 bytes"},
        {"pcie_lanes_max", "8x"},
        {"pcie_speed_max", "16 Gb/s"},
        {"pcie_payload_max", "512 bytes"}},
       ""},
      {"lspci_gen5_x16.txt",
       {{"pcie_lanes_cur", "16x"},
        {"pcie_speed_cur", "32 Gb/s"},
        {"pcie_payload_cur", "512 bytes"},
        {"pcie_lanes_max", "16x"},
        {"pcie_speed_max", "32 Gb/s"},
        {"pcie_payload_max", "512 bytes"}},
       "WARNING: unknown lspci speed: 32 Gb/s\n"},
      {"lspci_no_express.txt", {}, ""},
  };
  // Each case gets its own directory, runner and scope, so neither recorded commands nor a saved
  // file carry over to the next one.
  for (const Case& c : cases) {
    kvtest::TempDir dir;
    FixtureRunner runner;
    runner.lshw_output = ReadFile(Fixture("lshw_workstation.xml"));
    runner.lspci_files[kCameraAddress] = Fixture(c.fixture);
    ScopedShellRunner scope(runner.Make());

    std::string output;
    ASSERT_TRUE(Scan(dir.Path("hw_arch.xml"), &output)) << c.fixture;
    EXPECT_EQ(output, c.warning) << c.fixture;
    pugi::xml_document saved;
    ASSERT_TRUE(saved.load_file(dir.Path("hw_arch.xml").c_str()));
    EXPECT_EQ(PcieChildren(PciNode(saved, kCameraAddress)), c.expected) << c.fixture;
    // The reading of lspci's text used on the real host agrees.
    EXPECT_EQ(ExpectedFromLspci(ReadFile(Fixture(c.fixture))), c.expected) << c.fixture;
  }
}

TEST(HwInfoScan, UnknownRecordsAndFieldsAreReportedAndPassedOver) {
  kvtest::TempDir dir;
  FixtureRunner runner;
  runner.lshw_output = ReadFile(Fixture("lshw_workstation.xml"));
  // Answered directly because the pipeline tested above reduces lspci's text to the two known
  // records and would not pass such lines on.
  runner.lspci_answers[kCameraAddress] =
      "Supported:\tMaxPayload 256 bytes\tLinkSpeed 8GT/s\tWidth x4\n"
      "Diag: lane 2 degraded\n"
      "Status:\tWidth x2\n";
  ScopedShellRunner scope(runner.Make());

  std::string output;
  ASSERT_TRUE(Scan(dir.Path("hw_arch.xml"), &output));
  // The warnings come in reading order: the odd field sits in the first record, and the odd record
  // comes after it.
  EXPECT_EQ(output,
            "WARNING: unknown lspci output field: LinkSpeed 8GT/s\n"
            "WARNING: unknown lspci output record: Diag: lane 2 degraded\n");
  pugi::xml_document saved;
  ASSERT_TRUE(saved.load_file(dir.Path("hw_arch.xml").c_str()));
  // The speed under the unknown name is not used, so both pcie_speed_max and the pcie_version
  // derived from it are missing, while the payload before it and the width after it are still
  // merged.
  const Elements expected = {
      {"pcie_lanes_cur", "2x"}, {"pcie_lanes_max", "4x"}, {"pcie_payload_max", "256 bytes"}};
  EXPECT_EQ(PcieChildren(PciNode(saved, kCameraAddress)), expected);
}

TEST(HwInfoScan, NonRootUserRunsEveryCommandBehindSudoWithoutPrompt) {
  kvtest::TempDir dir;
  FixtureRunner runner;
  runner.euid = 1000;
  runner.lshw_output = ReadFile(Fixture("lshw_workstation.xml"));
  runner.lspci_files[kCameraAddress] = Fixture("lspci_gen3_x4.txt");
  ScopedShellRunner scope(runner.Make());

  std::string output;
  ASSERT_TRUE(Scan(dir.Path("hw_arch.xml"), &output));
  // One lshw and one lspci for each of the five PCI nodes. An ASSERT, because an empty list would
  // let the loop below pass without checking anything.
  ASSERT_EQ(runner.commands.size(), 6u);
  for (const std::string& command : runner.commands) {
    EXPECT_EQ(command.rfind("sudo -n ", 0), 0u) << command;
  }
  pugi::xml_document saved;
  ASSERT_TRUE(saved.load_file(dir.Path("hw_arch.xml").c_str()));
  EXPECT_STREQ(PciNode(saved, kCameraAddress).child_value("pcie_version"), "3.0");
}

TEST(HwInfoScan, BusinfoHoldingShellTextIsSkippedAndNeverRun) {
  kvtest::TempDir dir;
  // Each path is a file that one of the addresses would create if a shell ever interpreted its
  // text.
  const std::vector<std::string> markers = {dir.Path("semicolon"), dir.Path("substitution"),
                                            dir.Path("backquote"), dir.Path("quote")};
  // Four ways out of an argument: a command separator, a dollar substitution, backquotes, and a
  // closing single quote, the last aimed at the quoting of the address itself.
  const std::vector<std::string> bad_addresses = {
      "0000:00:01.0;touch " + markers[0],
      "$(touch " + markers[1] + ")",
      "0000:00:01.0`touch " + markers[2] + "`",
      "0000:00:01.0' ; touch " + markers[3] + " ; '",
  };
  std::string lshw =
      "<?xml version=\"1.0\" standalone=\"yes\" ?>\n<node id=\"computer\" class=\"system\">\n"
      " <description>Computer</description>\n";
  for (const std::string& address : bad_addresses) {
    pugi::xml_document node;
    pugi::xml_node element = node.append_child("node");
    element.append_attribute("id") = "pci";
    element.append_child("description").text() = "PCI bridge";
    element.append_child("businfo").text() = ("pci@" + address).c_str();
    std::ostringstream text;
    // The fragments are spliced into one larger document, so none of them may bring an XML
    // declaration of its own.
    node.save(text, " ", pugi::format_default | pugi::format_no_declaration);
    lshw += text.str();
  }
  lshw +=
      " <node id=\"storage\" class=\"storage\">\n  <description>SATA controller</description>\n"
      "  <businfo>pci@0000:00:17.0</businfo>\n </node>\n</node>\n";

  // lshw's report is recorded; every other command really runs.
  std::vector<std::string> commands;
  ShellRunner real;
  // User id 0 keeps the sudo prefix away, which the plain comparison with kLshwCommand below
  // depends on.
  real.effective_user = [] { return uid_t{0}; };
  real.run = [&](const std::string& command) {
    if (command == kLshwCommand) return lshw;
    commands.push_back(command);
    // Runs the command for real, so an address that slipped through would leave its marker file
    // behind.
    return RunCommandThroughPopen(command);
  };
  ScopedShellRunner scope(real);

  std::string output;
  ASSERT_TRUE(Scan(dir.Path("hw_arch.xml"), &output));
  for (const std::string& address : bad_addresses) {
    EXPECT_NE(
        output.find("WARNING: skipping PCI node with unexpected bus address: " + address + "\n"),
        std::string::npos)
        << output;
  }
  for (const std::string& marker : markers) {
    EXPECT_FALSE(std::filesystem::exists(marker)) << marker;
  }
  // The scan went on with the node after them.
  ASSERT_EQ(commands.size(), 1u);
  // The one command issued belongs to the ordinary storage node placed last, which shows that
  // skipping a node does not end the merge the way a failed lspci does.
  EXPECT_EQ(commands[0], std::string(kLspciHead) + "'0000:00:17.0'" + kLspciPipeline);
  pugi::xml_document saved;
  ASSERT_TRUE(saved.load_file(dir.Path("hw_arch.xml").c_str()));
  // Skipped nodes remain in the saved tree. The two extra elements are the root and the storage
  // node.
  EXPECT_EQ(CountNodeElements(saved), bad_addresses.size() + 2);
}

TEST(HwInfoScan, LshwFailuresWriteNoFile) {
  struct Case {
    std::string lshw;
    const char* message;
  };
  // An empty answer counts as lshw not having run. Text that is not XML and a report cut off
  // halfway both reach the parser and are refused there with the other message.
  const Case cases[] = {
      {"", "ERROR: failed to run lshw!\n"},
      {"sudo: a password is required\n", "ERROR: failed to load lshw report!\n"},
      {"<?xml version=\"1.0\"?>\n<node id=\"computer\"><description>Computer",
       "ERROR: failed to load lshw report!\n"},
  };
  for (const Case& c : cases) {
    kvtest::TempDir dir;
    FixtureRunner runner;
    runner.lshw_output = c.lshw;
    ScopedShellRunner scope(runner.Make());
    const std::string file = dir.Path("hw_arch.xml");
    std::string output;
    EXPECT_FALSE(Scan(file, &output)) << c.lshw;
    EXPECT_EQ(output, c.message) << c.lshw;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.lshw;
    // The report has to parse before the first lspci is started, so no lspci command may appear.
    EXPECT_EQ(runner.LspciCommandCount(), 0u);
  }
}

TEST(HwInfoScan, SymbolicLinkAtTheTargetIsNotFollowed) {
  kvtest::TempDir dir;
  FixtureRunner runner;
  runner.lshw_output = ReadFile(Fixture("lshw_workstation.xml"));
  ScopedShellRunner scope(runner.Make());
  const std::string target = dir.File("precious.txt", "keep me\n");
  const std::string link = dir.Path("hw_arch.xml");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  std::string output;
  // An ordinary file at this path is replaced, as the test with the old scan shows, but a link
  // makes the save fail even though lshw and the merge went well.
  EXPECT_FALSE(Scan(link, &output));
  EXPECT_EQ(output, "ERROR: failed to save lshw report!\n");
  EXPECT_EQ(ReadFile(target), "keep me\n");
  // is_symlink looks at the link itself, so this proves that the link was not swapped for a
  // regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(HwInfoScan, FailedLspciEndsTheMergeButTheFileIsSaved) {
  kvtest::TempDir dir;
  FixtureRunner runner;
  runner.lshw_output = ReadFile(Fixture("lshw_workstation.xml"));
  // Document order: 00:00.0, 00:01.0, 01:00.0, 03:00.0, 00:14.0.
  runner.lspci_files["0000:00:01.0"] = Fixture("lspci_root_port_gen2_x1.txt");
  // The empty answer plays a failure at the third of the five devices.
  runner.lspci_answers["0000:01:00.0"] = "";
  runner.lspci_files[kCameraAddress] = Fixture("lspci_gen3_x4.txt");
  ScopedShellRunner scope(runner.Make());

  std::string output;
  ASSERT_TRUE(Scan(dir.Path("hw_arch.xml"), &output));
  EXPECT_EQ(output, "WARNING: failed to run lspci!\n");
  // The two devices before the failure and the failing one itself; the camera comes fourth and is
  // not asked about.
  EXPECT_EQ(runner.LspciCommandCount(), 3u);
  pugi::xml_document saved;
  ASSERT_TRUE(saved.load_file(dir.Path("hw_arch.xml").c_str()));
  // What was merged before the failure is kept and saved.
  EXPECT_STREQ(PciNode(saved, "0000:00:01.0").child_value("pcie_version"), "2.0");
  // The camera has a recorded Express text, so its lack of elements comes from the early end and
  // not from its fixture.
  EXPECT_EQ(PcieChildren(PciNode(saved, kCameraAddress)), Elements());
}

TEST(HwInfoScan, RealHostMatchesLshwAndLspci) {
  // lshw and lspci as installed here, run as the scan runs them.
  const std::string fresh = RunShellCommand(kLshwCommand);
  if (fresh.empty()) {
    GTEST_SKIP() << "lshw gives no output here (not installed, or not allowed to run"
                 << (::geteuid() == 0 ? "" : " through sudo -n") << ")";
  }
  pugi::xml_document lshw;
  ASSERT_TRUE(lshw.load_buffer(fresh.data(), fresh.size())) << fresh.substr(0, 200);

  kvtest::TempDir dir;
  const std::string file = dir.Path("hw_arch.xml");
  std::string output;
  ASSERT_TRUE(Scan(file, &output)) << output;
  // A failed lspci would end the merge early and make the devices after it differ for a reason
  // unrelated to parsing.
  EXPECT_EQ(output.find("WARNING: failed to run lspci!"), std::string::npos) << output;
  pugi::xml_document saved;
  ASSERT_TRUE(saved.load_file(file.c_str()));
  EXPECT_EQ(CountNodeElements(saved), CountNodeElements(lshw));

  size_t pci_nodes = 0;
  for (const pugi::xpath_node& found : saved.select_nodes("//node[starts-with(businfo, 'pci@')]")) {
    ++pci_nodes;
    // Four is the length of "pci@", which the XPath condition guarantees is there.
    const std::string address = std::string(found.node().child_value("businfo")).substr(4);
    // Stays empty for an address the scan skips, so such a node must have gained nothing.
    Elements expected;
    if (IsPciAddress(address)) {
      // Runs lspci without the pipeline, because ExpectedFromLspci needs the full indented text.
      expected = ExpectedFromLspci(RunShellCommand(kLspciHead + ShellQuote(address)));
    }
    EXPECT_EQ(PcieChildren(found.node()), expected) << address;
  }
  // Puts the number of devices compared into the test report, where a run that met no PCI nodes at
  // all can be told from a full one.
  RecordProperty("pci_nodes", static_cast<int>(pci_nodes));
}

// ---------------------------------------------------------------- handler

TEST(HwInfoHandler, EmptyHandlerAnswersNothing) {
  HWInfo_Handler handler;
  EXPECT_FALSE(handler.IsLoaded());
  // Filled beforehand so that the next check can tell a buffer that was emptied from one left
  // untouched.
  char buffer[32] = "unchanged";
  EXPECT_FALSE(handler.GetXPathString("count(//node)", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(handler.GetDescription(), nullptr);
  EXPECT_FALSE(handler.GetNodeId(buffer, sizeof(buffer)));
  EXPECT_FALSE(handler.GoParent());
  EXPECT_FALSE(handler.FindByText("usb@2:3"));
  EXPECT_FALSE(handler.FindAncestor("PCI bridge"));
  EXPECT_FALSE(handler.FindNode("node", true, false));
}

TEST(HwInfoHandler, FailedLoadLeavesNothingLoaded) {
  kvtest::TempDir dir;
  // The end tag of node comes while description is still open, so the text is not well-formed.
  const std::string broken = dir.File("broken.xml", "<node><description>Computer</node>");
  HWInfo_Handler handler;
  EXPECT_FALSE(handler.Load(dir.Path("missing.xml")));
  EXPECT_FALSE(handler.IsLoaded());
  EXPECT_FALSE(handler.Load(broken));
  EXPECT_FALSE(handler.IsLoaded());

  ASSERT_TRUE(handler.Load(Fixture("lshw_workstation.xml")));
  EXPECT_TRUE(handler.IsLoaded());
  // Moves the cursor deep into the document, so the failing reload below has an old position to
  // drop.
  ASSERT_TRUE(handler.FindByText("usb@2:3"));
  // The reload drops the earlier document, so the handler no longer counts
  // as loaded.
  EXPECT_FALSE(handler.Load(broken));
  EXPECT_FALSE(handler.IsLoaded());
  // The cursor does not point into the dropped document.
  EXPECT_EQ(handler.GetDescription(), nullptr);
  char buffer[32];
  EXPECT_FALSE(handler.GetXPathString("description", buffer, sizeof(buffer)));

  // A new load starts with the cursor on the document.
  ASSERT_TRUE(handler.Load(Fixture("lshw_workstation.xml")));
  EXPECT_TRUE(handler.IsLoaded());
  // There is nothing above the document node, so this shows that the new cursor starts there and
  // not at the earlier position.
  EXPECT_FALSE(handler.GoParent());
}

TEST_F(HandlerTest, XPathStringsAbsoluteAndRelative) {
  // An absolute path searches the whole document, wherever the cursor stands.
  EXPECT_EQ(XPath("//node[@class='processor']/vendor"), "Intel Corp.");
  ASSERT_TRUE(handler.FindByText("usb@2:3"));
  EXPECT_EQ(XPath("configuration/setting[@id='speed']/@value"), "5000Mbit/s");
  // substring-before keeps the blank in front of the bracket, which is why the two parts join with
  // a single space.
  EXPECT_EQ(XPath("concat(substring-before(vendor, '['), product)"),
            "KAVRI ZK Industrial Camera [3A5C:1001]");

  // Room for seven characters and the terminator; the product name below is cut to "ZK Indu", and
  // the call still reports success.
  char buffer[8] = "junk";
  // A count() that matches nothing is the text 0, not an empty answer.
  EXPECT_TRUE(handler.GetXPathString(
      "count((preceding-sibling::node | following-sibling::node)[starts-with(vendor, 'KAVRI')])",
      buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "0");
  EXPECT_FALSE(handler.GetXPathString("pcie_version", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  // Cut to the buffer, always terminated.
  EXPECT_TRUE(handler.GetXPathString("product", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "ZK Indu");
  // A malformed expression is answered like a path without a match: false and an empty buffer.
  EXPECT_FALSE(handler.GetXPathString("product[", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
}

TEST_F(HandlerTest, DescriptionIsTheFirstChildElementsText) {
  EXPECT_EQ(Description(), "(none)");  // the document node
  ASSERT_TRUE(handler.FindByText("usb@1:2"));
  EXPECT_EQ(Description(), "USB hub");
  ASSERT_TRUE(handler.FindByText("usb@2"));
  // With no description element the first child is the product, so its text is returned. Callers
  // cannot assume that the result is a description.
  EXPECT_EQ(Description(), "xHCI Host Controller [1D6B:3]");  // a root hub has no description
}

TEST_F(HandlerTest, FindByTextMatchesWholeTextsOnly) {
  ASSERT_TRUE(handler.FindByText("usb@2:3"));
  // Reading an attribute right after the search shows that the cursor lands on the node element
  // that owns the text, not on businfo or the text itself.
  EXPECT_EQ(XPath("@handle"), "USB:2:13");
  ASSERT_TRUE(handler.FindByText("pci@0000:03:00.0"));
  EXPECT_EQ(Description(), "Multimedia controller");
  const std::string before = NodeId();
  // This is only the beginning of a businfo text that exists. Neither it nor the searches after it
  // may move the cursor, which the id comparison confirms.
  EXPECT_FALSE(handler.FindByText("usb@2:"));
  EXPECT_FALSE(handler.FindByText("USB:2:13"));  // attribute values are not texts
  EXPECT_FALSE(handler.FindByText(nullptr));
  EXPECT_EQ(NodeId(), before);
}

TEST_F(HandlerTest, FindNodeByNameOrValue) {
  // The second argument asks for a match of the whole string and the third for a search in values
  // instead of names. Here part of a text is enough, and the cursor ends on the text itself, so it
  // takes two GoParent calls to reach the device node.
  ASSERT_TRUE(handler.FindNode("[4B4:F3]", false, true));
  ASSERT_TRUE(handler.GoParent());
  ASSERT_TRUE(handler.GoParent());
  EXPECT_EQ(XPath("@handle"), "USB:1:13");

  ASSERT_TRUE(handler.FindNode("businfo", true, false));
  EXPECT_EQ(XPath("."), "cpu@0");
  // Without the whole-match flag, "logical" finds an element whose name merely contains it; with
  // the flag, "businf" below does not find businfo.
  ASSERT_TRUE(handler.FindNode("logical", false, false));
  EXPECT_EQ(XPath("."), "usb1");
  const std::string before = NodeId();
  EXPECT_FALSE(handler.FindNode("businf", true, false));
  EXPECT_FALSE(handler.FindNode("[3A5C:0302]", false, true));
  EXPECT_EQ(NodeId(), before);
}

TEST_F(HandlerTest, FindByInstancePathUsesUsbBusAndDevice) {
  // Leading zeros are ignored and the numbers are decimal: 0013 is device 13, not an octal 11.
  const std::pair<const char*, const char*> found[] = {
      {"/dev/bus/usb/002/013", "USB:2:13"},
      {"/dev/bus/usb/2/13", "USB:2:13"},
      {"/dev/bus/usb/001/002", "USB:1:2"},
      {"/dev/bus/usb/0001/0013", "USB:1:13"},
  };
  for (const auto& [path, handle] : found) {
    // Puts the cursor back at the top, so the handle read below cannot be left over from the
    // previous path.
    ASSERT_TRUE(handler.ResetCursor());
    EXPECT_TRUE(handler.FindByInstancePath(path)) << path;
    EXPECT_EQ(XPath("@handle"), handle) << path;
  }

  ASSERT_TRUE(handler.FindByText("usb@1:2"));
  const std::string before = NodeId();
  // The first path is well-formed but names a device that is not in the report; the others are
  // malformed. All of them fail without printing, unlike the path outside the USB directory
  // further down.
  for (const char* path :
       {"/dev/bus/usb/001/099", "/dev/bus/usb/001", "/dev/bus/usb/001/", "/dev/bus/usb//002",
        "/dev/bus/usb/0x1/2", "/dev/bus/usb/1/2/3", "/dev/bus/usb/-1/2", "/dev/bus/usb/1/2 ", ""}) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(handler.FindByInstancePath(path)) << path;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << path;
  }
  EXPECT_FALSE(handler.FindByInstancePath(nullptr));
  EXPECT_EQ(NodeId(), before);

  testing::internal::CaptureStdout();
  EXPECT_FALSE(handler.FindByInstancePath("/dev/video0"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: finding device with the following path isn't implemented yet: /dev/video0\n");
  EXPECT_EQ(NodeId(), before);
}

TEST_F(HandlerTest, FindAncestorClimbsBridgeByBridge) {
  ASSERT_TRUE(handler.FindByText("pci@0000:03:00.0"));
  // A successful IsBehind call also moves the cursor to the ancestor it found, so repeating it
  // climbs one bridge further. A failed call leaves the cursor where it was.
  ASSERT_TRUE(handler.IsBehindPciBridge());
  EXPECT_EQ(XPath("businfo"), "pci@0000:01:00.0");  // the nearer bridge
  ASSERT_TRUE(handler.IsBehindPciBridge());
  EXPECT_EQ(XPath("businfo"), "pci@0000:00:01.0");  // the farther one
  EXPECT_FALSE(handler.IsBehindPciBridge());
  EXPECT_EQ(XPath("businfo"), "pci@0000:00:01.0");
}

TEST_F(HandlerTest, AncestorKindsOfUsbDevices) {
  // Behind a hub.
  ASSERT_TRUE(handler.FindByText("usb@1:2.1"));
  ASSERT_TRUE(handler.IsBehindUsbHub());
  EXPECT_EQ(XPath("businfo"), "usb@1:2");
  ASSERT_TRUE(handler.IsBehindHostController());
  EXPECT_EQ(XPath("businfo"), "usb@1");
  ASSERT_TRUE(handler.IsBehindUsbController());
  EXPECT_EQ(XPath("businfo"), "pci@0000:00:14.0");
  // The cursor already stands on the USB controller. The search begins above it, so a node does
  // not count as its own ancestor.
  EXPECT_FALSE(handler.IsBehindUsbController());
  EXPECT_FALSE(handler.IsBehindPciBridge());  // only a host bridge above
  EXPECT_EQ(XPath("businfo"), "pci@0000:00:14.0");

  // Directly on a root hub: the host controller stands for the hub.
  ASSERT_TRUE(handler.FindByText("usb@2:3"));
  ASSERT_TRUE(handler.IsBehindUsbHub());
  EXPECT_EQ(XPath("businfo"), "usb@2");
}

TEST_F(HandlerTest, NodeIdsAreStableAndDistinct) {
  char small[10];
  // A buffer of 10 bytes is refused and one of 11 accepted. Ids are not shortened to fit the way
  // XPath strings are, since a cut id could equal another node's.
  EXPECT_FALSE(handler.GetNodeId(small, sizeof(small)));
  char enough[11];
  EXPECT_TRUE(handler.GetNodeId(enough, sizeof(enough)));

  // Begins with the id of the document node, where the cursor stands after loading.
  std::set<std::string> ids = {NodeId()};
  std::map<std::string, std::string> id_of;
  const char* texts[] = {"cpu@0",
                         "pci@0000:00:00.0",
                         "pci@0000:00:01.0",
                         "pci@0000:01:00.0",
                         "pci@0000:03:00.0",
                         "pci@0000:00:14.0",
                         "usb@1",
                         "usb@1:2",
                         "usb@1:2.1",
                         "usb@2",
                         "usb@2:3"};
  for (const char* text : texts) {
    ASSERT_TRUE(handler.FindByText(text)) << text;
    id_of[text] = NodeId();
    // A result of 0 would mean that the first character is not a digit; this also rules out a
    // minus sign.
    EXPECT_NE(id_of[text].find_first_not_of("0123456789"), 0u) << id_of[text];
    ids.insert(id_of[text]);
  }
  // The set drops duplicates, so all 11 devices and the document node must have given 12 different
  // ids.
  EXPECT_EQ(ids.size(), std::size(texts) + 1);
  // Found again by another way, the same node gives the same number.
  ASSERT_TRUE(handler.FindByInstancePath("/dev/bus/usb/002/013"));
  EXPECT_EQ(NodeId(), id_of["usb@2:3"]);
  ASSERT_TRUE(handler.FindByText("usb@1:2.1"));
  ASSERT_TRUE(handler.GoParent());
  EXPECT_EQ(NodeId(), id_of["usb@1:2"]);
  // And again after the file is loaded once more.
  ASSERT_TRUE(handler.Load(Fixture("lshw_workstation.xml")));
  ASSERT_TRUE(handler.FindByText("pci@0000:03:00.0"));
  // Still the same after a reload, so ids can be kept and compared across loads of an unchanged
  // file.
  EXPECT_EQ(NodeId(), id_of["pci@0000:03:00.0"]);
}

TEST(HwInfoHandler, ReadsTheScanItSaved) {
  kvtest::TempDir dir;
  FixtureRunner runner;
  runner.lshw_output = ReadFile(Fixture("lshw_workstation.xml"));
  runner.lspci_files[kCameraAddress] = Fixture("lspci_gen3_x4.txt");
  // The far bridge gets a different link than the camera, so the values read below show which node
  // the cursor is on. The bridge between them falls back to the default text without Express
  // capability.
  runner.lspci_files["0000:00:01.0"] = Fixture("lspci_gen4_x8.txt");
  ScopedShellRunner scope(runner.Make());
  std::string output;
  ASSERT_TRUE(Scan(dir.Path("hw_arch.xml"), &output));

  HWInfo_Handler handler;
  ASSERT_TRUE(handler.Load(dir.Path("hw_arch.xml")));
  ASSERT_TRUE(handler.FindByText("pci@0000:03:00.0"));
  char buffer[200];
  ASSERT_TRUE(handler.GetXPathString("pcie_lanes_cur", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "4x");
  ASSERT_TRUE(handler.IsBehindPciBridge());
  // The nearer bridge has no pcie_version, and the lookup does not fall through to the camera
  // below it or to the bridge above.
  EXPECT_FALSE(handler.GetXPathString("pcie_version", buffer, sizeof(buffer)));
  ASSERT_TRUE(handler.IsBehindPciBridge());
  ASSERT_TRUE(handler.GetXPathString("pcie_version", buffer, sizeof(buffer)));
  // Comes from the 16 Gb/s maximum of the recorded link, although it was running at 8 Gb/s.
  EXPECT_STREQ(buffer, "4.0");
  EXPECT_STREQ(handler.GetDescription(), "PCI bridge");
}

}  // namespace
