#pragma once

#include <string_view>

#include "args.hpp"
#include "error.hpp"

namespace tesvo {

/// The template name and target directory the options ask for.
struct InitOptions {
  std::string_view arch = "clean";
  std::string_view target = ".";
};

/// Reads "--type NAME" and "--target DIR" from the remaining words; each takes
/// the next word whatever it holds, or its default when none is left. Every
/// other word is skipped.
InitOptions scanInitOptions(Args& args);

/// The init command: copies the chosen template into the target directory.
/// Gives the exit status: 0, or 1 after a failure it has explained or that the
/// copy leaves silent. The location of the executable and heap exhaustion come
/// back as errors, for the top-level error line.
[[nodiscard]] Result<int> runInit(Args& args);

}  // namespace tesvo
