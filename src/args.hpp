#pragma once

#include <cstring>
#include <optional>
#include <string_view>

namespace tesvo {

/// A cursor over the argument vector; words are used in place, as the bytes
/// before their terminating zero.
class Args {
 public:
  Args(int count, char** words) : words_(words), count_(count < 0 ? 0 : count) {}

  /// The word at the cursor, advancing past it; nothing at the end.
  std::optional<std::string_view> next() {
    if (position_ == count_) return std::nullopt;
    const char* word = words_[position_++];
    return std::string_view(word, std::strlen(word));
  }

  /// Advances past one word unless at the end.
  void skip() {
    if (position_ < count_) ++position_;
  }

 private:
  char** words_;
  int count_;
  int position_ = 0;
};

}  // namespace tesvo
