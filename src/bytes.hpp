#pragma once

#include <algorithm>
#include <string_view>

namespace tesvo {

// Slicing that cannot throw (string_view::substr can, and would drag the
// exception machinery into a program that never throws).

/// The first n bytes of text (all of it when shorter).
constexpr std::string_view head(std::string_view text, size_t n) {
  return {text.data(), std::min(n, text.size())};
}

/// The bytes of text from position pos on (empty when past the end).
constexpr std::string_view tail(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  return {text.data() + pos, text.size() - pos};
}

}  // namespace tesvo
