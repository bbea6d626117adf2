// Threads that nobody joins: the program's watchers, workers and connections, per platform.
// On Windows they are the system's own threads (CreateThread): threads of the Windows build's
// threads library (winpthreads) that were detached lost their work under load (about one in a
// thousand never answered, seen under wine on two loaded cores) and some crashed in the
// library as they ended; the system's threads, started and let go the same way, did not.
// No thread_local with a destructor in the program: the Windows runtime ends one from the
// thread's end under a lock of the threads library and then calls into the loader, which
// deadlocks with another thread ending at the same moment (it holds the loader's lock and
// waits for the library's).
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace qm::platform {

// Runs `work` on a new thread that ends with it. Throws std::system_error when no thread can
// be started, as std::thread does; `work` is then not run.
void start_detached_thread(std::function<void()> work);

// The same for work that can only be moved (a lambda holding a watch, say).
template <class Work>
void start_detached_thread(Work work) requires(!std::is_same_v<std::decay_t<Work>, std::function<void()>>) {
  auto held = std::make_shared<Work>(std::move(work));
  start_detached_thread(std::function<void()>([held] { (*held)(); }));
}

}  // namespace qm::platform
