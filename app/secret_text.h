// A text that must not outlive its use, such as a proxy password: its bytes
// are overwritten with zeros whenever it is replaced and when it is
// destroyed. It converts to nothing on its own, so it cannot slip into a
// printf or a log line by accident; the holder hands c_str() to the one
// place that needs it.
#pragma once

#include <string.h>

#include <cstddef>
#include <utility>
#include <vector>

class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText& other) : bytes_(other.bytes_) {}
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      Wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretText(SecretText&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      Wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecretText() { Wipe(); }

  // Replaces the text with at most max_length characters of text (null: the
  // empty text).
  void Assign(const char* text, size_t max_length = static_cast<size_t>(-1)) {
    Wipe();
    if (text == nullptr) return;
    const size_t length = strnlen(text, max_length);
    bytes_.reserve(length + 1);
    bytes_.assign(text, text + length);
    bytes_.push_back('\0');
  }
  void Clear() { Wipe(); }

  [[nodiscard]] bool empty() const { return bytes_.size() <= 1; }
  [[nodiscard]] size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
  const char* c_str() const { return bytes_.empty() ? "" : bytes_.data(); }

 private:
  void Wipe() {
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
  }

  std::vector<char> bytes_;
};
