// The tunnel client's download on the page: its figures in the state, and statuses that carry them.
#pragma once

#include <chrono>
#include <functional>

#include "app/event_sink.h"
#include "mc-core/platform/http.h"
#include "app/state.h"

namespace qm {

// A status a few times a second is enough for a progress bar, and each costs the page a repaint.
inline constexpr std::chrono::milliseconds kDownloadStatusEvery{250};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// A progress callback for ensure_client: keeps the figures in the state and publishes a status
// with them (message "正在下载 frpc…") for the first piece, then at most once every
// kDownloadStatusEvery, and for the last piece of a body whose length was announced. The caller
// clears the figures (set_download with nothing) once the download is over.
platform::ProgressFn download_publisher(AppState& state, EventSink& sink,
                                        SteadyNow now = &std::chrono::steady_clock::now);

}  // namespace qm
