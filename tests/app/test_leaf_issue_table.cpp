// The built-in issue texts and the cursor that reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/issue_table.h"

namespace {

std::string Title(IssueTable* table) {
  char buffer[500] = {};
  if (!table->GetTitle(buffer, sizeof(buffer))) return "<none>";
  return buffer;
}

std::string Text(IssueTable* table) {
  // The copies add no terminator when a text fills the length, so this size has to stay above the
  // longest text for the buffer to be readable as a string.
  char buffer[500] = {};
  if (!table->GetText(buffer, sizeof(buffer))) return "<none>";
  return buffer;
}

std::vector<std::string> Solutions(IssueTable* table) {
  std::vector<std::string> texts;
  // The loop has no bound of its own and stops at the first refused index. That collects
  // everything because filled slots come before empty ones, and it ends at index 10 at the latest,
  // which is outside the slots.
  for (int32_t n = 0;; ++n) {
    char buffer[500] = {};
    if (!table->GetSolution(n, buffer, sizeof(buffer))) break;
    texts.push_back(buffer);
  }
  return texts;
}

TEST(IssueTableData, HoldsSixtyDefinitionsAndSixSolutions) {
  EXPECT_EQ(kIssueDefinitionCount, 60u);
  EXPECT_EQ(kIssueSolutionCount, 6u);
}

TEST(IssueTableData, EveryRowIsWellFormed) {
  // The solution ids are collected first because the issue rows refer to them and are checked
  // against this set below.
  std::set<int32_t> solution_ids;
  for (size_t i = 0; i < kIssueSolutionCount; ++i) {
    solution_ids.insert(IssueSolutions[i].id);
    EXPECT_GT(strlen(IssueSolutions[i].text), 0u) << IssueSolutions[i].id;
  }
  std::set<int32_t> ids;
  for (size_t i = 0; i < kIssueDefinitionCount; ++i) {
    const IssueDefinition& row = IssueDefinitions[i];
    SCOPED_TRACE(row.id);
    // insert reports false in second when the id is already in the set. Ids have to be unique,
    // since a search by id yields a single row.
    EXPECT_TRUE(ids.insert(row.id).second) << "id appears twice";
    ASSERT_NE(row.title, nullptr);
    // A description may be empty but not null, so its length is not checked, unlike that of the
    // title.
    ASSERT_NE(row.description, nullptr);
    EXPECT_GT(strlen(row.title), 0u);
    bool ended = false;
    for (int32_t solution : row.solution_ids) {
      // Zero marks an empty slot. After the first one, a further id is an error: with slots of
      // 9001, 0, 9003 a reader that stops at the first empty slot would never reach 9003.
      if (solution == 0) {
        ended = true;
        continue;
      }
      EXPECT_FALSE(ended) << "solution " << solution << " after an empty slot";
      EXPECT_EQ(solution_ids.count(solution), 1u) << "unknown solution " << solution;
    }
  }
}

TEST(IssueTableData, SolutionRowsCarryTheirFlags) {
  struct Case {
    int32_t id;
    const char* text;
    int32_t flags;
  };
  const Case cases[] = {
      {9001, "Install latest KAVRI Software Package.", 0},
      {9002,
       "If camera is connected - please disconnect and connect it again. If camera is not "
       "connected - please connect it.",
       2},
      {9003,
       "Connect camera directly to nearest USB connector. The best to the computer mainboard.",
       2},
      {9004, "Restart this computer.", 4},
      {9005, "Update camera firmware by re-running kvADM with -fwupdate option.", 8},
      {9006, "Add user to plugdev group and re-login.", 0},
  };
  // A fatal check, because the loop uses one index for both the built-in rows and the expected
  // ones. It also means that the rows have to be in the same order.
  ASSERT_EQ(kIssueSolutionCount, std::size(cases));
  for (size_t i = 0; i < kIssueSolutionCount; ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(IssueSolutions[i].id, cases[i].id);
    EXPECT_STREQ(IssueSolutions[i].text, cases[i].text);
    EXPECT_EQ(IssueSolutions[i].flags, cases[i].flags);
  }
}

TEST(IssueTable, FindsTitlesAndDescriptions) {
  struct Case {
    int32_t id;
    const char* title;
    const char* description;
  };
  const Case cases[] = {
      {2002, "No KAVRI camera has been found in the system.", ""},
      {2053, "HWinfo browser cannot find the USB controller for device", ""},
      {2055, "camera was not found by its name (e.g. USB3 by KAVRI)", ""},
      {2102, "Camera is connected to USB3 controller that is connected to PCIe bus - that is not V2.0.",
       "Please connect the USB3 camera to controller - that is connected to PCIe bus V2.0"},
      {2307,
       "Camera is connected to USB hub - where other cameras are connected. Only one camera can "
       "be connected to one USB hub with full bandwidth or your application should decrease the "
       "bandwidth of each camera to keep sum of all connected cameras bandwidth - under maximum "
       "bandwidth of the hub.",
       "Please disconnect other cameras from same hub or limit each camera bandwidth by "
       "application."},
      {2309, "Camera is connected the PC with a cable with resistance outside tolerance.",
       "Please use different cable or visit KAVRI Support web for more information."},
      {2308,
       "Camera is connected to USB hub - where other USB devices are connected. Please "
       "disconnect other devices from the hub as only the camera can be connected to the hub to "
       "achieve full bandwidth or your application should decrease the bandwidth of the camera.",
       "Please disconnect other USB devices from the same hub as the camera or limit each camera "
       "bandwidth by application."},
      {2402,
       "Please use at the recommended processor models to achieve maximum performance from the "
       "kvZK USB3 cameras, at least third generation Intel Core i5 or i7 processors are "
       "expected.",
       ""},
      {2105, "The data troughput of the currently used PCI Express link is not sufficient.", ""},
      {3002,
       "The KAVRI Software Package used by this camera is out of date or no installed. Newer is "
       "available.",
       ""},
      {3012, "Kernel driver for PCIe cameras isn't loaded.",
       "Re-run KAVRI Software Package install script with -pcie option."},
      {3013, "Kernel setting usbcore.usbfs_memory_mb is too low.",
       "Execute the following command: sudo tee /sys/module/usbcore/parameters/usbfs_memory_mb "
       ">/dev/null <<<0"},
      {3014, "System is running too old Linux kernel.", "Update the kernel to at least version 3.6."},
      {3015, "Camera flash file system is corrupted.",
       "Please start update firmware on this camera to make it work."},
      {3504, "Failed to delete restore point.", ""},
      {4001, "Connection to update server is not available.",
       "Please connect this computer to internet to allow getting information and updates from "
       "KAVRI server."},
      {3016, "Camera firmware update is not possible.",
       "Please contact KAVRI Support for further information."},
  };
  IssueTable table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Clearing the selection first makes sure that the texts below come from this search and not
    // from the previous row.
    table.Reset();
    ASSERT_TRUE(table.FindById(c.id));
    EXPECT_EQ(Title(&table), c.title);
    EXPECT_EQ(Text(&table), c.description);
  }
}

