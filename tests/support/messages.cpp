/*
 * Builds the messages the tests expect from a text table, either whole or cut into pieces. The
 * first lookup reads and decodes the entire table, and later ones share it. A message is then put
 * together by walking its format from slot to slot, filling each from the caller's texts or from
 * another entry. A malformed table or a wrong number of texts ends the process.
 */
#include "support/messages.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

namespace tesvo::test {

namespace {

// A literal, not a std::string: the table is read while other files' constants are initialized.
constexpr const char* TABLE_PATH = TESVO_SOURCE_DIR "/tests/support/messages.txt";

// Aborts rather than reporting a test failure, because the table may be read before main, when no
// test is running.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test support: %s: %s\n", TABLE_PATH, what.c_str());
  std::abort();
}

std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
    } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
      // Exactly two hex digits are taken: for \x1b the index moves on by 3 and the loop adds 1,
      // which passes all four characters.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else if (text[i + 1] == 'n' || text[i + 1] == '\\') {
      out += text[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      die("unknown escape in " + std::string(text));
    }
  }
  return out;
}

// Every entry of every section by name, escapes decoded, slots as written.
std::map<std::string, std::string, std::less<>> readTable() {
  std::ifstream in(TABLE_PATH, std::ios::binary);
  if (!in) die("cannot be read");
  std::map<std::string, std::string, std::less<>> table;
  std::string line;
  // The entry that continuation lines extend, or null. Adding to a std::map does not move its
  // values, so the pointer stays good.
  std::string* entry = nullptr;
  bool in_section = false;
  while (std::getline(in, line)) {
    // Continuations are joined without a line break, so a break in the message has to be written
    // as \n. Spaces beyond the first four are kept.
    if (entry && line.starts_with("    ")) {
      *entry += unescape(std::string_view(line).substr(4));
      continue;
    }
    entry = nullptr;
    if (line.find_first_not_of(' ') == std::string::npos || line.starts_with("#")) continue;
    if (line.starts_with("[") && line.ends_with("]")) {
      in_section = true;
      continue;
    }
    // The first " =" ends the name. "name =" starts an empty entry, "name = x" gives "x", and
    // "name =x" is refused.
    size_t equals = line.find(" =");
    bool tail_ok = equals != std::string::npos &&
                   (equals + 2 == line.size() || line.compare(equals + 2, 1, " ") == 0);
    if (!in_section || !tail_ok) die("cannot read the line " + line);
    entry = &table[line.substr(0, equals)];
    if (equals + 2 < line.size()) *entry = unescape(std::string_view(line).substr(equals + 3));
  }
  return table;
}

const std::string& entry(std::string_view name) {
  // Loaded on first use, so a constant initialized in another file can already ask for a message.
  static const auto table = readTable();
  auto it = table.find(name);
  if (it == table.end()) die("no entry " + std::string(name));
  return it->second;
}

}  // namespace

// An empty slot takes the next text, {error} puts the piece "error." before it, and any other name
// inserts that entry as one piece, its own slots unexpanded. Empty pieces are dropped. For
// example, "a{}b{error}" with x and Y gives a, x, b, error. and Y. Braces inside a text are not
// treated as slots, since only the format is scanned.
std::vector<std::string> messagePieces(std::string_view name, const std::vector<std::string>& texts) {
  const std::string& format = entry(name);
  std::vector<std::string> out;
  auto add = [&](std::string piece) {
    if (!piece.empty()) out.push_back(std::move(piece));
  };
  size_t next_text = 0;
  size_t pos = 0;
  for (size_t open = format.find('{'); open != std::string::npos; open = format.find('{', pos)) {
    size_t close = format.find('}', open);
    if (close == std::string::npos) die("unclosed slot in " + std::string(name));
    add(format.substr(pos, open - pos));
    std::string slot = format.substr(open + 1, close - open - 1);
    if (slot.empty() || slot == "error") {
      if (next_text == texts.size()) die("too few texts for " + std::string(name));
      if (slot == "error") add("error.");
      add(texts[next_text++]);
    } else {
      add(entry(slot));
    }
    pos = close + 1;
  }
  add(format.substr(pos));
  // Leftover texts are as fatal as missing ones, so a format and its callers cannot drift apart
  // unnoticed.
  if (next_text != texts.size()) die("too many texts for " + std::string(name));
  return out;
}

std::string message(std::string_view name, const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& piece : messagePieces(name, texts)) out += piece;
  return out;
}

}  // namespace tesvo::test
