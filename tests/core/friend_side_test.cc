// What a friend meets, found out against real worlds (minecraft-protocol servers): whether the
// world checks accounts, asked with a login it never lets in; the mods its status lists; and
// the lines the invitation and the world's card say.
#include "mc-core/friend_side.h"

#include <gtest/gtest.h>

#include "mc-core/detect.h"
#include "tests/support/process_support.h"
#include "tests/support/status_support.h"
#include "tests/support/support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using Verdict = AccountCheck::Verdict;

// A world of mc-server.js with `options`, its status, and its output after the probe.
struct ProbedWorld {
  std::optional<GameStatus> status;
  AccountCheck found;
  std::vector<std::string> lines;
};

ProbedWorld probe_world(const std::vector<std::string>& options) {
  ProbedWorld out;
  test::Helper world = test::start_minecraft_server_with(options, {0});
  EXPECT_TRUE(world.wait_for("ready", 60000)) << "the world never started";
  const std::vector<uint16_t> ports = test::ports_of_ready(world);
  if (ports.empty()) return out;
  const uint16_t port = ports.front();
  out.status = local_game_status(port, test::scaled(std::chrono::milliseconds(3000)));
  EXPECT_TRUE(out.status) << "the world answers its status";
  if (!out.status) return out;
  out.found = probe_account_check(platform::loopback_v4(port), "127.0.0.1", port, *out.status,
                                  test::scaled(std::chrono::milliseconds(3000)));
  // Whatever the world would say of a login or a player in it, it has said by now.
  (void)world.wait_for("joined ", test::scaled_ms(1500));
  out.lines = world.lines();
  return out;
}

// Nobody entered the world; `logged_in`: the world let the probe's login succeed (one that
// checks accounts never does, an old world is never asked).
void expect_nobody_entered(const std::vector<std::string>& lines, bool logged_in) {
  size_t logins = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("joined "), std::string::npos) << line;
    if (line.starts_with("login ")) {
      ++logins;
      EXPECT_TRUE(line.starts_with("login qm_probe_")) << line;
    }
  }
  EXPECT_EQ(logins, logged_in ? 1u : 0u);
}

TEST(AccountCheck, EachRealWorldIsToldAsItIsAndNobodyEntersIt) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    Verdict verdict;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a world that checks accounts", {"--online"}, Verdict::checks, ""},
      {"a world that checks none", {}, Verdict::does_not_check, ""},
      {"an old world (1.20.1, protocol 763)",
       {"--version=1.20.1"},
       Verdict::cannot_tell,
       "这个世界的版本早于 1.20.2，不进入世界就看不出"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProbedWorld w = probe_world(c.options);
    EXPECT_EQ(w.found.verdict, c.verdict) << w.found.why;
    EXPECT_EQ(w.found.why, c.why);
    expect_nobody_entered(w.lines, c.verdict == Verdict::does_not_check);
  }
}

TEST(AccountCheck, TheProbesNameIsNoneOfTheWorldsPlayers) {
  const std::string first = probe_name({}, 42);
  EXPECT_EQ(first, "qm_probe_42");
  EXPECT_EQ(probe_name({"Steve", "QM_PROBE_42"}, 42), "qm_probe_43") << "names are told apart without case";
  for (uint64_t seed : {0ull, 9'999'999ull, 123'456'789'012ull}) {
    const std::string name = probe_name({}, seed);
    EXPECT_GE(name.size(), 3u);
    EXPECT_LE(name.size(), 16u) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
              std::string::npos);
  }
}

TEST(AccountCheck, TheServersFirstAnswerDecides) {
  auto packet = [](std::string body) { return write_varint(static_cast<uint32_t>(body.size())) + body; };
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Verdict> verdict;
  };
  const std::vector<Case> cases = {
      {"nothing yet", "", std::nullopt},
      {"half a packet", packet(std::string("\x01\x00\x05", 3) + "key").substr(0, 3), std::nullopt},
      {"an encryption request", packet(std::string("\x01\x00\x05", 3) + "key12"), Verdict::checks},
      {"set compression", packet(std::string("\x03\x80\x02", 3)), Verdict::does_not_check},
      {"a login success", packet(std::string("\x02", 1) + std::string(16, 'u') + "\x04name"), Verdict::does_not_check},
      {"a plugin request (Forge)", packet(std::string("\x04\x01", 2) + "\x03fml"), Verdict::does_not_check},
      {"a disconnect", packet(std::string("\x00", 1) + "\x05{...}"), Verdict::cannot_tell},
      {"an empty packet", std::string("\x00", 1), Verdict::cannot_tell},
      {"a length beyond any first packet", write_varint(1u << 20) + "x", Verdict::cannot_tell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<AccountCheck> told = read_login_answer(c.bytes);
    ASSERT_EQ(told.has_value(), c.verdict.has_value());
    if (told) {
      EXPECT_EQ(told->verdict, *c.verdict);
    }
  }
}

// A modded world: its status lists its mods, the card and the invitation count them; and an
// address of this machine or of a private network is said to be no use to a friend on the
// internet.
TEST(FriendNotes, ModsAccountsAndAddressesAFriendCannotUse) {
  test::DataFolder data;
  const std::string mods =
      R"({"forgeData":{"channels":[],"mods":[{"modId":"forge","modmarker":"47.2.0"},{"modId":"create","modmarker":"0.5.1"},)"
      R"({"modId":"jei","modmarker":"15.2.0"}],"fmlNetworkVersion":3}})";
  test::write_text(data / "status.json", mods);
  const ProbedWorld w = probe_world({"--status=" + test::host_path(data / "status.json")});
  ASSERT_TRUE(w.status);
  EXPECT_EQ(listed_mods(*w.status), std::optional<size_t>(3));
  expect_nobody_entered(w.lines, true);
  const std::vector<std::string> notes = friend_notes(*w.status, w.found, "mc.example.org");
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "用 Minecraft Java 版 1.21.1，在「多人游戏」→「添加服务器」里填上面的地址",
                       "这个世界装了 3 个模组：朋友要装同样的模组（和同样的版本）才能进来",
                       "这个世界不验证正版账号：朋友用正版或离线启动器都能进来",
                   }));
  // Older Forge lists them as modinfo.
  GameStatus old = *w.status;
  old.document = nlohmann::json::parse(R"({"modinfo":{"type":"FML","modList":[{"modid":"mcp"},{"modid":"FML"}]}})");
  EXPECT_EQ(listed_mods(old), std::optional<size_t>(2));
  old.document = nlohmann::json::parse(R"({"forgeData":{"mods":[]}})");
  EXPECT_EQ(listed_mods(old), std::nullopt) << "no mods listed";
  struct Place {
    std::string server, note;
  };
  for (const Place& p : std::vector<Place>{
           {"127.0.0.1", "服务器地址 127.0.0.1 是本机地址：只适合在这台电脑上试，互联网上的朋友用不了"},
           {"192.168.1.20", "服务器地址 192.168.1.20 是内网地址：只有同一个网络里的人能用，互联网上的朋友用不了"},
           {"::1", "服务器地址 ::1 是本机地址：只适合在这台电脑上试，互联网上的朋友用不了"},
       })
    EXPECT_EQ(friend_notes(*w.status, std::nullopt, p.server).back(), p.note);
  EXPECT_EQ(friend_notes(*w.status, AccountCheck{Verdict::checks, ""}, "203.0.113.7").back(),
            "这个世界开启了正版验证：朋友要用正版账号登录，用离线启动器会看到「无法验证用户名」而进不来");
}

}  // namespace
}  // namespace qm
