// Properties of writeAll against a write function scripted by the input:
// each call is handed exactly the bytes not yet written; short writes and
// interrupted writes are continued until the whole piece is out; the first
// other failure, and a call that accepts nothing, stops it with false, with no
// further call.
//
// Input: a piece of up to 255 bytes (length byte first), then one script
// byte per write call: below 32 an EINTR, 32 to 39 a failure (EIO or EPIPE),
// 255 accepts nothing, anything else accepts that many bytes modulo 64 plus
// one. When the script runs out, a call accepts everything.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Script {
  std::string_view piece;
  std::string_view ops;
  std::string received;
  size_t calls = 0;
  bool failed = false;
};

Script script;

ssize_t scriptedWrite(int fd, const void* bytes, size_t count) {
  check(fd == 2 && !script.failed);
  check(++script.calls < 100000);
  // Handed the rest of the piece, and only that.
  check(bytes == script.piece.data() + script.received.size());
  check(count == script.piece.size() - script.received.size() && count > 0);
  size_t accept = count;
  if (!script.ops.empty()) {
    std::uint8_t op = static_cast<std::uint8_t>(script.ops[0]);
    script.ops.remove_prefix(1);
    if (op < 32) {
      errno = EINTR;
      return -1;
    }
    if (op < 40) {
      script.failed = true;
      errno = op & 1 ? EPIPE : EIO;
      return -1;
    }
    if (op == 255) {
      script.failed = true;
      return 0;
    }
    accept = std::min<size_t>(count, op % 64 + 1);
  }
  script.received.append(static_cast<const char*>(bytes), accept);
  return static_cast<ssize_t>(accept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t length = std::min<size_t>(data[0], size - 1);
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  script = Script{input.substr(0, length), input.substr(length)};
  bool all = tesvo::writeAll(2, script.piece, scriptedWrite);
  check(all == !script.failed);
  check(script.piece.starts_with(script.received));
  if (all) check(script.received == script.piece);
  return 0;
}
