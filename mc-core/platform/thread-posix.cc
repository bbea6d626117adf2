#include "mc-core/platform/thread.h"

#include <thread>

namespace qm::platform {

void start_detached_thread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace qm::platform
