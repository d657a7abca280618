#pragma once

#include <string>

namespace tesvo::test {

/// A tmpfs mounted at a mount point of its own (made if missing) for one test, with
/// mount options such as "size=64k,nr_inodes=2" and mount flags such as MS_RDONLY;
/// unmounted on every way out.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& point, const std::string& options, unsigned long flags = 0);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return failure_.empty(); }
  /// Why the mount failed; empty when it did not.
  const std::string& failure() const { return failure_; }

 private:
  std::string point_;
  std::string failure_;
};

}  // namespace tesvo::test
