// Comma-separated text read line by line: CsvRow holds the columns of one
// line, CsvIterator walks the lines of an input stream. Lines end at a line
// feed (a carriage return before it stays in the last column) and are split
// at every comma; there is no quoting, escaping or trimming.
#pragma once

#include <cstddef>
#include <istream>
#include <iterator>
#include <string>
#include <vector>

class CsvRow {
 public:
  // Reads the next line of the stream into the row (cleared first). When no
  // line can be read the row holds one empty column and the stream is left
  // failed.
  std::istream& ReadNextRow(std::istream& in);

  // The column at a 0-based index; the caller keeps the index below Size().
  const std::string& operator[](std::size_t index) const { return columns_[index]; }
  [[nodiscard]] std::size_t Size() const { return columns_.size(); }

 private:
  std::vector<std::string> columns_;
};

std::istream& operator>>(std::istream& in, CsvRow& row);

// An input iterator over the rows of a stream. It ends (equals every end
// iterator) after the first advance that leaves the stream failed.
class CsvIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = CsvRow;
  using difference_type = std::ptrdiff_t;
  using pointer = const CsvRow*;
  using reference = const CsvRow&;

  // Starts on the stream when it is good (else as an end iterator) and
  // reads the first row.
  explicit CsvIterator(std::istream& in);
  // An end iterator.
  CsvIterator() = default;

  CsvIterator& operator++();
  const CsvRow& operator*() const { return row_; }
  const CsvRow* operator->() const { return &row_; }

  // Equal when both are the same object or both have no stream.
  bool operator==(const CsvIterator& other) const;
  bool operator!=(const CsvIterator& other) const { return !(*this == other); }

 private:
  std::istream* stream_ = nullptr;
  CsvRow row_;
};