TEST(IssueTable, RowsKeepTheirOrderAndAreNotSortedById) {
  // The order is by position, not by id: 2308 follows 2313, and 4001 stands between 3005 and 3006.
  // A search that relied on sorted ids, such as a binary search, could miss rows.
  const std::vector<int32_t> expected_order = {
      2002, 2003, 2004, 2005, 2050, 2051, 2052, 2053, 2054, 2055, 2056, 2101,
      2102, 2103, 2201, 2202, 2203, 2204, 2301, 2302, 2304, 2305, 2306, 2307,
      2309, 2310, 2311, 2312, 2313, 2308, 2401, 2402, 2501, 2601, 2701, 3002,
      3003, 3004, 3010, 3011, 3005, 4001, 3006, 3007, 3008, 2104, 2105, 2106,
      2107, 2108, 3012, 3013, 3014, 3015, 3500, 3501, 3502, 3503, 3504, 3016};
  std::vector<int32_t> order;
  for (size_t i = 0; i < kIssueDefinitionCount; ++i) order.push_back(IssueDefinitions[i].id);
  EXPECT_EQ(order, expected_order);

  // 2308 is found at the row after 2313.
  IssueTable table;
  ASSERT_TRUE(table.FindById(2308));
  // The index counts from zero: 2307 is at 23, the ids 2309 to 2313 take 24 to 28, and 2308 comes
  // next at 29.
  EXPECT_EQ(Title(&table), IssueDefinitions[29].title);
}

TEST(IssueTable, SolutionsComeInTheirRowOrder) {
  struct Case {
    int32_t id;
    std::vector<std::string> solutions;
  };
  const std::string install = "Install latest KAVRI Software Package.";
  const std::string update = "Update camera firmware by re-running kvADM with -fwupdate option.";
  const std::string direct =
      "Connect camera directly to nearest USB connector. The best to the computer mainboard.";
  // Solutions keep the order in which the row lists them, which is not the order of their ids:
  // 2002 gives 9001, 9006, 9002, 9005 and 9004. Rows 3007 and 2308 have none and yield an empty
  // list.
  const Case cases[] = {
      {2002,
       {install, "Add user to plugdev group and re-login.",
        "If camera is connected - please disconnect and connect it again. If camera is not "
        "connected - please connect it.",
        update, "Restart this computer."}},
      {2305, {direct}},
      {2306, {direct}},
      {3002, {install}},
      {3003, {update}},
      {3004, {install}},
      {3010, {install}},
      {3011, {install}},
      {3005, {update}},
      {3006, {install}},
      {3007, {}},
      {2308, {}},
  };
  IssueTable table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    table.Reset();
    ASSERT_TRUE(table.FindById(c.id));
    EXPECT_EQ(Solutions(&table), c.solutions);
  }
}

