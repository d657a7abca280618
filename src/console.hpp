#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <initializer_list>
#include <span>
#include <string_view>

#include "bytes.hpp"
#include "error.hpp"
#include "fs.hpp"

namespace tesvo {

// Palette: ANSI SGR sequences, written whatever standard error is connected to.
inline constexpr std::string_view RESET = "\x1b[0m";
inline constexpr std::string_view BOLD = "\x1b[1m";
inline constexpr std::string_view GREEN = "\x1b[32m";
inline constexpr std::string_view YELLOW = "\x1b[33m";
inline constexpr std::string_view CYAN = "\x1b[36m";
inline constexpr std::string_view RED = "\x1b[31m";

// Message formats. "{s}" takes a byte string, "{any}" an error value.
inline constexpr std::string_view HELP_SCREEN =
    "{s}{s}\ntesvo - native FastAPI architecture generator{s}\n\n"
    "{s}Usage:{s} tesvo <COMMAND> [OPTIONS]\n\n"
    "{s}Commands:{s}\n"
    "  {s}init{s}      Create a new project from template\n"
    "  {s}help{s}      Display documentation for a command\n\n"
    "{s}Options for 'init':{s}\n"
    "  {s}--type{s}    <TYPE>  Architecture type (default: clean)\n"
    "  {s}--target{s}  <DIR>   Target directory for generation (default: .)\n\n";
inline constexpr std::string_view BAD_COMMAND = "{s}Error: Unknown command '{s}'{s}\n\n";
inline constexpr std::string_view NO_TEMPLATES_ROOT =
    "{s}Error: Templates directory not found ({s}). Reason: {any}{s}\n";
inline constexpr std::string_view NO_SUCH_TEMPLATE = "{s}Error: Template '{s}' not found{s}\n";
inline constexpr std::string_view TARGET_NOT_OPENABLE =
    "{s}Error: Cannot open target directory '{s}'. Reason: {any}{s}\n";
inline constexpr std::string_view PROGRESS = "{s}Generating {s} architecture...{s}\n";
inline constexpr std::string_view FILE_EXISTS =
    "{s}Error: File '{s}' already exists! Aborting to prevent overwrite{s}\n";
inline constexpr std::string_view DIRECTORY_EXISTS = "{s}Error: Directory '{s}' already exists! Aborting{s}\n";
inline constexpr std::string_view DIRECTORY_NOT_CREATED = "{s}Error: Failed to create '{s}': {any}{s}\n";

/// The value for one slot of a message: a byte string or an error.
class MessageArg {
 public:
  constexpr MessageArg(std::string_view text) : text_(text) {}
  constexpr MessageArg(Error error) : is_error_(true), error_(error) {}

  /// Hands the rendered value to emit, piece by piece: the text itself, or
  /// "error." and then the name. Stops and returns false when emit does.
  template <class Emit>
  constexpr bool render(Emit&& emit) const {
    if (!is_error_) return emit(text_);
    return emit(std::string_view("error.")) && emit(errorName(error_));
  }

 private:
  std::string_view text_;
  bool is_error_ = false;
  Error error_ = Error::Unexpected;
};

/// Walks a message format and hands each literal piece and each rendered
/// slot to emit(std::string_view), in order, skipping empty ones. Returns
/// false as soon as emit does. A slot without an argument renders empty.
template <class Emit>
constexpr bool expandMessage(std::string_view format, std::span<const MessageArg> args, Emit&& emit) {
  auto out = [&](std::string_view piece) { return piece.empty() || emit(piece); };
  size_t next_arg = 0;
  size_t literal_start = 0;
  size_t pos = format.find('{');
  while (pos != std::string_view::npos) {
    std::string_view rest = tail(format, pos);
    size_t slot_length = rest.starts_with("{s}") ? 3 : rest.starts_with("{any}") ? 5 : 0;
    if (slot_length == 0) {
      pos = format.find('{', pos + 1);
      continue;
    }
    if (!out(head(tail(format, literal_start), pos - literal_start))) return false;
    if (next_arg < args.size() && !args[next_arg++].render(out)) return false;
    literal_start = pos + slot_length;
    pos = format.find('{', literal_start);
  }
  return out(tail(format, literal_start));
}

/// Writes all of bytes to fd: a short write is continued, an interrupted one
/// repeated. Returns false when a write fails any other way (the rest is dropped).
bool writeAll(int fd, std::string_view bytes, WriteFn write_fn = ::write);

/// Writes one message to standard error under the standard-error lock, one
/// write per non-empty piece. A failed write ends the message silently.
void printMessage(std::string_view format, std::initializer_list<MessageArg> args);

/// Writes "error: NAME\n" to standard error in one write from a stack buffer.
void printTopLevelError(Error error);

/// Writes the help screen to standard error.
void printHelp();

/// Reports an unrecoverable failure ("thread N panic: REASON") on standard
/// error and aborts the process with SIGABRT.
[[noreturn]] void panic(std::string_view reason);

}  // namespace tesvo
