#include "single_instance.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "config.h"
#include "httplib_setup.h"
#include "loopback_server.h"
#include "platform/desktop.h"
#include "platform/file.h"
#include "platform/opener.h"
#include "request_guard.h"

namespace qm {
namespace {

using json = nlohmann::ordered_json;

constexpr uint64_t kMaxLockBytes = 4096;

}  // namespace

std::string encode_running_copy(const RunningCopy& copy) {
  json out = {{"shell", copy.shell}, {"port", copy.port}, {"secret", copy.secret}};
  if (!copy.page.empty()) out["page"] = copy.page;
  return out.dump() + "\n";
}

std::optional<RunningCopy> decode_running_copy(std::string_view text) {
  json in = json::parse(text, nullptr, false);
  if (!in.is_object()) return std::nullopt;
  auto shell = in.find("shell"), port = in.find("port"), secret = in.find("secret"), page = in.find("page");
  if (shell == in.end() || !shell->is_string() || port == in.end() || !port->is_number_unsigned() ||
      secret == in.end() || !secret->is_string())
    return std::nullopt;
  RunningCopy copy;
  copy.shell = shell->get<std::string>();
  if (copy.shell != "window" && copy.shell != "browser") return std::nullopt;
  uint64_t number = port->get<uint64_t>();
  if (number == 0 || number > 65535) return std::nullopt;
  copy.port = static_cast<uint16_t>(number);
  copy.secret = secret->get<std::string>();
  if (copy.secret.empty()) return std::nullopt;
  if (page != in.end() && page->is_string()) copy.page = page->get<std::string>();
  return copy;
}

std::filesystem::path instance_lock_path() { return data_dir() / "instance.lock"; }

Claim claim_instance(const std::filesystem::path& lock_path, std::chrono::milliseconds patience) {
  Claim claim;
  if (Status made = platform::create_directories(lock_path.parent_path()); !made) {
    claim.trouble = "the data folder could not be made: " + describe_with_code(made.error());
    return claim;
  }
  Result<std::optional<platform::HeldLock>> taken = platform::try_lock_file(lock_path);
  if (!taken) {
    claim.trouble = "the lock file could not be opened: " + describe_with_code(taken.error());
    return claim;
  }
  if (*taken) {
    claim.lock = std::make_unique<InstanceLock>(std::move(**taken), lock_path);
    return claim;
  }
  claim.held_elsewhere = true;
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (Result<std::string> text = platform::read_lock_file(lock_path, kMaxLockBytes)) {
      if (auto copy = decode_running_copy(*text)) {
        claim.running = std::move(copy);
        return claim;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  claim.trouble = "another copy holds " + lock_path.string() + " but has not said how to reach it";
  return claim;
}

Status bring_to_front(const RunningCopy& copy) {
  if (copy.shell == "browser") return platform::open_in_browser(page_address(copy.port, copy.secret));
  platform::allow_foreground_handoff();
  httplib::Client door("127.0.0.1", copy.port);
  door.set_connection_timeout(std::chrono::seconds(2));
  door.set_read_timeout(std::chrono::seconds(5));
  door.set_write_timeout(std::chrono::seconds(5));
  httplib::Result answer = door.Post(kFrontPath, httplib::Headers{{kSecretHeader, copy.secret}}, "", "text/plain");
  if (!answer) return Error{"the running copy did not answer: " + httplib::to_string(answer.error())};
  if (answer->status != 200) return Error{"the running copy refused: HTTP " + std::to_string(answer->status)};
  return ok_status();
}

}  // namespace qm
