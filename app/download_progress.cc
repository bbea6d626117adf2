/*
 * Builds a progress callback that stores each piece's figures in the state, then publishes a
 * status unless the last one is too recent.
 */
#include "app/download_progress.h"

#include <optional>

#include "app/status.h"

namespace qm {

platform::ProgressFn download_publisher(AppState& state, EventSink& sink, SteadyNow now) {
  // Copied into the callback, so its first piece is published at once.
  std::optional<std::chrono::steady_clock::time_point> last;
  return [&state, &sink, now = std::move(now), last](const platform::TransferProgress& progress) mutable {
    set_download(state, progress);
    const auto at = now();
    const bool finished = progress.total && progress.done >= *progress.total;
    if (last && at - *last < kDownloadStatusEvery && !finished) return;
    last = at;
    publish_status(sink, state, "正在下载 frpc…");
  };
}

}  // namespace qm
