#pragma once

// What a test needs from the machine, for the tests that skip without it:
//   if (std::string why = test::mountNamespaceMissing(); !why.empty()) GTEST_SKIP() << why;
// Each returns an empty string when the need is met, otherwise the reason on
// one line, as the test report shows it. Skip only for the machine, never for
// a fault of the program; CI installs everything (scripts/deps.sh --test).

#include <string>

namespace tesvo::test {

/// Whether the command `tool` is on PATH; the reason names the Debian package.
std::string toolMissing(const std::string& tool, const std::string& package);

/// Whether this run is root, for the tests that need it to `do` something
/// (drop to nobody, mount a tmpfs, make a device node); an ordinary user's run
/// skips them.
std::string rootMissing(const std::string& to_do);

/// Whether `unshare --mount` can make a private mount namespace here: not in a
/// chroot whose / is no mount point, nor without the privilege.
std::string mountNamespaceMissing();

/// Whether a free loop device can be had (`losetup --find`): root, and a
/// kernel with loop devices that the container lets through.
std::string loopDeviceMissing();

}  // namespace tesvo::test
