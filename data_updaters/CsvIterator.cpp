#include "data_updaters/CsvIterator.h"

#include <sstream>

std::istream& CsvRow::ReadNextRow(std::istream& in) {
  std::string line;
  std::getline(in, line);

  std::stringstream line_stream(line);
  columns_.clear();
  std::string cell;
  while (std::getline(line_stream, cell, ',')) columns_.push_back(cell);
  // A failed read that took nothing means the line ended with a comma (or
  // was empty): one more, empty column. After a last column without a comma
  // the failed read leaves the text of that column in place.
  if (!line_stream && cell.empty()) columns_.emplace_back();
  return in;
}

std::istream& operator>>(std::istream& in, CsvRow& row) { return row.ReadNextRow(in); }

CsvIterator::CsvIterator(std::istream& in) : stream_(in.good() ? &in : nullptr) { ++(*this); }

CsvIterator& CsvIterator::operator++() {
  if (stream_ != nullptr) {
    *stream_ >> row_;
    if (!*stream_) stream_ = nullptr;
  }
  return *this;
}

bool CsvIterator::operator==(const CsvIterator& other) const {
  return this == &other || (stream_ == nullptr && other.stream_ == nullptr);
}
