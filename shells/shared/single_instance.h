// One running copy per player: the first start holds a lock in the data folder and writes
// there how to reach it; a second start finds it, brings its window or its page to the front
// and ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mc-core/platform/lockfile.h"
#include "mc-core/base/result.h"

namespace qm {

// What the lock file holds: the shell of the running copy ("window" or "browser"), the
// loopback port and the secret of its web server, for the browser the page's address (to open
// it by hand where no browser could be started), and the process that wrote it: its id and
// when it started, which together name one process even once the id is used again.
struct RunningCopy {
  std::string shell;
  uint16_t port = 0;
  std::string secret;
  std::string page;
  uint32_t holder_id = 0;
  uint64_t holder_started = 0;

  bool operator==(const RunningCopy&) const = default;
};

std::string encode_running_copy(const RunningCopy& copy);
// Nothing unless the text is a complete record (a half-written one, for instance).
std::optional<RunningCopy> decode_running_copy(std::string_view text);

// "instance.lock" in the data folder; owner-only, as it holds the secret.
std::filesystem::path instance_lock_path();

// The lock of the running copy, held until the process ends.
class InstanceLock {
 public:
  InstanceLock(platform::HeldLock held, std::filesystem::path path) : held_(std::move(held)), path_(std::move(path)) {}
  // Writes the record, naming this process as its holder.
  Status publish(RunningCopy copy);
  const std::filesystem::path& path() const { return path_; }

 private:
  platform::HeldLock held_;
  std::filesystem::path path_;
};

struct Claim {
  std::unique_ptr<InstanceLock> lock;  // this start is the running copy
  std::optional<RunningCopy> running;  // another copy runs, proved to be there: it is reached so
  std::string trouble;                 // neither: why; the program then ends, unless
  bool run_without_lock = false;       // the data folder could not be made or takes no new file
                                       // (nothing to guard)
  bool held_elsewhere = false;
};

// Whether the server at the record's port knows the record's secret: it is sent a fresh nonce
// and must answer with proof_of_secret (loopback_server.h); the secret itself is never sent.
bool running_copy_proves_itself(const RunningCopy& copy);

// Creates the data folder, then takes the lock or, when another copy holds it, waits up to
// `patience` for that copy to write how to reach it (it does so right after it started
// serving). A lock taken is emptied at once: what an earlier holder wrote no longer holds. A
// record counts only when the process it names still runs and its server passes `proves`:
// a stale record, or another program listening on an old port, is never reached.
Claim claim_instance(const std::filesystem::path& lock_path, std::chrono::milliseconds patience,
                     const std::function<bool(const RunningCopy&)>& proves = running_copy_proves_itself);

// How a running copy of each shell comes to the front, by the shell's name in its record.
using FrontWays = std::map<std::string, std::function<Status(const RunningCopy&)>, std::less<>>;

// The second start's part, once claim_instance has proved the copy: its shell's way.
Status bring_to_front(const RunningCopy& copy, const FrontWays& ways);

// A shell's way that serves kFrontPath: the copy is asked over loopback to come to the front.
Status knock_on_front_door(const RunningCopy& copy);

// The path the window's door answers on.
inline constexpr const char* kFrontPath = "/front";

// The path on which the running copy is asked to end (its frpc keeps running): the installer
// and the uninstaller ask so before they replace or remove the program.
inline constexpr const char* kEndPath = "/end";

// Asks the proved running copy to end and waits up to `patience` for its process to be gone;
// an error, in the player's words, when it refused or is still there.
Status end_running_copy(const RunningCopy& copy, std::chrono::milliseconds patience);

}  // namespace qm
