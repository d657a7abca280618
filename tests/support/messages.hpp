#pragma once

// What the program prints, from the tests' table in support/messages.txt (which
// the robustness scripts read too): written out there byte for byte from the
// message catalogue rather than taken from the program's own constants, so that
// a wrong constant in the program still fails the tests.

#include <string>
#include <string_view>
#include <vector>

namespace tesvo::test {

/// The writes the program makes for the table's entry `name`: each run of literal
/// text, each palette entry, each text and the two halves of each error slot, in
/// order, empty ones left out. texts fill the {} and {error} slots in order (an
/// error slot takes the error's name). Aborts on a name the table lacks.
std::vector<std::string> messagePieces(std::string_view name, const std::vector<std::string>& texts = {});
/// The bytes of those writes.
std::string message(std::string_view name, const std::vector<std::string>& texts = {});

namespace palette {
inline const std::string RESET = message("reset");
inline const std::string BOLD = message("bold");
inline const std::string GREEN = message("green");
inline const std::string YELLOW = message("yellow");
inline const std::string CYAN = message("cyan");
inline const std::string RED = message("red");
}  // namespace palette

/// The help screen as it reaches the user, escape sequences included: 405 bytes.
inline const std::string HELP_SCREEN = message("help_screen");

inline std::string badCommand(const std::string& word) { return message("bad_command", {word}); }
inline std::string noTemplatesRoot(const std::string& path, const std::string& reason) {
  return message("no_templates_root", {path, reason});
}
inline std::string noSuchTemplate(const std::string& name) { return message("no_such_template", {name}); }
inline std::string targetNotOpenable(const std::string& target, const std::string& reason) {
  return message("target_not_openable", {target, reason});
}
inline std::string progress(const std::string& name) { return message("progress", {name}); }
inline std::string fileExists(const std::string& name) { return message("file_exists", {name}); }
inline std::string directoryExists(const std::string& name) { return message("directory_exists", {name}); }
inline std::string directoryNotCreated(const std::string& name, const std::string& reason) {
  return message("directory_not_created", {name, reason});
}
/// The uncoloured line for an error that reaches the top of the program.
inline std::string topLevelError(const std::string& reason) { return message("top_level_error", {reason}); }

}  // namespace tesvo::test
