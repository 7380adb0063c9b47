/*
 * Checks how CSV text is split into rows and columns, and how the iterator over those rows starts,
 * compares and ends. Table cases go through ReadAll, which walks a stream from a CsvIterator to a
 * default-constructed one and gathers the columns for comparison. The remaining tests drive the
 * iterator or CsvRow directly, where the state of the shared stream matters: each read takes the
 * next line from it.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "data_updaters/CsvIterator.h"

namespace csv_iterator_test {

namespace {

using Rows = std::vector<std::vector<std::string>>;

Rows ReadAll(const std::string& text) {
  std::istringstream in(text);
  Rows rows;
  // Constructing the iterator already reads the first line, so empty text makes it equal to end
  // and the body never runs, while "\n\n" gives two rows of one empty column.
  for (CsvIterator it(in), end; it != end; ++it) {
    std::vector<std::string> columns;
    for (size_t i = 0; i < it->Size(); ++i) columns.push_back((*it)[i]);
    rows.push_back(columns);
  }
  return rows;
}

struct CsvCase {
  // Becomes the test name suffix, so it must be unique in the table and hold only letters, digits
  // and underscores.
  const char* what;
  std::string text;
  Rows rows;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of CsvCase.
void PrintTo(const CsvCase& c, std::ostream* os) { *os << c.what; }

class CsvLines : public testing::TestWithParam<CsvCase> {};

TEST_P(CsvLines, SplitsLinesIntoColumns) {
  EXPECT_EQ(ReadAll(GetParam().text), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CsvLines,
    testing::Values(
        CsvCase{"empty_input", "", {}},
        CsvCase{"word_and_line_feed", "word\n", {{"word"}}},
        CsvCase{"word_without_line_end", "word", {{"word"}}},
        CsvCase{"trailing_comma", "a,b,\n", {{"a", "b", ""}}},
        CsvCase{"two_bare_line_feeds", "\n\n", {{""}, {""}}},
        CsvCase{"carriage_return_stays", "a,b,c,d\r\n", {{"a", "b", "c", "d\r"}}},
        CsvCase{"quotes_are_ordinary", "\"x,y\",z\n", {{"\"x", "y\"", "z"}}},
        CsvCase{"two_texts", "a,b", {{"a", "b"}}},
        CsvCase{"empty_middle_column", "a,,b\n", {{"a", "", "b"}}},
        CsvCase{"blanks_kept", " a , b\n", {{" a ", " b"}}},
        CsvCase{"several_lines", "h1,h2\r\nv1,v2\r\nlast", {{"h1", "h2\r"}, {"v1", "v2\r"}, {"last"}}}),
    [](const testing::TestParamInfo<CsvCase>& info) { return std::string(info.param.what); });

TEST(CsvIterator, EmptyInputEqualsEndAtOnce) {
  std::istringstream in("");
  CsvIterator begin(in);
  EXPECT_TRUE(begin == CsvIterator());
}

TEST(CsvIterator, StreamThatIsNotGoodStartsAsEnd) {
  std::istringstream in("a,b\n");
  // The text is still unread here; the stream state alone makes the iterator an end.
  in.setstate(std::ios::failbit);
  CsvIterator begin(in);
  EXPECT_TRUE(begin == CsvIterator());
  EXPECT_EQ(begin->Size(), 0u);
}

TEST(CsvIterator, EqualityIsIdentityWhileLive) {
  std::istringstream in("a\nb\n");
  // Construction order matters: first takes "a", leaving "b" for second.
  CsvIterator first(in);
  CsvIterator second(in);  // reads the second line of the same stream
  EXPECT_TRUE(first == first);
  EXPECT_FALSE(first == second);
  EXPECT_TRUE(first != CsvIterator());
  EXPECT_EQ((*first)[0], "a");
  EXPECT_EQ((*second)[0], "b");
  ++first;  // nothing left: ends
  EXPECT_TRUE(first == CsvIterator());
  EXPECT_TRUE(first != second);
  ++second;
  EXPECT_TRUE(first == second);  // both exhausted
  ++second;                      // advancing an end iterator does nothing
  EXPECT_TRUE(second == CsvIterator());
}

TEST(CsvRow, ReadsOneLineAtATimeAndIsCleared) {
  std::istringstream in("a,b,c\nd\n");
  CsvRow row;
  ASSERT_TRUE(in >> row);
  EXPECT_EQ(row.Size(), 3u);
  // Reusing the row shows that old columns are replaced: three become one, not four.
  ASSERT_TRUE(in >> row);
  ASSERT_EQ(row.Size(), 1u);
  EXPECT_EQ(row[0], "d");
  // No line left: one empty column and a failed stream.
  EXPECT_FALSE(in >> row);
  ASSERT_EQ(row.Size(), 1u);
  EXPECT_EQ(row[0], "");
}

}  // namespace

}  // namespace csv_iterator_test
