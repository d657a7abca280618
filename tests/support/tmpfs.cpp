/*
 * Mounts a tmpfs for an object's lifetime, keeping a failed mount as text rather than stopping.
 */
#include "support/tmpfs.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "support/temp_dir.hpp"

namespace tesvo::test {

TmpfsMount::TmpfsMount(const std::string& point, const std::string& options, unsigned long flags) : point_(point) {
  makeDirs(point);
  if (::mount("tmpfs", point.c_str(), "tmpfs", flags, options.c_str()) != 0) {
    failure_ = "mount tmpfs at " + point + " (" + options + "): " + std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  // A busy mount refuses the plain unmount, so MNT_DETACH detaches it lazily.
  if (mounted() && ::umount2(point_.c_str(), 0) != 0) ::umount2(point_.c_str(), MNT_DETACH);
}

}  // namespace tesvo::test
