#include "mc-core/platform/process.h"

namespace qm::platform {

// A moved handle leaves nothing behind to release; each backend's release() says what letting
// go of a process means there.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), handle_(other.handle_), adopted_(other.adopted_), exit_code_(other.exit_code_) {
  other.pid_ = -1;
  other.handle_ = kNoHandle;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    handle_ = other.handle_;
    adopted_ = other.adopted_;
    exit_code_ = other.exit_code_;
    other.pid_ = -1;
    other.handle_ = kNoHandle;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

}  // namespace qm::platform
