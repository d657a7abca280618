// Properties of the message format engine: the pieces it hands out are
// exactly those of a model (each non-empty literal run, each rendered slot,
// "{any}" as "error." and then the name), so the message is their
// concatenation; no piece is empty; and when emit refuses a piece the engine
// stops at once and reports it.
//
// Input: the format up to the first zero byte, then arguments, each a kind
// byte (even: a string up to the next zero byte; odd: an error chosen by the
// next byte), and a last byte that says after how many pieces emit refuses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"

namespace {

using tesvo::Error;
using tesvo::MessageArg;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr int ERROR_COUNT = static_cast<int>(Error::WouldBlock) + 1;

struct Arg {
  bool is_error;
  std::string_view text;
  Error error;
};

std::vector<std::string> modelPieces(std::string_view format, const std::vector<Arg>& args) {
  std::vector<std::string> pieces;
  std::string literal;
  size_t next = 0;
  auto flush = [&] {
    if (!literal.empty()) pieces.push_back(literal);
    literal.clear();
  };
  for (size_t i = 0; i < format.size();) {
    size_t slot = format.substr(i).starts_with("{s}") ? 3 : format.substr(i).starts_with("{any}") ? 5 : 0;
    if (slot == 0) {
      literal += format[i++];
      continue;
    }
    flush();
    if (next < args.size()) {
      const Arg& a = args[next++];
      if (a.is_error) {
        pieces.push_back("error.");
        pieces.push_back(std::string(tesvo::errorName(a.error)));
      } else if (!a.text.empty()) {
        pieces.push_back(std::string(a.text));
      }
    }
    i += slot;
  }
  flush();
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  size_t refuse_after = static_cast<std::uint8_t>(input.back());
  input.remove_suffix(1);
  size_t zero = input.find('\0');
  std::string_view format = input.substr(0, zero);
  input = zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);

  std::vector<Arg> args;
  while (!input.empty() && args.size() < 24) {
    std::uint8_t kind = static_cast<std::uint8_t>(input[0]);
    input.remove_prefix(1);
    if (kind & 1) {
      int which = input.empty() ? 0 : static_cast<std::uint8_t>(input[0]) % ERROR_COUNT;
      if (!input.empty()) input.remove_prefix(1);
      args.push_back({true, {}, static_cast<Error>(which)});
    } else {
      size_t end = input.find('\0');
      args.push_back({false, input.substr(0, end), Error::Unexpected});
      input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
  }
  std::vector<MessageArg> message_args;
  for (const Arg& a : args) message_args.push_back(a.is_error ? MessageArg(a.error) : MessageArg(a.text));

  for (Error e = Error{}; static_cast<int>(e) < ERROR_COUNT; e = static_cast<Error>(static_cast<int>(e) + 1)) {
    std::string_view n = tesvo::errorName(e);
    check(!n.empty() && (n != "Unexpected" || e == Error::Unexpected));
  }

  std::vector<std::string> want = modelPieces(format, args);
  std::vector<std::string> got;
  bool complete = tesvo::expandMessage(format, message_args, [&](std::string_view piece) {
    check(!piece.empty());
    got.push_back(std::string(piece));
    return true;
  });
  check(complete);
  check(got == want);
  std::string joined, want_joined;
  for (const std::string& p : got) joined += p;
  for (const std::string& p : want) want_joined += p;
  check(joined == want_joined);

  // emit refuses piece number refuse_after (counting from 0).
  size_t calls = 0;
  bool finished = tesvo::expandMessage(format, message_args, [&](std::string_view piece) {
    check(calls < want.size() && piece == want[calls]);
    return calls++ != refuse_after;
  });
  check(finished == (refuse_after >= want.size()));
  check(calls == std::min(want.size(), refuse_after + 1));
  return 0;
}