TEST(IssueTable, UnknownIdSelectsNothing) {
  IssueTable table;
  // A valid row is selected first, so the refused reads below show that the failed search dropped
  // it and did not leave the old row in place.
  ASSERT_TRUE(table.FindById(3016));
  EXPECT_FALSE(table.FindById(9999));
  char buffer[16] = "untouched";
  EXPECT_FALSE(table.GetTitle(buffer, sizeof(buffer)));
  EXPECT_FALSE(table.GetText(buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_FALSE(table.FindById(0));
  EXPECT_FALSE(table.FindById(9001));  // a solution id is not an issue id

  // A new table starts without a selection, and Reset returns a used one to that same condition.
  IssueTable fresh;
  EXPECT_FALSE(fresh.GetTitle(buffer, sizeof(buffer)));
  ASSERT_TRUE(fresh.FindById(2002));
  fresh.Reset();
  EXPECT_FALSE(fresh.GetTitle(buffer, sizeof(buffer)));
}

TEST(IssueTable, SolutionIndexOutsideTheTenSlotsAnswersFalse) {
  IssueTable table;
  for (size_t i = 0; i < kIssueDefinitionCount; ++i) {
    SCOPED_TRACE(IssueDefinitions[i].id);
    ASSERT_TRUE(table.FindById(IssueDefinitions[i].id));
    char buffer[500] = "untouched";
    // Valid indexes are 0 to 9, so 10 and -1 are the nearest ones outside. Trying them on all rows
    // keeps the result from depending on what happens to lie beside the slots of one row.
    EXPECT_FALSE(table.GetSolution(10, buffer, sizeof(buffer)));
    EXPECT_FALSE(table.GetSolution(-1, buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "untouched");
  }
  ASSERT_TRUE(table.FindById(2002));
  char buffer[500];
  // Row 2002 has five solutions, so index 4 is the last filled slot. Index 5 is within the ten
  // slots but empty, and it gets the same false as an index outside them.
  EXPECT_TRUE(table.GetSolution(4, buffer, sizeof(buffer)));
  EXPECT_FALSE(table.GetSolution(5, buffer, sizeof(buffer)));
}

// Copies behave like strncpy: a text that fills the length gets no
// terminator, a shorter one is padded with zero bytes.
TEST(IssueTable, CopiesAreBoundedLikeStrncpy) {
  IssueTable table;
  ASSERT_TRUE(table.FindById(3014));
  char buffer[16];

  memset(buffer, '#', sizeof(buffer));
  EXPECT_TRUE(table.GetTitle(buffer, 6));
  // "System" fills all six bytes, so no terminator is written and the seventh byte keeps its '#'.
  // The string is built with an explicit length because the buffer cannot be read up to a zero.
  EXPECT_EQ(std::string(buffer, 7), "System#");

  memset(buffer, '#', sizeof(buffer));
  EXPECT_TRUE(table.GetText(buffer, 3));
  EXPECT_EQ(std::string(buffer, 4), "Upd#");

  ASSERT_TRUE(table.FindById(3016));
  memset(buffer, '#', sizeof(buffer));
  // Length 0 still answers true, since the result tells whether a row is selected and not whether
  // any bytes were copied.
  EXPECT_TRUE(table.GetText(buffer, 0));
  EXPECT_EQ(buffer[0], '#');

  ASSERT_TRUE(table.FindById(3504));  // no description
  memset(buffer, '#', sizeof(buffer));
  EXPECT_TRUE(table.GetText(buffer, 8));
  // An empty text is padded over the full length: eight zero bytes, then the untouched '#' at
  // index 8. The explicit count is needed because the zeros would otherwise end the string at
  // once.
  EXPECT_EQ(std::string(buffer, 9), std::string(8, '\0') + "#");

  ASSERT_TRUE(table.FindById(3003));
  memset(buffer, '#', sizeof(buffer));
  EXPECT_TRUE(table.GetSolution(0, buffer, 6));
  EXPECT_EQ(std::string(buffer, 7), "Update#");
}

}  // namespace
