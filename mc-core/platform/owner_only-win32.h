// The owner-only security descriptor of the Win32 backends: private data and the lock of the
// running copy.
#pragma once

#include <windows.h>

#include <vector>

namespace qm::platform {

// Gives the current user full access and nobody else any: the owner-only file of POSIX's mode
// 0600. Its parent's inherited entries are blocked. The user is named by their own account:
// wine turns that entry into the owner's (and group's) mode bits, but the generic OWNER RIGHTS
// entry into none, so a file made with it was mode 000 there, which only root could open again.
class OwnerOnly {
 public:
  // For a folder, what it holds inherits the entry: files another program writes there (frpc's
  // log) are the owner's alone too.
  enum class Inherit { nothing, by_contents };
  // False when the current user's account cannot be read.
  bool build(Inherit inherit = Inherit::nothing);
  // Valid while this object lives, once build() succeeded.
  SECURITY_ATTRIBUTES* attributes();
  // Its one-entry list alone, to put on a file that exists already.
  ACL* acl() { return reinterpret_cast<ACL*>(acl_.data()); }

 private:
  std::vector<unsigned char> user_, acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace qm::platform
