// Properties of encodeTempName: 16 characters of the URL- and filename-safe
// base64 alphabet that decode back to the 12 bytes they came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "generate/copy_file.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::uint8_t bytes[12] = {};
  std::memcpy(bytes, data, size < 12 ? size : 12);
  std::array<char, tesvo::TEMP_NAME_LENGTH> name = tesvo::encodeTempName(std::span<const std::uint8_t, 12>(bytes));
  static_assert(tesvo::TEMP_NAME_LENGTH == 16);

  // Decode four characters at a time, in the standard bit order.
  std::uint8_t decoded[12];
  for (int group = 0; group < 4; ++group) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
      int v = valueOf(name[4 * group + i]);
      check(v >= 0);
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    decoded[3 * group] = static_cast<std::uint8_t>(bits >> 16);
    decoded[3 * group + 1] = static_cast<std::uint8_t>(bits >> 8);
    decoded[3 * group + 2] = static_cast<std::uint8_t>(bits);
  }
  check(std::memcmp(decoded, bytes, 12) == 0);
  return 0;
}
