#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace tesvo::test {

/// What a child changes for the whole process before it runs its body.
struct ChildSetup {
  bool as_nobody = false;  ///< user and group NOBODY, no supplementary groups
  std::optional<mode_t> umask;
};

/// Runs body in a forked child with setup applied, so that the test process's own uid,
/// umask and signal dispositions never change. The body may use EXPECT and ASSERT: its
/// failures are reported in the parent, as is a child that does not end normally.
void inChild(ChildSetup setup, const std::function<void()>& body);

}  // namespace tesvo::test
