#include "app/adoption.h"

#include <algorithm>
#include <system_error>

#include "mc-core/client_files.h"
#include "mc-core/platform/file.h"
#include "mc-core/platform/proctable.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

struct Leftover {
  platform::ChildProcess process;
  uint64_t started = 0;
};

std::filesystem::path full_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path : full;
}

// A client this program started: it runs the data folder's client file itself (not one removed
// or replaced since) and was started exactly as start_client starts it for `run`. Where the
// system tells no other process's command line (wine 8.0), the file alone decides, and such a
// client counts as hosting's.
bool started_by_us(uint32_t id, const std::filesystem::path& ours, const platform::StartOptions& launch,
                   ClientRun run) {
  return platform::program_of(id) == ours && platform::process_runs_file(id, client_exe_path()) &&
         platform::process_started_as(id, launch.program, launch.args).value_or(run == ClientRun::hosting);
}

// Our client's processes of that run, each pinned by a handle; the oldest first. The player's
// other frpc processes (another configuration, another program under the client's name) are
// left alone.
std::vector<Leftover> leftover_clients(ClientRun run) {
  const std::filesystem::path ours = full_path(client_exe_path());
  const platform::StartOptions launch = client_start_options(run);
  std::vector<Leftover> found;
  for (platform::ProcessEntry& entry : platform::running_processes()) {
    if (entry.program != ours) continue;
    Result<platform::ChildProcess> held = platform::adopt_process(entry.id);
    if (!held) continue;
    // The id was read before the handle was opened: it must still name our client now that the
    // handle pins a process, else it belonged to somebody else by then.
    Result<std::optional<int>> ended = held->try_wait();
    if (!ended || ended->has_value() || !started_by_us(entry.id, ours, launch, run)) continue;
    found.push_back({std::move(*held), entry.started});
  }
  std::sort(found.begin(), found.end(), [](const Leftover& a, const Leftover& b) {
    return a.started != b.started ? a.started < b.started : a.process.id() < b.process.id();
  });
  return found;
}

std::optional<ClientFileSettings> settings_in_client_file() {
  Result<platform::FileRange> file = platform::read_file_range(client_config_path(), 0, 1u << 20);
  if (!file) return std::nullopt;
  Result<ClientFileSettings> parsed = parse_client_config(file->data);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

void end_leftover_trials() {
  for (Leftover& trial : leftover_clients(ClientRun::trial)) end_process(trial.process);
  remove_trial_files();  // no check-up runs yet
}

void adopt_leftover_client(AppState& state) {
  std::vector<Leftover> leftovers = leftover_clients(ClientRun::hosting);
  if (leftovers.empty()) return;
  std::optional<ClientFileSettings> file = settings_in_client_file();
  const bool keep = file && file->tunnel == tunnel_settings_of(copy_config(state));
  for (size_t i = keep ? 1 : 0; i < leftovers.size(); ++i) end_process(leftovers[i].process);
  if (!keep) return;

  // What its log said last tells whether its proxy runs; a log that says nothing counts as
  // running, since the client has been up since an earlier run.
  uint64_t log_offset = 0;
  LogVerdict verdict = classify_client_log(read_new_log_lines(client_log_path(), log_offset));
  adopt_client(state, std::move(leftovers[0].process), file->local_port, file->tunnel, log_offset, verdict);
}

}  // namespace qm
