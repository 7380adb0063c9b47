/*
 * Checks that XMLWorker turns C structs into XML and back, driven by tables of tag, type and field
 * offset. Reading tests hand it text, mostly through OpenText, call ParseStructureItems and
 * inspect the filled records; writing tests build elements with the Gen calls and compare what the
 * closing call prints, often through PrintToMemory. Round-trip tests join both halves, in memory
 * or in files inside a TempDir. A worker needs SetItemStructure before it handles records and
 * OpenForParsing before it looks for a section, whereas written elements stay in the worker until
 * GenCloseFile sends them out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "XML/parse/browser/XMLWorker.h"
#include "tests/support/thrown_text.h"
#include "tests/support/temp_dir.h"

namespace xml_worker_test {

namespace {

using ::testing::HasSubstr;
using kvtest::ThrownText;

// A private folder for the files of one test, removed afterwards.
class TempDir : public kvtest::TempDir {
 public:
  TempDir() : kvtest::TempDir("xml_worker") {}
};

// Binary mode keeps line ends as they are on disk, so the result can be compared byte for byte. A
// file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Every field type, laid out with a gap so that offsets matter.
struct Sample {
  int32_t number;
  uint32_t flags;
  uint64_t address;
  float gain;
  // A double is usually aligned to 8 bytes, so the float before it, at offset 16, is followed by 4
  // bytes of padding and this field starts at 24, not 20.
  double rate;
  // The item table gives no size for this field; its 200 bytes match the 199 characters plus
  // terminator that the worker stores in such a text field.
  char name[200];
  uint8_t enabled;
  char label[8];
};

// Rows give tag, type, offset and a flag; kPairItems shows a flag of true going with a warning
// when the tag is missing. Only label adds a size, which limits its text to the 8-byte field. The
// row with a null name ends the table, and a table without one runs into the worker's item limit.
const XMLWorkerItem kSampleItems[] = {
    {"number", XMLW_INT32, offsetof(Sample, number), true},
    {"flags", XMLW_HEX32, offsetof(Sample, flags), true},
    {"address", XMLW_HEX64, offsetof(Sample, address), true},
    {"gain", XMLW_FLOAT, offsetof(Sample, gain), true},
    {"rate", XMLW_DOUBLE, offsetof(Sample, rate), true},
    {"name", XMLW_TEXT, offsetof(Sample, name), true},
    {"enabled", XMLW_BOOL8, offsetof(Sample, enabled), true},
    {"label", XMLW_TEXT, offsetof(Sample, label), false, sizeof(Sample::label)},
    {nullptr, XMLW_END, 0, false},
};

// Builds records that differ in their fields, so a mix-up between neighbours shows. For n = 3 the
// flags are 0xdeadbef2, the address ends in def3, the rate is 3.5, enabled is 1 and the label is
// L3. The name holds markup characters, so it survives a round trip only if they are escaped and
// decoded again.
Sample MakeSample(int32_t n) {
  Sample s{};
  s.number = n;
  s.flags = 0xdeadbeefu + static_cast<uint32_t>(n);
  s.address = 0x123456789abcdef0ull + static_cast<uint64_t>(n);
  s.gain = 0.1f * static_cast<float>(n + 1);
  // Rates are written with six significant digits, so values such as 0.5 or 3.5 come back exactly,
  // while 1234567.0 would not.
  s.rate = 0.5 + n;
  std::snprintf(s.name, sizeof(s.name), "cam <%d> & \"co\"", n);
  s.enabled = static_cast<uint8_t>(n & 1);
  std::snprintf(s.label, sizeof(s.label), "L%d", n);
  return s;
}

// Prints what has been built so far into a fresh 64 KiB buffer.
std::string PrintToMemory(XMLWorker& worker, bool pretty) {
  // The buffer lives only for this call while the worker is left pointing at it, so a later close
  // needs its target set again.
  std::vector<char> buffer(65536, '\0');
  worker.use_memory = true;
  worker.memory_buffer = buffer.data();
  worker.memory_size = static_cast<int32_t>(buffer.size());
  worker.GenCloseFile(pretty);
  // The length has to come from written_length, because the worker writes no terminator and the
  // text need not fill the buffer.
  return std::string(buffer.data(), static_cast<size_t>(worker.written_length));
}

// A worker that reads the given text from memory; the text must outlive it.
void OpenText(XMLWorker& worker, std::string& text) {
  worker.use_memory = true;
  worker.memory_buffer = text.data();
  worker.memory_size = static_cast<int32_t>(text.size());
  worker.OpenForParsing();
}

// ---------------------------------------------------------------- set-up

TEST(XMLWorkerSetup, ItemStructureArgumentsCheckedInOrder) {
  XMLWorker worker;
  // Each call repairs one more argument than the one before, so the message shows which check runs
  // first. Here all three are bad and the table is reported.
  EXPECT_EQ(ThrownText([&] { worker.SetItemStructure(nullptr, nullptr, 0); }),
            "XMLWorker::SetItemStructure - working_structure is null");
  EXPECT_EQ(ThrownText([&] { worker.SetItemStructure(nullptr, kSampleItems, 0); }),
            "XMLWorker::SetItemStructure - struct_name is empty or null");
  EXPECT_EQ(ThrownText([&] { worker.SetItemStructure("", kSampleItems, 0); }),
            "XMLWorker::SetItemStructure - struct_name is empty or null");
  EXPECT_EQ(ThrownText([&] { worker.SetItemStructure("s", kSampleItems, 0); }),
            "XMLWorker::SetItemStructure - item_size is zero");
  EXPECT_NO_THROW(worker.SetItemStructure("s", kSampleItems, sizeof(Sample)));
}

TEST(XMLWorkerSetup, NewWorkerIsEmpty) {
  XMLWorker worker;
  EXPECT_FALSE(worker.IsOpen());
  EXPECT_FALSE(worker.append);
  EXPECT_FALSE(worker.use_memory);
  EXPECT_EQ(worker.memory_buffer, nullptr);
  EXPECT_EQ(worker.memory_size, 0);
  EXPECT_EQ(worker.written_length, 0);
  EXPECT_TRUE(worker.file_name.empty());
  // This comes last because PrintToMemory sets the memory fields checked above.
  EXPECT_EQ(PrintToMemory(worker, true), "");
}

// ---------------------------------------------------------------- reading

struct Pair {
  int32_t a;
  uint32_t b;
};
// The flags differ on purpose: b is marked true, so a record without it produces the warning that
// the reading tests expect or swallow.
const XMLWorkerItem kPairItems[] = {
    {"a", XMLW_INT32, offsetof(Pair, a), false},
    {"b", XMLW_HEX32, offsetof(Pair, b), true},
    {nullptr, XMLW_END, 0, false},
};

TEST(XMLWorkerRead, MissingItemWarnsOnceAndLeavesFieldAlone) {
  std::string xml =
      "<pairs><pair><a>5</a></pair><pair><a>6</a><b>0x10</b></pair></pairs>";
  XMLWorker worker;
  // The text is read from memory, so the name serves here only to fill in the warning.
  worker.file_name = "pairs.xml";
  worker.SetItemStructure("pair", kPairItems, sizeof(Pair));
  OpenText(worker, xml);
  // The start values cannot come from the XML. The first record has no b, so a remaining 77 proves
  // that the field was skipped and not reset to zero.
  Pair pairs[2] = {{-1, 77}, {-1, 77}};
  ::testing::internal::CaptureStdout();
  int count = worker.ParseStructureItems("pairs", pairs, 2, false);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count, 2);
  EXPECT_EQ(pairs[0].a, 5);
  EXPECT_EQ(pairs[0].b, 77u);
  EXPECT_EQ(pairs[1].a, 6);
  EXPECT_EQ(pairs[1].b, 0x10u);
  EXPECT_EQ(out,
            "XMLWorker::ParseStructureRecord Warning: item with tag b not found in file "
            "pairs.xml\n");
}

TEST(XMLWorkerRead, StopsAtMaximumAndSkipsOtherElements) {
  // Elements with another tag, here format and note, stand before and between the records. They
  // must neither end the walk nor count towards the maximum of 2.
  std::string xml =
      "<root><format>2</format>"
      "<pair><a>1</a></pair><note>x</note><pair><a>2</a></pair><pair><a>3</a></pair>"
      "</root>";
  XMLWorker worker;
  worker.SetItemStructure("pair", kPairItems, sizeof(Pair));
  OpenText(worker, xml);
  Pair pairs[3] = {{0, 1}, {0, 1}, {-9, 1}};
  ::testing::internal::CaptureStdout();
  // None of these records has a b, so warnings are printed; the capture around the call just keeps
  // them out of the test log.
  EXPECT_EQ(worker.ParseStructureItems("root", pairs, 2, false), 2);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(pairs[0].a, 1);
  EXPECT_EQ(pairs[1].a, 2);
  EXPECT_EQ(pairs[2].a, -9);  // nothing beyond the maximum is touched
}

TEST(XMLWorkerRead, ChildlessElementEndsTheSection) {
  // Unlike the note element of the previous test, which holds text, gap has no child at all. The
  // walk ends there, so the second pair is not reached and the count is 1.
  std::string xml = "<root><pair><a>1</a></pair><gap/><pair><a>2</a></pair></root>";
  XMLWorker worker;
  worker.SetItemStructure("pair", kPairItems, sizeof(Pair));
  OpenText(worker, xml);
  Pair pairs[2] = {};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(worker.ParseStructureItems("root", pairs, 2, false), 1);
  ::testing::internal::GetCapturedStdout();
}

TEST(XMLWorkerRead, SectionsAreFoundForwardFromTheCursor) {
  std::string xml =
      "<doc><one><pair><a>1</a></pair></one>"
      "<two><pair><a>2</a></pair><pair><a>3</a></pair></two></doc>";
  // The record is a bare int32_t, so offset 0 and a record size of sizeof(int32_t) let the values
  // array stand in for an array of structs.
  const XMLWorkerItem items[] = {{"a", XMLW_INT32, 0, false}, {nullptr, XMLW_END, 0, false}};
  XMLWorker worker;
  worker.SetItemStructure("pair", items, sizeof(int32_t));
  OpenText(worker, xml);
  int32_t values[4] = {};
  // The root element is the only top-level sibling: "one" is not found from
  // there, and the cursor stays on the root.
  EXPECT_EQ(worker.ParseStructureItems("one", values, 4, false), 0);
  EXPECT_EQ(worker.ParseStructureItems("doc", values, 4, false), 0);  // no <pair> children
  EXPECT_EQ(worker.ParseStructureItems("missing", values, 4, false), 0);
  EXPECT_EQ(values[0], 0);
}

TEST(XMLWorkerRead, RootElementCanBeTheSectionAndCursorReturnsToIt) {
  std::string xml = "<pairs><pair><a>4</a></pair><pair><a>5</a></pair></pairs>";
  XMLWorker worker;
  worker.SetItemStructure("pair", kPairItems, sizeof(Pair));
  OpenText(worker, xml);
  Pair pairs[2] = {};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(worker.ParseStructureItems("pairs", pairs, 2, false), 2);
  // The cursor is back on the section, so it is found again.
  EXPECT_EQ(worker.ParseStructureItems("pairs", pairs, 1, false), 1);
  ::testing::internal::GetCapturedStdout();
  // The second pass was limited to one record and wrote the same 4 here again; the 5 in the next
  // slot is left from the first pass.
  EXPECT_EQ(pairs[0].a, 4);
  EXPECT_EQ(pairs[1].a, 5);
}

TEST(XMLWorkerRead, UseLastPicksTheNewestTopLevelSection) {
  // The text has several top-level elements, as a file does after appending. The final pairs
  // element is empty, so the newest section with records is the third element, and its two records
  // are expected.
  std::string xml =
      "<pairs><pair><a>1</a><b>0x1</b></pair></pairs>\n"
      "<other><x>1</x></other>\n"
      "<pairs><pair><a>2</a><b>0x2</b></pair><pair><a>3</a><b>0x3</b></pair></pairs>\n"
      "<pairs/>\n";
  XMLWorker worker;
  worker.SetItemStructure("pair", kPairItems, sizeof(Pair));
  OpenText(worker, xml);
  Pair pairs[4] = {};
  EXPECT_EQ(worker.ParseStructureItems("pairs", pairs, 4, true), 2);
  EXPECT_EQ(pairs[0].a, 2);
  EXPECT_EQ(pairs[1].a, 3);
  EXPECT_EQ(worker.ParseStructureItems("nothing", pairs, 4, true), 0);
}

struct FieldCase {
  const char* xml_text;
  // Names both the XML element that carries the text and the field that Describe prints
  // afterwards.
  const char* tag;
  std::string expected;  // field after reading, printed by Describe
};

// The tag must be one of the eight names compared below, since nothing else fills the buffer. Nine
// and seventeen significant digits are enough to tell any two floats or doubles apart, so a
// rounding difference would show.
std::string Describe(const Sample& s, const std::string& tag) {
  char text[256];
  if (tag == "number") std::snprintf(text, sizeof(text), "%d", s.number);
  if (tag == "flags") std::snprintf(text, sizeof(text), "%x", s.flags);
  if (tag == "address") std::snprintf(text, sizeof(text), "%llx", (unsigned long long)s.address);
  if (tag == "gain") std::snprintf(text, sizeof(text), "%.9g", s.gain);
  if (tag == "rate") std::snprintf(text, sizeof(text), "%.17g", s.rate);
  if (tag == "name") std::snprintf(text, sizeof(text), "%s", s.name);
  if (tag == "enabled") std::snprintf(text, sizeof(text), "%d", s.enabled);
  // The precision stops the read after 8 bytes even if the terminator is missing, and the last
  // byte is printed as a number to show whether it is zero.
  if (tag == "label") std::snprintf(text, sizeof(text), "%.8s|%d", s.label, s.label[7]);
  return text;
}

// A row whose expected value equals the start value shows text being refused: 99999999999 does not
// fit in an int32_t, so number stays 11. Trailing characters after a valid number are accepted, as
// in "+17 tail". The enabled field behaves differently: "yes" turns the initial 1 into 0 instead
// of leaving it, and nonzero numbers such as 2 or -1 are stored as 1.
TEST(XMLWorkerRead, ConvertsEachTypeAndKeepsFieldOnMismatch) {
  // The record starts as: number 11, flags 0x22, address 0x33, gain 4.5,
  // rate 5.5, name "old", enabled 1, label "abcdefg".
  const FieldCase cases[] = {
      {"-42", "number", "-42"},
      {"  +17 tail", "number", "17"},
      {"abc", "number", "11"},
      {"99999999999", "number", "11"},
      {"0xff", "flags", "ff"},
      {"0xDEADBEEF", "flags", "deadbeef"},
      {"255", "flags", "22"},          // no 0x: unchanged
      {"0x", "flags", "22"},
      {"0x100000000", "flags", "22"},  // does not fit in 32 bits
      {"0xffffffffffffffff", "address", "ffffffffffffffff"},
      {"77", "address", "33"},
      {"0.1", "gain", "0.100000001"},
      {"  2.5e3xyz", "gain", "2500"},
      {"nope", "gain", "4.5"},
      {"1234567.25", "rate", "1234567.25"},
      {" -1e-3", "rate", "-0.001"},
      {"x", "rate", "5.5"},
      {"hello world", "name", "hello world"},
      {"", "name", ""},
      {"2", "enabled", "1"},
      {"0", "enabled", "0"},
      {"-1", "enabled", "1"},
      {"yes", "enabled", "0"},
      {"abc", "label", "abc|0"},
      {"0123456789", "label", "0123456|0"},  // cut to the 8-byte field
  };
  const std::string all_text = std::string(199, 'n');
  for (const FieldCase& c : cases) {
    std::string xml = std::string("<s><r><") + c.tag + ">" + c.xml_text + "</" + c.tag +
                      "></r></s>";
    XMLWorker worker;
    worker.SetItemStructure("r", kSampleItems, sizeof(Sample));
    OpenText(worker, xml);
    // The start values are set afresh for each row, so a result cannot leak from one case into the
    // next.
    Sample s{};
    s.number = 11;
    s.flags = 0x22;
    s.address = 0x33;
    s.gain = 4.5f;
    s.rate = 5.5;
    std::strcpy(s.name, "old");
    s.enabled = 1;
    std::strcpy(s.label, "abcdefg");
    ::testing::internal::CaptureStdout();
    // The record counts as read even though it holds one item of the table's eight and that item's
    // text may be refused.
    EXPECT_EQ(worker.ParseStructureItems("s", &s, 1, false), 1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Describe(s, c.tag), c.expected) << c.tag << " <- '" << c.xml_text << "'";
  }
}

TEST(XMLWorkerRead, LongTextIsCutTo199Characters) {
  std::string xml = "<s><r><name>" + std::string(250, 'z') + "</name></r></s>";
  struct Padded {
    Sample sample;
    char guard[64];
  } padded;
  // Filling everything with a letter means that no zero byte is there by chance, so the name
  // compares equal to 199 characters only if the worker wrote the terminator itself.
  std::memset(&padded, 'G', sizeof(padded));
  XMLWorker worker;
  worker.SetItemStructure("r", kSampleItems, sizeof(Sample));
  OpenText(worker, xml);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(worker.ParseStructureItems("s", &padded.sample, 1, false), 1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(padded.sample.name), std::string(199, 'z'));
  // With the usual layout name starts at byte 32 of a 248-byte Sample. Uncut, 250 characters would
  // run up to byte 281 and overwrite this guard.
  EXPECT_EQ(padded.guard[0], 'G');
}

TEST(XMLWorkerRead, BadItemTablesThrow) {
  std::string xml = "<s><r><a>1</a><z>1</z></r></s>";
  const XMLWorkerItem unknown[] = {{"a", 1, 0, false}, {"z", 8, 0, false}, {nullptr, 0, 0, false}};
  XMLWorker worker;
  worker.SetItemStructure("r", unknown, 8);
  OpenText(worker, xml);
  int64_t record = 0;
  EXPECT_EQ(ThrownText([&] { worker.ParseStructureItems("s", &record, 1, false); }),
            "XMLWorker::ParseStructureRecord - Error: unknown item type");
  // The browser's node stack was not left pushed by the failure.
  for (int i = 0; i < 12; ++i) {
    EXPECT_THAT(ThrownText([&] { worker.ParseStructureItems("s", &record, 1, false); }),
                HasSubstr("unknown item type"));
  }

  // A table of 1000 rows without an end row. The worker has to stop by its own limit, before it
  // reads past the vector.
  std::vector<XMLWorkerItem> endless(1000, XMLWorkerItem{"a", XMLW_INT32, 0, false});
  worker.SetItemStructure("r", endless.data(), 8);
  EXPECT_EQ(ThrownText([&] { worker.ParseStructureRecord(&record); }),
            "XMLWorker::ParseStructureRecord - Error: max items reached");

  // The table is changed without a new SetItemStructure call, and the worker sees the change. It
  // therefore refers to the caller's table and does not copy it, so a table must stay alive as
  // long as the worker uses it.
  endless[999] = XMLWorkerItem{nullptr, XMLW_END, 0, false};  // 999 items fit
  EXPECT_TRUE(worker.ParseStructureRecord(&record));

  XMLWorker fresh;
  EXPECT_THAT(ThrownText([&] { fresh.ParseStructureRecord(&record); }),
              HasSubstr("current_item_structure is null"));
}

TEST(XMLWorkerRead, OpenErrorsAreTheBrowsersTexts) {
  TempDir dir;
  XMLWorker worker;
  worker.file_name = dir.Path("none.xml");
  EXPECT_THAT(ThrownText([&] { worker.OpenForParsing(); }),
              HasSubstr("OpenXMLFile file not found or wrong structure.(" + worker.file_name + ")"));
  std::string junk = "not xml";
  EXPECT_THAT(ThrownText([&] { OpenText(worker, junk); }),
              HasSubstr("XMLBrowser::OpenFromMemory failed"));
  // use_memory and the size of 7 are still set from the junk text, so this tries a null buffer
  // with a nonzero size.
  worker.memory_buffer = nullptr;
  EXPECT_THAT(ThrownText([&] { worker.OpenForParsing(); }),
              HasSubstr("XMLBrowser::OpenFromMemory failed"));
}

// ---------------------------------------------------------------- writing

TEST(XMLWorkerWrite, FieldsAreFormattedByType) {
  Sample s{};
  s.number = -5;
  s.flags = 0xdeadbeef;
  // The value needs 33 bits, so the output shows that the upper half is printed, and without
  // leading zeros.
  s.address = 0x1ffffffffull;
  s.gain = 0.1f;
  s.rate = 1234567.0;
  std::strcpy(s.name, "a<b>&c");
  s.enabled = 1;
  // All 8 bytes are filled, yet the expected output ends after 1234567: the writer keeps the last
  // byte of a sized text field for a terminator.
  std::memcpy(s.label, "12345678", 8);  // no terminator in the field
  XMLWorker worker;
  worker.GenOpenFile();
  worker.SetItemStructure("rec", kSampleItems, sizeof(Sample));
  worker.GenAddStructuredItem(&s);
  EXPECT_EQ(PrintToMemory(worker, false),
            "<rec><number>-5</number><flags>0xdeadbeef</flags><address>0x1ffffffff</address>"
            "<gain>0.1</gain><rate>1.23457e+06</rate><name>a&lt;b&gt;&amp;c</name>"
            "<enabled>1</enabled><label>1234567</label></rec>");
}

TEST(XMLWorkerWrite, PrettyMemoryOutputUsesTabsAndLineEnds) {
  XMLWorker worker;
  worker.GenOpenFile();
  worker.GenOpenElement("usersets");
  worker.GenAddTextElement("format_version", "1");
  worker.GenOpenElement("inner");
  worker.GenAddIntElement("value", -3);
  worker.GenCloseElement();
  // An empty text still gives a separate opening and closing tag, whereas an element to which
  // nothing was added is printed in the short self-closing form, as ElementStackHoldsTwenty shows.
  worker.GenAddTextElement("empty", "");
  worker.GenCloseElement();
  const std::string expected =
      "<usersets>\n"
      "\t<format_version>1</format_version>\n"
      "\t<inner>\n"
      "\t\t<value>-3</value>\n"
      "\t</inner>\n"
      "\t<empty></empty>\n"
      "</usersets>\n";
  std::vector<char> buffer(65536, '\0');
  worker.use_memory = true;
  worker.memory_buffer = buffer.data();
  worker.memory_size = 65536;
  worker.GenCloseFile(true);
  EXPECT_EQ(worker.written_length, static_cast<int32_t>(expected.size()));
  // Reading up to the first zero byte works because the vector was filled with zeros; the worker
  // itself adds none.
  EXPECT_EQ(std::string(buffer.data()), expected);
  EXPECT_FALSE(worker.IsOpen());
}

TEST(XMLWorkerWrite, SiblingsAppearInClosingOrder) {
  // GenOpenFile is not called here, and building and printing work without it.
  XMLWorker worker;
  worker.GenOpenElement("outer");
  worker.GenOpenElement("x");
  worker.GenOpenElement("y");
  worker.GenAddTextElement("t", "1");
  worker.GenCloseElement();  // y into x
  worker.GenCloseElement();  // x into outer
  worker.GenAddTextElement("after", "2");
  worker.GenCloseElement();
  EXPECT_EQ(PrintToMemory(worker, false),
            "<outer><x><y><t>1</t></y></x><after>2</after></outer>");
}

TEST(XMLWorkerWrite, ElementStackHoldsTwenty) {
  XMLWorker worker;
  for (int i = 0; i < 20; ++i) worker.GenOpenElement("e");
  EXPECT_EQ(ThrownText([&] { worker.GenOpenElement("e"); }),
            "XMLWorker::StackElementPush - Error: Stack is full");
  // A text element also takes a stack slot while it is being added, so it fails at full depth
  // although it would be closed at once.
  EXPECT_EQ(ThrownText([&] { worker.GenAddTextElement("t", "x"); }),
            "XMLWorker::StackElementPush - Error: Stack is full");
  // Exactly twenty closes succeed and the next one fails, which shows that the two refused calls
  // above left the depth unchanged.
  for (int i = 0; i < 20; ++i) worker.GenCloseElement();
  EXPECT_EQ(ThrownText([&] { worker.GenCloseElement(); }),
            "XMLWorker::StackElementPop - Error: Stack is empty");
  // Twenty nested elements; the innermost one is empty.
  std::string expected;
  for (int i = 0; i < 19; ++i) expected += "<e>";
  expected += "<e />";
  for (int i = 0; i < 19; ++i) expected += "</e>";
  EXPECT_EQ(PrintToMemory(worker, false), expected);
}

TEST(XMLWorkerWrite, UnclosedElementsAreLeftOutAndFreed) {
  XMLWorker worker;
  worker.GenAddTextElement("done", "1");
  worker.GenOpenElement("pending");
  // This goes into pending, the innermost open element. Because pending is never closed it does
  // not join the document, and the text inside it is left out too.
  worker.GenAddTextElement("inside", "2");
  EXPECT_EQ(PrintToMemory(worker, false), "<done>1</done>");
  // The worker is destroyed with "pending" still on its stack; the leak
  // checker of the sanitizer build watches that it is freed.
}

TEST(XMLWorkerWrite, BadInputsThrow) {
  XMLWorker worker;
  int32_t record = 0;
  EXPECT_EQ(ThrownText([&] { worker.GenAddStructuredItem(&record); }),
            "XMLWorker::GenAddStructuredItem - current_item_structure is null");
  const XMLWorkerItem unknown[] = {{"a", 9, 0, false}, {nullptr, 0, 0, false}};
  worker.SetItemStructure("r", unknown, 4);
  EXPECT_EQ(ThrownText([&] { worker.GenAddStructuredItem(&record); }),
            "XMLWorker::GenAddStructuredItem - Error: unknown item type");
  // The 1000 rows share offset 0 of one int32_t, so reading the field is valid for each row and
  // the missing end row is the sole problem.
  std::vector<XMLWorkerItem> endless(1000, XMLWorkerItem{"a", XMLW_INT32, 0, false});
  XMLWorker other;
  other.SetItemStructure("r", endless.data(), 4);
  EXPECT_EQ(ThrownText([&] { other.GenAddStructuredItem(&record); }),
            "XMLWorker::GenAddStructuredItem - Error: max items reached");
  EXPECT_THAT(ThrownText([&] { other.GenOpenElement(nullptr); }), HasSubstr("empty or null"));
  EXPECT_THAT(ThrownText([&] { other.GenAddTextElement("", "x"); }), HasSubstr("empty or null"));
}

TEST(XMLWorkerWrite, MemoryTargetChecks) {
  XMLWorker worker;
  worker.GenAddTextElement("a", "1");
  worker.use_memory = true;
  EXPECT_EQ(ThrownText([&] { worker.GenCloseFile(true); }),
            "XMLWorker::GenCloseFile target buffer is not defined");
  char buffer[16];
  std::memset(buffer, '#', sizeof(buffer));
  worker.memory_buffer = buffer;
  worker.memory_size = 0;
  EXPECT_EQ(ThrownText([&] { worker.GenCloseFile(true); }),
            "XMLWorker::GenCloseFile target buffer has zero size");
  // "<a>1</a>\n" is 9 characters: 8 bytes are refused and nothing written.
  worker.memory_size = 8;
  EXPECT_THAT(ThrownText([&] { worker.GenCloseFile(true); }), HasSubstr("too small"));
  EXPECT_EQ(buffer[0], '#');
  worker.memory_size = 9;
  // The document has survived three refused closes, so an exact fit of nine bytes can still print
  // it.
  worker.GenCloseFile(true);
  EXPECT_EQ(worker.written_length, 9);
  EXPECT_EQ(std::string(buffer, 9), "<a>1</a>\n");
  EXPECT_EQ(buffer[9], '#');  // no terminator is written
}

TEST(XMLWorkerWrite, EachCloseStartsAnEmptyDocument) {
  XMLWorker worker;
  worker.GenOpenFile();
  EXPECT_TRUE(worker.IsOpen());
  worker.GenAddTextElement("first", "1");
  EXPECT_EQ(PrintToMemory(worker, false), "<first>1</first>");
  EXPECT_FALSE(worker.IsOpen());
  // The same worker is used again; if closing did not clear the document, the second output would
  // also contain the first element.
  worker.GenOpenFile();
  worker.GenAddTextElement("second", "2");
  EXPECT_EQ(PrintToMemory(worker, false), "<second>2</second>");
}

// ---------------------------------------------------------------- round trips

TEST(XMLWorkerRoundTrip, MemoryRecordsComeBackUnchanged) {
  std::vector<Sample> written;
  for (int i = 0; i < 4; ++i) written.push_back(MakeSample(i));
  XMLWorker writer;
  writer.GenOpenFile();
  writer.SetItemStructure("sample", kSampleItems, sizeof(Sample));
  writer.GenAddStructuredItems("samples", written.data(), 4);
  std::string text = PrintToMemory(writer, true);

  XMLWorker reader;
  reader.SetItemStructure("sample", kSampleItems, sizeof(Sample));
  OpenText(reader, text);
  // There is one slot more than there are records, so the count of 4 comes from the text and not
  // from the maximum.
  std::vector<Sample> read(5);
  ASSERT_EQ(reader.ParseStructureItems("samples", read.data(), 5, false), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i].number, written[i].number);
    EXPECT_EQ(read[i].flags, written[i].flags);
    EXPECT_EQ(read[i].address, written[i].address);
    // The text holds six significant digits, so a gain may differ in its last bits; this
    // comparison allows up to 4 units in the last place.
    EXPECT_FLOAT_EQ(read[i].gain, written[i].gain);
    EXPECT_DOUBLE_EQ(read[i].rate, written[i].rate);
    EXPECT_STREQ(read[i].name, written[i].name);
    EXPECT_EQ(read[i].enabled, written[i].enabled);
    EXPECT_STREQ(read[i].label, written[i].label);
  }
}

TEST(XMLWorkerRoundTrip, FileOverwriteAppendAndUseLast) {
  TempDir dir;
  Pair first[1] = {{1, 0x11}};
  Pair second[2] = {{2, 0x22}, {3, 0x33}};
  XMLWorker writer;
  writer.file_name = dir.Path("table.xml");
  writer.SetItemStructure("pair", kPairItems, sizeof(Pair));

  writer.GenOpenFile();
  writer.GenAddStructuredItems("pairs", second, 2);
  writer.GenCloseFile(true);
  // The first close wrote records 2 and 3. Had they not been replaced, the later append would make
  // record 2 appear twice, which the find and rfind comparison below would notice.
  writer.GenOpenFile();  // overwrites the document written above
  writer.GenAddStructuredItems("pairs", first, 1);
  writer.GenCloseFile(true);
  // From here the close adds to the file, which ends up with two top-level pairs sections: one
  // holding record 1, then one holding records 2 and 3.
  writer.append = true;
  writer.GenOpenFile();
  writer.GenAddStructuredItems("pairs", second, 2);
  writer.GenCloseFile(true);

  const std::string content = ReadFile(writer.file_name);
  EXPECT_EQ(content.find("<a>1</a>"), content.rfind("<a>1</a>"));
  EXPECT_EQ(content.find("<a>2</a>"), content.rfind("<a>2</a>"));
  EXPECT_LT(content.find("<a>1</a>"), content.find("<a>2</a>"));

  XMLWorker reader;
  reader.file_name = writer.file_name;
  reader.SetItemStructure("pair", kPairItems, sizeof(Pair));
  Pair read[3] = {};
  reader.OpenForParsing();
  ASSERT_EQ(reader.ParseStructureItems("pairs", read, 3, true), 2);
  EXPECT_EQ(read[0].a, 2);
  EXPECT_EQ(read[1].b, 0x33u);
  // Opening again moves the search back to the start of the file. Without use_last the first
  // section is found, with its single record.
  reader.OpenForParsing();
  ASSERT_EQ(reader.ParseStructureItems("pairs", read, 3, false), 1);
  EXPECT_EQ(read[0].a, 1);
}

TEST(XMLWorkerRoundTrip, UnwritableFileThrowsWithItsName) {
  TempDir dir;
  XMLWorker writer;
  // The parent folder does not exist, so neither overwriting nor appending can create the file.
  writer.file_name = dir.Path("no-such-dir/out.xml");
  writer.GenOpenFile();
  writer.GenAddTextElement("a", "1");
  for (bool append : {false, true}) {
    writer.append = append;
    EXPECT_EQ(ThrownText([&] { writer.GenCloseFile(false); }),
              "XMLWorker::GenCloseFile - Error: write or append to file (" + writer.file_name +
                  ") failed");
  }
  std::string caught;
  try {
    // The worker is local to the try block, so unwinding destroys it and its file_name before the
    // handler runs; the exception must own its text.
    XMLWorker local;
    local.file_name = writer.file_name;
    local.GenCloseFile(false);
  } catch (const std::runtime_error& e) {
    caught = e.what();  // the text outlives the worker that threw it
  }
  EXPECT_THAT(caught, HasSubstr("no-such-dir/out.xml) failed"));
}

// While it is in force, the process cannot write files beyond limit bytes
// (the writes fail instead of raising SIGXFSZ).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // The signal is ignored before the limit is lowered, since the default action of SIGXFSZ would
    // end the test process at the first oversized write.
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    // Only the soft limit changes. The hard limit stays where it was, so the destructor can raise
    // the soft one again without special rights.
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    // Undone in reverse order: the limit goes up first, so there is no moment with a low limit and
    // the signal active again.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  // A copy would restore the limit and the signal handler a second time, possibly while another
  // limit is in force.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

TEST(XMLWorkerRoundTrip, AFailedOverwriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string old_text = "<kept>" + std::string(1000, 'k') + "</kept>\n";
  const std::string path = dir.File("kept.xml", old_text);
  XMLWorker writer;
  writer.file_name = path;
  writer.GenOpenFile();
  // The text alone has 8192 bytes, twice the limit of 4096 set below, so the write is certain to
  // break off.
  writer.GenAddTextElement("big", std::string(8192, 'b').c_str());
  {
    FileSizeLimit limit(4096);  // the new document cannot be written whole
    EXPECT_THAT(ThrownText([&] { writer.GenCloseFile(false); }), HasSubstr("kept.xml) failed"));
  }
  // Writing straight over the old file would have left the beginning of the new document here
  // instead.
  EXPECT_EQ(ReadFile(path), old_text);
  // Nothing is left beside it.
  size_t files = 0;
  // A temporary file left behind by the failed write would raise the count to 2.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(XMLWorkerRoundTrip, WrittenFileIsWellFormedXml) {
  // The shell looks the tool up first, so a machine without it skips the test instead of failing
  // it.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xmllint is not installed";
  }
  TempDir dir;
  std::vector<Sample> records;
  for (int i = 0; i < 3; ++i) records.push_back(MakeSample(i));
  std::strcpy(records[1].name, "quote \" apostrophe ' lt < gt > amp & tab\tend");
  XMLWorker writer;
  writer.file_name = dir.Path("samples.xml");
  writer.GenOpenFile();
  writer.SetItemStructure("sample", kSampleItems, sizeof(Sample));
  // Well-formed XML allows a single root element, so format and samples are wrapped in one.
  writer.GenOpenElement("document");
  writer.GenAddIntElement("format", 2);
  writer.GenAddStructuredItems("samples", records.data(), 3);
  writer.GenCloseElement();
  writer.GenCloseFile(true);

  std::string memory_copy = dir.Path("memory.xml");
  // The worker is used again after the close: the document starts empty, but the item structure
  // set earlier still applies.
  writer.GenOpenElement("document");
  writer.GenAddStructuredItems("samples", records.data(), 3);
  writer.GenCloseElement();
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before xmllint opens it.
  std::ofstream(memory_copy, std::ios::binary) << PrintToMemory(writer, true);

  for (const std::string& path : {writer.file_name, memory_copy}) {
    std::string command = "xmllint --noout '" + path + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << path;
  }
}

}  // namespace

}  // namespace xml_worker_test
