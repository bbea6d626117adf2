#include "shells/shared/single_instance.h"

#include <climits>
#include <nlohmann/json.hpp>
#include <thread>

#include "mc-core/config.h"
#include "shells/loopback/httplib_setup.h"
#include "shells/loopback/loopback_server.h"
#include "mc-core/platform/desktop.h"
#include "mc-core/platform/file.h"
#include "mc-core/platform/proctable.h"
#include "shells/loopback/request_guard.h"

namespace qm {
namespace {

using json = nlohmann::ordered_json;

constexpr uint64_t kMaxLockBytes = 4096;

}  // namespace

std::string encode_running_copy(const RunningCopy& copy) {
  json out = {{"shell", copy.shell}, {"port", copy.port}, {"secret", copy.secret}};
  if (!copy.page.empty()) out["page"] = copy.page;
  out["holder"] = {{"id", copy.holder_id}, {"started", copy.holder_started}};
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
  auto holder = in.find("holder");
  if (holder == in.end() || !holder->is_object()) return std::nullopt;
  auto id = holder->find("id"), started = holder->find("started");
  if (id == holder->end() || !id->is_number_unsigned() || started == holder->end() || !started->is_number_unsigned())
    return std::nullopt;
  if (id->get<uint64_t>() == 0 || id->get<uint64_t>() > UINT32_MAX || started->get<uint64_t>() == 0)
    return std::nullopt;
  copy.holder_id = static_cast<uint32_t>(id->get<uint64_t>());
  copy.holder_started = started->get<uint64_t>();
  return copy;
}

Status InstanceLock::publish(RunningCopy copy) {
  copy.holder_id = platform::own_process_id();
  copy.holder_started = platform::process_start_time(copy.holder_id).value_or(0);
  return held_.replace_contents(encode_running_copy(copy));
}

bool running_copy_proves_itself(const RunningCopy& copy) {
  Result<std::string> nonce = make_run_secret();
  if (!nonce) return false;
  httplib::Client server("127.0.0.1", copy.port);
  server.set_connection_timeout(std::chrono::seconds(2));
  server.set_read_timeout(std::chrono::seconds(5));
  server.set_write_timeout(std::chrono::seconds(5));
  httplib::Result answer = server.Get(kProofPath, httplib::Headers{{kNonceHeader, *nonce}});
  return answer && answer->status == 200 && same_secret(answer->body, proof_of_secret(copy.secret, *nonce));
}

std::filesystem::path instance_lock_path() { return data_dir() / "instance.lock"; }

Claim claim_instance(const std::filesystem::path& lock_path, std::chrono::milliseconds patience,
                     const std::function<bool(const RunningCopy&)>& proves) {
  Claim claim;
  if (Status made = platform::create_directories(lock_path.parent_path()); !made) {
    claim.trouble = "无法创建数据文件夹：" + describe_with_code(made.error());
    claim.run_without_lock = true;
    return claim;
  }
  // A lock that cannot be taken is no reason to run unguarded: two copies would supervise one
  // client.
  Result<std::optional<platform::HeldLock>> taken = platform::try_lock_file(lock_path);
  if (!taken) {
    claim.trouble = "无法打开 " + lock_path.string() + "：" + describe_with_code(taken.error());
    // A folder that refuses any new file (read-only, say) is treated as one that cannot be made:
    // nothing can be written there, settings included, and the page says so. A lock file that is
    // there but cannot be taken is another copy's business: no second supervisor.
    std::error_code ec;
    claim.run_without_lock = !std::filesystem::exists(std::filesystem::symlink_status(lock_path, ec));
    return claim;
  }
  if (*taken) {
    // Until this copy publishes, a second start must find nothing rather than the last run's
    // address.
    if (Status cleared = (*taken)->replace_contents(""); !cleared) {
      claim.trouble = "无法清空 " + lock_path.string() + "：" + describe_with_code(cleared.error());
      return claim;
    }
    claim.lock = std::make_unique<InstanceLock>(std::move(**taken), lock_path);
    return claim;
  }
  claim.held_elsewhere = true;
  auto deadline = std::chrono::steady_clock::now() + patience;
  bool unproved = false;
  for (;;) {
    if (Result<std::string> text = platform::read_lock_file(lock_path, kMaxLockBytes)) {
      std::optional<RunningCopy> copy = decode_running_copy(*text);
      if (copy && platform::process_start_time(copy->holder_id) == copy->holder_started) {
        if (proves(*copy)) {
          claim.running = std::move(copy);
          return claim;
        }
        unproved = true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  claim.trouble = unproved ? "另一个程序占用着 " + lock_path.string() + "，但在它写下的地址应答的程序不知道它的密钥"
                           : "另一个程序占用着 " + lock_path.string() + "，但没有写下怎样联系它";
  return claim;
}

Status end_running_copy(const RunningCopy& copy, std::chrono::milliseconds patience) {
  httplib::Client door("127.0.0.1", copy.port);
  door.set_connection_timeout(std::chrono::seconds(2));
  door.set_read_timeout(std::chrono::seconds(5));
  door.set_write_timeout(std::chrono::seconds(5));
  httplib::Result answer = door.Post(kEndPath, httplib::Headers{{kSecretHeader, copy.secret}}, "", "text/plain");
  if (answer && answer->status != 200)
    return Error{"正在运行的 quillmarsh MC 不接受退出的请求（HTTP " + std::to_string(answer->status) + "）"};
  // No answer is no proof of anything: a copy ending at once may close before it answers. Its
  // process tells.
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (platform::process_start_time(copy.holder_id) == copy.holder_started) {
    if (std::chrono::steady_clock::now() >= deadline) return Error{"正在运行的 quillmarsh MC 没有退出"};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok_status();
}

Status bring_to_front(const RunningCopy& copy, const FrontWays& ways) {
  auto way = ways.find(copy.shell);
  if (way == ways.end()) return Error{"这个版本不会把“" + copy.shell + "”界面调到前面"};
  return way->second(copy);
}

Status knock_on_front_door(const RunningCopy& copy) {
  platform::allow_foreground_handoff();
  httplib::Client door("127.0.0.1", copy.port);
  door.set_connection_timeout(std::chrono::seconds(2));
  door.set_read_timeout(std::chrono::seconds(5));
  door.set_write_timeout(std::chrono::seconds(5));
  httplib::Result answer = door.Post(kFrontPath, httplib::Headers{{kSecretHeader, copy.secret}}, "", "text/plain");
  if (!answer) return Error{"正在运行的程序没有应答：" + httplib::to_string(answer.error())};
  if (answer->status != 200) return Error{"正在运行的程序拒绝了请求（HTTP " + std::to_string(answer->status) + "）"};
  return ok_status();
}

}  // namespace qm
