// The system's requests that the program end, per platform: on POSIX the signals SIGTERM (a
// shutdown, kill), SIGINT (the terminal's Ctrl-C) and SIGHUP (its hang-up); on Windows the
// session's end (log-off, shutdown, restart: WM_QUERYENDSESSION, then WM_ENDSESSION) and, where
// the program has a console, its close, Ctrl+C and Ctrl+Break.
#pragma once

#include <functional>

#include "mc-core/base/result.h"

namespace qm::platform {

// The top-level window that hears of the session's end on Windows is of this class (none on
// other systems).
inline constexpr const wchar_t* kEndRequestWindowClass = L"quillmarsh MC session end";

// From now on the first such request calls `end` once, on a thread of its own, instead of ending
// the process at once; `end` is to make the process end soon, cleanly (Windows ends a program that
// takes more than 5 s over the session's end). A request that comes while it does so ends the
// process at once. A signal the program was started to ignore (nohup) stays ignored. Called once
// per process; where it fails, such a request ends the process at once, as before.
Status on_end_request(std::function<void()> end);

}  // namespace qm::platform
