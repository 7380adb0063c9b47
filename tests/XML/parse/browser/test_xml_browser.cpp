/*
 * Checks XMLBrowser through its public calls: loading from a file or from memory, moving a cursor
 * over the nodes, searching siblings by name, pushing and popping positions, and reading text,
 * attributes and numbers. A test builds its own browser, loads a small document, moves the cursor
 * and then compares what the reads give. Loading leaves the cursor empty, so the Open helper also
 * calls GoRoot, and tests that load directly must do so before they move. Document, cursor and
 * node stack belong together, and a new load resets all three. Error texts are mostly compared
 * whole, so their wording, source path and closing number are part of the expected behaviour.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "XML/parse/browser/XMLBrowser.h"
#include "tests/support/thrown_text.h"
#include "tests/support/temp_dir.h"

namespace xml_browser_test {

namespace {

using kvtest::ThrownText;

// The two literals join into one path that ends each framed error text. The texts are compared
// character by character, so the doubled slashes and the parent steps have to stay as they are.
const std::string kSource =
    "../../Libs/firmware/update/fw_update_lib//../../update/fw_update_lib//"
    "../../../XML/parse/browser/xml_browser";

// Builds the full text expected from a framed error. With the message "Parameter node is not
// pushed", an empty detail and 318, the result is "XML_Browser_ERR: Parameter node is not pushed()
// ", then kSource, then " (318)". An empty detail still leaves its pair of brackets.
std::string Framed(const std::string& message, const std::string& detail, int line) {
  return "XML_Browser_ERR: " + message + "(" + detail + ") " + kSource + " (" +
         std::to_string(line) + ")";
}

// Loads the text and puts the cursor on the document node, so that the first GoChild reaches the
// root element. If the load throws, the exception passes through and GoRoot is not reached.
void Open(XMLBrowser& browser, const std::string& xml) {
  browser.OpenFromMemory(xml.data(), xml.size());
  browser.GoRoot();
}

// A private folder for the files of one test, removed afterwards.
class TempDir : public kvtest::TempDir {
 public:
  TempDir() : kvtest::TempDir("xml_browser") {}
};

// ---------------------------------------------------------------- opening

TEST(XMLBrowserOpen, NewBrowserHasNoDocumentAndUndefinedFileName) {
  XMLBrowser browser;
  EXPECT_FALSE(browser.IsOpened());
  EXPECT_STREQ(browser.GetFileName(), "-undef-");
  EXPECT_EQ(browser.GetCurrentNodeName(), nullptr);
  EXPECT_EQ(browser.GetNodeData(), nullptr);
  EXPECT_FALSE(browser.GoChild());
  // GoRoot reports success even with nothing loaded, so its result does not tell whether there is
  // a document; the GoChild after it still fails.
  EXPECT_TRUE(browser.GoRoot());
  EXPECT_FALSE(browser.GoChild());
}

TEST(XMLBrowserOpen, FileIsLoadedAndItsPathKept) {
  TempDir dir;
  std::string path = dir.File("cfg.xml", "<?xml version=\"1.0\"?>\n<cfg><v>7</v></cfg>\n");
  XMLBrowser browser;
  browser.OpenXMLFile(path.c_str());
  EXPECT_TRUE(browser.IsOpened());
  EXPECT_EQ(browser.GetFileName(), path);
  browser.GoRoot();
  ASSERT_TRUE(browser.GoChild());
  EXPECT_STREQ(browser.GetCurrentNodeName(), "cfg");
  EXPECT_EQ(browser.GetNodeDataInt("v"), 7);
}

TEST(XMLBrowserOpen, LongPathIsKeptAsFirst199CharactersButLoadedInFull) {
  TempDir dir;
  // Sizes the name so that the whole path comes to about 230 characters: if the folder part takes
  // 30, the name gets 200. A folder part longer than 230 would wrap the unsigned subtraction, and
  // the string could not be built.
  std::string name(230 - dir.Path("").size(), 'n');
  std::string path = dir.File(name, "<r><v>1</v></r>");
  ASSERT_GT(path.size(), 199u);
  XMLBrowser browser;
  browser.OpenXMLFile(path.c_str());
  EXPECT_EQ(std::string(browser.GetFileName()), path.substr(0, 199));
  browser.GoRoot();
  browser.GoChild();
  // The value can be read just because the file was opened by its full path; the 199 characters
  // that were kept name no such file.
  EXPECT_EQ(browser.GetNodeDataInt("v"), 1);
}

TEST(XMLBrowserOpen, MissingFileThrowsFramedTextWithPathAndLine22) {
  TempDir dir;
  std::string path = dir.Path("absent.xml");
  XMLBrowser browser;
  EXPECT_EQ(ThrownText([&] { browser.OpenXMLFile(path.c_str()); }),
            Framed("OpenXMLFile file not found or wrong structure.", path, 22));
  EXPECT_FALSE(browser.IsOpened());
  // The path is kept even though the load failed, so a caller can still ask which file was tried.
  EXPECT_EQ(browser.GetFileName(), path);
}

TEST(XMLBrowserOpen, BrokenFileThrowsTheSameText) {
  TempDir dir;
  // An unclosed root, an empty file and text without any element fail alike, and with the same
  // text as a missing file, so the message cannot tell these cases apart.
  for (const char* content : {"<r><a>1</a>", "", "plain text"}) {
    std::string path = dir.File("bad.xml", content);
    XMLBrowser browser;
    EXPECT_EQ(ThrownText([&] { browser.OpenXMLFile(path.c_str()); }),
              Framed("OpenXMLFile file not found or wrong structure.", path, 22))
        << content;
  }
}

TEST(XMLBrowserOpen, BadMemoryThrowsFramedTextWithLine34) {
  const std::string expected = Framed("XMLBrowser::OpenFromMemory failed", "", 34);
  XMLBrowser browser;
  // The closing tag does not match the open one. The calls below add a zero length and a null
  // pointer with a nonzero length, and all three must end in the same exception. The detail is
  // empty because a memory load has no path to report.
  const char broken[] = "<r><a>1</b></r>";
  EXPECT_EQ(ThrownText([&] { browser.OpenFromMemory(broken, strlen(broken)); }), expected);
  EXPECT_EQ(ThrownText([&] { browser.OpenFromMemory(broken, 0); }), expected);
  EXPECT_EQ(ThrownText([&] { browser.OpenFromMemory(nullptr, 10); }), expected);
  EXPECT_FALSE(browser.IsOpened());
  EXPECT_STREQ(browser.GetFileName(), "-undef-");
}

TEST(XMLBrowserOpen, FailedOpenKeepsFlagAndLeavesEmptyDocument) {
  XMLBrowser browser;
  Open(browser, "<r><a>1</a></r>");
  ASSERT_TRUE(browser.IsOpened());
  // The broken text has a complete <r><a>2</a> before the fault: none of it
  // may remain.
  const char broken[] = "<r><a>2</a><b>";
  EXPECT_THROW(browser.OpenFromMemory(broken, strlen(broken)), std::runtime_error);
  // The flag still stands from the first, successful load, so it says that some load has
  // succeeded, not that the last one did.
  EXPECT_TRUE(browser.IsOpened());
  browser.GoRoot();
  // The document node has no child: neither the first document nor the readable start of the
  // broken one is left.
  EXPECT_FALSE(browser.GoChild());
}

TEST(XMLBrowserOpen, MemoryBufferIsCopiedAndTrailingZerosAccepted) {
  char buffer[64] = {};
  std::strcpy(buffer, "<r><a>first</a></r>");
  XMLBrowser browser;
  // Passes all 64 bytes, although the text takes 19; the 45 zeros after it must not count as a
  // fault in the document.
  browser.OpenFromMemory(buffer, sizeof(buffer));
  // Overwrites the caller's buffer after the load. Reading "first" below then proves that the
  // browser does not point into that memory.
  std::memset(buffer, 'x', sizeof(buffer));
  browser.GoRoot();
  browser.GoChild();
  char out[16];
  ASSERT_TRUE(browser.GetNodeDataByXPath("a", "a", out, sizeof(out)));
  EXPECT_STREQ(out, "first");
}

TEST(XMLBrowserOpen, NewOpenEmptiesCursorAndStack) {
  XMLBrowser browser;
  Open(browser, "<r><a>1</a></r>");
  browser.GoChild();
  browser.PushNode();
  Open(browser, "<s><b>2</b></s>");
  // GoRoot was called by Open; without it the cursor would be empty.
  EXPECT_STREQ(browser.GetCurrentNodeName(), "");
  // The node pushed above belonged to the previous document, so the new load has to drop it; a pop
  // that still returned it would put the cursor outside the current tree.
  EXPECT_THAT(ThrownText([&] { browser.PopNode(); }),
              ::testing::HasSubstr("Parameter node is not pushed"));

  const std::string again = "<t><c>3</c></t>";
  // Loads without the Open helper to show the bare state after a load: no current node, and no way
  // down until GoRoot is called.
  browser.OpenFromMemory(again.data(), again.size());
  EXPECT_EQ(browser.GetCurrentNodeName(), nullptr);
  EXPECT_FALSE(browser.GoChild());
}

TEST(XMLBrowserOpen, ThrownTextOutlivesTheBrowser) {
  std::string caught;
  try {
    XMLBrowser browser;
    // The process id makes it very unlikely that such a folder exists, so the load has to fail.
    std::string path = "/nonexistent-dir-" + std::to_string(getpid()) + "/x.xml";
    browser.OpenXMLFile(path.c_str());
  } catch (const std::runtime_error& e) {
    // Leaving the try block has already destroyed the browser, so the text must be held by the
    // exception and not by the browser. It is copied here because the exception ends with this
    // handler.
    caught = e.what();
  }
  EXPECT_THAT(caught, ::testing::StartsWith("XML_Browser_ERR: OpenXMLFile file not found"));
  EXPECT_THAT(caught, ::testing::EndsWith("xml_browser (22)"));
}

// ---------------------------------------------------------------- cursor

const char kTree[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE root>\n"
    "<root>\n"
    "  <!-- comment -->\n"
    "  <?pi data?>\n"
    "  <first>1</first>\n"
    "  <second attr=\"x\" other=\"y\"><inner>deep</inner></second>\n"
    "  <empty/>\n"
    "  <last>3</last>\n"
    "</root>\n";

// The document type, the comment, the processing instruction and the white space between elements
// must not become stops for the cursor; otherwise the first step below root would not land on
// "first".
TEST(XMLBrowserCursor, OnlyElementsAndTextAreWalked) {
  XMLBrowser browser;
  Open(browser, kTree);
  EXPECT_STREQ(browser.GetCurrentNodeName(), "");  // the document node
  ASSERT_TRUE(browser.GoChild());
  EXPECT_STREQ(browser.GetCurrentNodeName(), "root");
  ASSERT_TRUE(browser.GoChild());
  EXPECT_STREQ(browser.GetCurrentNodeName(), "first");
  ASSERT_TRUE(browser.GoNext());
  EXPECT_STREQ(browser.GetCurrentNodeName(), "second");
  ASSERT_TRUE(browser.GoNext());
  EXPECT_STREQ(browser.GetCurrentNodeName(), "empty");
  ASSERT_TRUE(browser.GoNext());
  EXPECT_STREQ(browser.GetCurrentNodeName(), "last");
  EXPECT_FALSE(browser.GoNext());
  EXPECT_STREQ(browser.GetCurrentNodeName(), "last");
}

TEST(XMLBrowserCursor, FailedMovesLeaveCursorInPlace) {
  XMLBrowser browser;
  Open(browser, kTree);
  EXPECT_FALSE(browser.GoParent());  // the document node has no parent
  EXPECT_STREQ(browser.GetCurrentNodeName(), "");
  // Two steps down go from the document node to root and then to "first"; the two steps sideways
  // after that pass "second" and stop on "empty".
  ASSERT_TRUE(browser.GoChildN(2));
  ASSERT_TRUE(browser.GoNextN(2));
  EXPECT_STREQ(browser.GetCurrentNodeName(), "empty");
  EXPECT_FALSE(browser.GoChild());
  EXPECT_STREQ(browser.GetCurrentNodeName(), "empty");
  // "first" holds a text node: the cursor may stand on it.
  browser.GoRoot();
  ASSERT_TRUE(browser.GoChildN(3));
  EXPECT_STREQ(browser.GetCurrentNodeName(), "");
  // On a text node the two name calls differ: GetCurrentNodeName gives an empty string, while
  // GetNodeName gives null.
  EXPECT_EQ(browser.GetNodeName(), nullptr);
}

TEST(XMLBrowserCursor, CountedMovesStopAtFirstFailure) {
  XMLBrowser browser;
  Open(browser, kTree);
  // Three steps succeed and the fourth fails, since the text has no child. The steps already made
  // are not undone, so a caller that needs the old position back must push it first.
  EXPECT_FALSE(browser.GoChildN(10));  // document, root, first, text
  EXPECT_STREQ(browser.GetCurrentNodeName(), "");
  ASSERT_TRUE(browser.GoParent());
  EXPECT_STREQ(browser.GetCurrentNodeName(), "first");
  EXPECT_FALSE(browser.GoNextN(5));
  EXPECT_STREQ(browser.GetCurrentNodeName(), "last");
  // From "last" the cursor climbs to root and then to the document node, where the third step
  // fails. The empty name checked below is therefore that of the document node, not of a text node
  // as above.
  EXPECT_FALSE(browser.GoParentN(3));
  EXPECT_STREQ(browser.GetCurrentNodeName(), "");
  // A count of zero succeeds without a move.
  EXPECT_TRUE(browser.GoChildN(0));
  EXPECT_TRUE(browser.GoParentN(0));
}

// ---------------------------------------------------------------- by name

TEST(XMLBrowserGoNodeByName, FindsSiblingWithChildrenTestingCursorFirst) {
  XMLBrowser browser;
  Open(browser, "<r><a>1</a><b>2</b></r>");
  browser.GoChildN(2);
  // The cursor already stands on "a", so the search matches without moving. A test that began with
  // the next sibling would miss it.
  EXPECT_TRUE(browser.GoNodeByName("a", false));
  EXPECT_STREQ(browser.GetCurrentNodeName(), "a");
  EXPECT_TRUE(browser.GoNodeByName("b", false));
  EXPECT_STREQ(browser.GetCurrentNodeName(), "b");
  EXPECT_STREQ(browser.GetNodeData(), "2");
}

TEST(XMLBrowserGoNodeByName, EmptyElementDoesNotMatch) {
  XMLBrowser browser;
  Open(browser, "<r><a>1</a><b/><c>3</c></r>");
  browser.GoChildN(2);
  EXPECT_FALSE(browser.GoNodeByName("b", false));
  // A failed search moves the cursor, unlike a failed single step. To go on from the old place,
  // push the node before searching.
  EXPECT_STREQ(browser.GetCurrentNodeName(), "c");  // the last node tested
}

TEST(XMLBrowserGoNodeByName, MissingNodeThrowsWhenAsked) {
  XMLBrowser browser;
  Open(browser, "<r><a>1</a><b>2</b></r>");
  browser.GoChildN(2);
  EXPECT_EQ(ThrownText([&] { browser.GoNodeByName("zz", true); }),
            "XMLBrowser::GoNodeByName error: node not found: zz");
  // The exception leaves the cursor on the last sibling too, so catching it does not bring back
  // the starting position.
  EXPECT_STREQ(browser.GetCurrentNodeName(), "b");
}

TEST(XMLBrowserGoNodeByName, TestsAtMost99999Nodes) {
  // 99,998 non-matching siblings followed by the wanted one: it is the
  // 99,999th node tested and is found. One more sibling in front pushes it
  // out of reach and the walk gives up with the retries text.
  auto document = [](int before) {
    std::string xml = "<r>";
    // Each sibling "<n>0</n>" takes 8 characters, and the 32 extra cover the 15 of the outer tags
    // and the wanted element.
    xml.reserve(before * 8 + 32);
    for (int i = 0; i < before; ++i) xml += "<n>0</n>";
    xml += "<w>1</w></r>";
    return xml;
  };
  XMLBrowser browser;
  Open(browser, document(99998));
  browser.GoChildN(2);
  EXPECT_TRUE(browser.GoNodeByName("w", true));

  Open(browser, document(99999));
  browser.GoChildN(2);
  // The second argument is false, yet this throws: the flag governs a name that is not found, not
  // a search that runs into its limit.
  EXPECT_EQ(ThrownText([&] { browser.GoNodeByName("w", false); }),
            "XMLBrowser::GoNodeByName - error: maximum retries reached.");
}

// ---------------------------------------------------------------- stack

TEST(XMLBrowserStack, TenPushesFitAndEleventhThrows) {
  XMLBrowser browser;
  Open(browser, kTree);
  // The same node is pushed ten times, and each push takes a place of its own. The refused
  // eleventh push must leave the stored ones alone, which the ten pops below confirm.
  for (int i = 0; i < 10; ++i) EXPECT_NO_THROW(browser.PushNode()) << i;
  EXPECT_EQ(ThrownText([&] { browser.PushNode(); }),
            Framed("Max number of parameters pushed", "", 309));
  for (int i = 0; i < 10; ++i) EXPECT_NO_THROW(browser.PopNode()) << i;
  EXPECT_EQ(ThrownText([&] { browser.PopNode(); }),
            Framed("Parameter node is not pushed", "", 318));
}

TEST(XMLBrowserStack, PopReturnsToPushedNodesInReverseOrder) {
  XMLBrowser browser;
  Open(browser, kTree);
  browser.GoChild();
  browser.PushNode();  // root
  browser.GoChild();
  browser.GoNext();
  browser.PushNode();  // second
  browser.GoChildN(2);
  // The cursor went through "inner" to its text "deep". A text node has no child to take data
  // from, so the result is null and not an empty string.
  EXPECT_STREQ(browser.GetNodeData(), nullptr);
  browser.PopNode();
  EXPECT_STREQ(browser.GetCurrentNodeName(), "second");
  browser.PopNode();
  EXPECT_STREQ(browser.GetCurrentNodeName(), "root");
}

// ---------------------------------------------------------------- reads

TEST(XMLBrowserRead, NamesDataAndAttributesAtTheCursor) {
  XMLBrowser browser;
  Open(browser, kTree);
  browser.GoChildN(2);
  EXPECT_STREQ(browser.GetNodeName(), "first");
  EXPECT_STREQ(browser.GetNodeData(), "1");
  browser.GoNext();
  EXPECT_STREQ(browser.GetNodeName(), "second");
  // GetNodeData looks at the first child: its text if it is a text node, an empty string if it is
  // an element, and null if there is no child, as for "empty" below.
  EXPECT_STREQ(browser.GetNodeData(), "");  // first child is an element
  EXPECT_STREQ(browser.GetAttribute("attr", "ignored"), "x");
  EXPECT_STREQ(browser.GetAttribute("other"), "y");
  EXPECT_EQ(browser.GetAttribute("none"), nullptr);
  EXPECT_EQ(browser.GetAttribute(nullptr), nullptr);
  browser.GoNext();
  // GetNodeName gives null for an element without children, although GetCurrentNodeName still
  // names it.
  EXPECT_EQ(browser.GetNodeName(), nullptr);
  EXPECT_STREQ(browser.GetCurrentNodeName(), "empty");
  EXPECT_EQ(browser.GetNodeData(), nullptr);
}

TEST(XMLBrowserRead, EscapesAndCdataAreDecoded) {
  XMLBrowser browser;
  // The reference &#65; is the letter A, so the first text reads "x < y &A". Inside the CDATA
  // section "<raw>" is plain text and does not open an element.
  Open(browser, "<r><a>x &lt; y &amp;&#65;</a><b><![CDATA[<raw>]]></b></r>");
  browser.GoChild();
  char out[32];
  ASSERT_TRUE(browser.GetNodeDataByXPath("a", "a", out, sizeof(out)));
  EXPECT_STREQ(out, "x < y &A");
  EXPECT_STREQ(browser.GetNodeDataPtrByXPath("b", "b"), "<raw>");
}

TEST(XMLBrowserXPath, CopiesFirstMatchTruncatedToBuffer) {
  const std::string text(100, 'q');
  XMLBrowser browser;
  Open(browser, "<r><v>" + text + "</v><v>second</v></r>");
  browser.GoChild();
  char out[60];
  std::memset(out, '#', sizeof(out));
  // Passes 50 although the buffer holds 60, so the last bytes can show an overrun. 49 characters
  // and the closing zero fill the given size, and out[50] is the first byte that must keep its
  // mark.
  ASSERT_TRUE(browser.GetNodeDataByXPath("v", "v", out, 50));
  EXPECT_EQ(std::string(out), std::string(49, 'q'));
  EXPECT_EQ(out[50], '#');  // nothing past the given size
}

TEST(XMLBrowserXPath, NoMatchLeavesBufferUnchanged) {
  XMLBrowser browser;
  Open(browser, "<r><v>1</v><w/></r>");
  browser.GoChild();
  char out[8] = "keep";
  // The first argument is the node name wanted and the second the expression. Since a miss leaves
  // the buffer alone, a caller can put a default there beforehand.
  EXPECT_FALSE(browser.GetNodeDataByXPath("x", "x", out, sizeof(out)));
  EXPECT_STREQ(out, "keep");
  // A selected node of another name does not count.
  EXPECT_FALSE(browser.GetNodeDataByXPath("w", "v", out, sizeof(out)));
  EXPECT_STREQ(out, "keep");
  // An expression that does not compile selects nothing.
  EXPECT_FALSE(browser.GetNodeDataByXPath("v", "v[", out, sizeof(out)));
  // The expression is valid but yields a number instead of nodes, so there is nothing to point at.
  EXPECT_EQ(browser.GetNodeDataPtrByXPath("v", "1 + 1"), nullptr);
  EXPECT_EQ(browser.CountNodes("]"), 0);
  // An empty element is found and gives the empty text.
  EXPECT_TRUE(browser.GetNodeDataByXPath("w", "w", out, sizeof(out)));
  EXPECT_STREQ(out, "");
}

TEST(XMLBrowserXPath, EvaluatedFromTheCursor) {
  XMLBrowser browser;
  Open(browser, "<r><v>top</v><s><v>inner</v><v>2</v><u>x</u></s></r>");
  browser.GoChild();
  EXPECT_STREQ(browser.GetNodeDataPtrByXPath("v", "v"), "top");
  EXPECT_EQ(browser.CountNodes("v"), 1);
  EXPECT_STREQ(browser.GetNodeDataPtrByXPath("v", "s/v"), "inner");
  // The expression searches from the top of the document, so it finds the last v wherever the
  // cursor stands. The relative "v" above sees just the children of the cursor's node, which is
  // why it counts 1 and not 3.
  EXPECT_STREQ(browser.GetNodeDataPtrByXPath("v", "(//v)[last()]"), "2");
  browser.GoChildN(1);
  browser.GoNext();  // on s
  EXPECT_STREQ(browser.GetNodeDataPtrByXPath("v", "v"), "inner");
  EXPECT_EQ(browser.CountNodes("v"), 2);
  EXPECT_EQ(browser.CountNodes("u"), 1);
  EXPECT_EQ(browser.CountNodes("*"), 0);  // names must equal the xpath text
}

TEST(XMLBrowserXPath, PointerStaysValidUntilNextOpen) {
  XMLBrowser browser;
  Open(browser, "<r><v>kept</v></r>");
  browser.GoChild();
  // The pointer is not a copy owned by the caller. Cursor moves and the stack leave it usable, but
  // the text has to be copied before another document is loaded.
  const char* text = browser.GetNodeDataPtrByXPath("v", "v");
  ASSERT_NE(text, nullptr);
  browser.GoRoot();
  browser.PushNode();
  browser.PopNode();
  EXPECT_STREQ(text, "kept");
}

// ---------------------------------------------------------------- numbers

struct NumberCase {
  // Text placed inside the n element; the two fields after it hold what the integer and the
  // floating-point read must give for that same text.
  const char* xml_text;
  int32_t as_int;
  double as_double;
};

TEST(XMLBrowserNumbers, ConvertsNumberTexts) {
  // The integer read drops the fraction, so "1.5" gives 1 and "-0.25" gives 0. A comma ends the
  // number for both reads, so "1,5" gives 1 even as a double. Values beyond 32 bits stop at the
  // nearest limit instead of wrapping, while the double keeps 99999999999. An empty text and a
  // lone minus pass the character test and convert to zero.
  const NumberCase cases[] = {
      {"-12", -12, -12.0},
      {"42", 42, 42.0},
      {"1.5", 1, 1.5},
      {"-0.25", 0, -0.25},
      {"1,5", 1, 1.0},
      {".5", 0, 0.5},
      {"", 0, 0.0},
      {"-", 0, 0.0},
      {"007", 7, 7.0},
      {"2147483647", 2147483647, 2147483647.0},
      {"99999999999", std::numeric_limits<int32_t>::max(), 99999999999.0},
      {"-99999999999", std::numeric_limits<int32_t>::min(), -99999999999.0},
  };
  XMLBrowser browser;
  for (const NumberCase& c : cases) {
    Open(browser, std::string("<r><n>") + c.xml_text + "</n></r>");
    browser.GoChild();
    EXPECT_EQ(browser.GetNodeDataInt("n"), c.as_int) << c.xml_text;
    EXPECT_DOUBLE_EQ(browser.GetNodeDataDouble("n"), c.as_double) << c.xml_text;
  }
}

TEST(XMLBrowserNumbers, MissingElementGivesZero) {
  XMLBrowser browser;
  Open(browser, "<r><n>5</n></r>");
  browser.GoChild();
  // A missing element gives zero without an exception, the same as a stored 0; a caller that must
  // tell them apart can use CountNodes first.
  EXPECT_EQ(browser.GetNodeDataInt("m"), 0);
  EXPECT_EQ(browser.GetNodeDataDouble("m"), 0.0);
  browser.GoRoot();  // n is not a child of the document node
  EXPECT_EQ(browser.GetNodeDataInt("n"), 0);
}

TEST(XMLBrowserNumbers, NonNumberTextsThrowFramedTexts) {
  XMLBrowser browser;
  // Each text holds at least one character outside digits, minus, comma and point: a letter, a
  // plus or a space. Hexadecimal, exponents and surrounding spaces are thus refused before any
  // conversion.
  for (const char* text : {"0x10", "1e-3", " 5", "+5", "abc", "5 "}) {
    Open(browser, std::string("<r><n>") + text + "</n></r>");
    browser.GoChild();
    EXPECT_EQ(ThrownText([&] { browser.GetNodeDataInt("n"); }),
              Framed("XMLBrowser::GetNodeDataInt ERROR: Node data is not a number", "", 73))
        << text;
    EXPECT_EQ(ThrownText([&] { browser.GetNodeDataDouble("n"); }),
              Framed("XMLBrowser::GetNodeDataDouble ERROR: Node data is not a number", "", 113))
        << text;
  }
}

TEST(XMLBrowserNumbers, OnlyFirst99CharactersAreRead) {
  // A number followed by a letter past the 99th character passes the test.
  std::string text = std::string(98, '0') + "7x";
  XMLBrowser browser;
  Open(browser, "<r><n>" + text + "</n></r>");
  browser.GoChild();
  EXPECT_EQ(browser.GetNodeDataInt("n"), 7);
}

TEST(XMLBrowserNumbers, IsNumberAcceptsDigitsSignsCommasAndPoints) {
  EXPECT_TRUE(XMLBrowser::IsNumber(""));
  EXPECT_TRUE(XMLBrowser::IsNumber("0123456789"));
  EXPECT_TRUE(XMLBrowser::IsNumber("-1,234.5"));
  // The test looks at single characters and not at their order, so a text that is no number at all
  // can pass. An empty text passes because it has no character to refuse.
  EXPECT_TRUE(XMLBrowser::IsNumber("--..,,"));
  for (const char* text : {"1e3", "+1", " 1", "1\n", "x", "0x1"}) {
    EXPECT_FALSE(XMLBrowser::IsNumber(text)) << text;
  }
}

}  // namespace

}  // namespace xml_browser_test
