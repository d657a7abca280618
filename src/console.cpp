#include "console.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <pthread.h>

namespace tesvo {

namespace {

constexpr int STDERR = 2;

// A mutex for std::lock_guard whose lock cannot fail: std::mutex reports
// failures by throwing, which would link the exception machinery into a program
// that never throws.
class PlainMutex {
 public:
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Held for the whole of a message, the help screen or the top-level error line.
constinit PlainMutex stderr_lock;

// Appends bytes to a fixed buffer, keeping what fits.
struct LineBuffer {
  char bytes[4096];
  size_t length = 0;

  void append(std::string_view text) {
    size_t n = std::min(text.size(), sizeof bytes - length);
    std::memcpy(bytes + length, text.data(), n);
    length += n;
  }
  std::string_view view() const { return {bytes, length}; }
};

}  // namespace

bool writeAll(int fd, std::string_view bytes, WriteFn write_fn) {
  while (!bytes.empty()) {
    Result<size_t> written = writeSome(fd, bytes, write_fn);
    // Nothing taken of a non-empty write would be offered again for ever.
    if (!written || *written == 0) return false;
    bytes.remove_prefix(*written);
  }
  return true;
}

void printMessage(std::string_view format, std::initializer_list<MessageArg> args) {
  std::lock_guard hold(stderr_lock);
  expandMessage(format, std::span(args.begin(), args.size()),
                [](std::string_view piece) { return writeAll(STDERR, piece); });
}

void printTopLevelError(Error error) {
  LineBuffer line;
  std::lock_guard hold(stderr_lock);
  line.append("error: ");
  line.append(errorName(error));
  line.append("\n");
  writeAll(STDERR, line.view());
}

void printHelp() {
  printMessage(HELP_SCREEN, {BOLD, CYAN, RESET, YELLOW, RESET, YELLOW, RESET, GREEN, RESET, GREEN,
                             RESET, YELLOW, RESET, CYAN, RESET, CYAN, RESET});
}

void panic(std::string_view reason) {
  // The failure report has its own lock: it may come while a message is
  // being written.
  static constinit PlainMutex panic_lock;
  panic_lock.lock();
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, gettid());
  LineBuffer line;
  line.append("thread ");
  line.append(std::string_view(digits, ec == std::errc() ? end - digits : 0));
  line.append(" panic: ");
  line.append(reason);
  line.append("\n");
  writeAll(STDERR, line.view());
  std::abort();
}

}  // namespace tesvo
