#pragma once

// What the program prints, written out here byte for byte from the message
// catalogue rather than taken from the program's own constants, so that a
// wrong constant in the program still fails the tests.

#include <string>

namespace tesvo::test {

namespace palette {
inline const std::string RESET = "\x1b[0m";
inline const std::string BOLD = "\x1b[1m";
inline const std::string GREEN = "\x1b[32m";
inline const std::string YELLOW = "\x1b[33m";
inline const std::string CYAN = "\x1b[36m";
inline const std::string RED = "\x1b[31m";
}  // namespace palette

/// The help screen as it reaches the user, escape sequences included: 405 bytes.
inline const std::string HELP_SCREEN =
    "\x1b[1m\x1b[36m\n"
    "tesvo - native FastAPI architecture generator\x1b[0m\n"
    "\n"
    "\x1b[33mUsage:\x1b[0m tesvo <COMMAND> [OPTIONS]\n"
    "\n"
    "\x1b[33mCommands:\x1b[0m\n"
    "  \x1b[32minit\x1b[0m      Create a new project from template\n"
    "  \x1b[32mhelp\x1b[0m      Display documentation for a command\n"
    "\n"
    "\x1b[33mOptions for 'init':\x1b[0m\n"
    "  \x1b[36m--type\x1b[0m    <TYPE>  Architecture type (default: clean)\n"
    "  \x1b[36m--target\x1b[0m  <DIR>   Target directory for generation (default: .)\n"
    "\n";

inline std::string badCommand(const std::string& word) {
  return palette::RED + "Error: Unknown command '" + word + "'" + palette::RESET + "\n\n";
}
inline std::string noTemplatesRoot(const std::string& path, const std::string& reason) {
  return palette::RED + "Error: Templates directory not found (" + path + "). Reason: error." + reason +
         palette::RESET + "\n";
}
inline std::string noSuchTemplate(const std::string& name) {
  return palette::RED + "Error: Template '" + name + "' not found" + palette::RESET + "\n";
}
inline std::string targetNotOpenable(const std::string& target, const std::string& reason) {
  return palette::RED + "Error: Cannot open target directory '" + target + "'. Reason: error." + reason +
         palette::RESET + "\n";
}
inline std::string progress(const std::string& name) {
  return palette::CYAN + "Generating " + name + " architecture..." + palette::RESET + "\n";
}
inline std::string fileExists(const std::string& name) {
  return palette::RED + "Error: File '" + name + "' already exists! Aborting to prevent overwrite" +
         palette::RESET + "\n";
}
inline std::string directoryExists(const std::string& name) {
  return palette::RED + "Error: Directory '" + name + "' already exists! Aborting" + palette::RESET + "\n";
}
inline std::string directoryNotCreated(const std::string& name, const std::string& reason) {
  return palette::RED + "Error: Failed to create '" + name + "': error." + reason + palette::RESET + "\n";
}
/// The uncoloured line for an error that reaches the top of the program.
inline std::string topLevelError(const std::string& reason) { return "error: " + reason + "\n"; }

}  // namespace tesvo::test
