/*
 * Checks the record of the one running client that an AppState shares between threads, the waits
 * that its changes end, and the JSON made from a status. Real processes are started, handed to the
 * state, looked at through with_hosting, and ended by switch_hosting_off or stop_client.
 * store_client_if_enabled takes a process only after switch_hosting_on; until then the handle
 * stays with the caller. A wait is given a wake count read beforehand and, if it should also end
 * with a client, that client's serial. The encoding tests need neither state nor process.
 */
#include "app/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/status.h"
#include "tests/support/support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;
using platform::start_process;

ChildProcess start(const test::LingeringProgram& p) {
  Result<ChildProcess> child = start_process({p.program, p.args, std::nullopt, true});
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
  return std::move(child.value());
}

// Covers a client that finishes starting just after the switch went off: storing it then would
// leave a tunnel running that nobody asked for. The store is refused and the handle left
// untouched.
TEST(Hosting, AClientIsStoredOnlyWhileOnAndSwitchingOffClearsTheWholeRecord) {
  AppState state(default_config(), "/nonexistent/config.json");
  TunnelSettings settings{"127.0.0.1", 7000, "t", 30001};
  ChildProcess refused = start(test::lingering_program());
  EXPECT_FALSE(store_client_if_enabled(state, refused, 25570, settings, 0).has_value());
  EXPECT_FALSE(refused.try_wait()->has_value()) << "still the caller's to end";
  // The state never took this process, so no switch or stop would end it.
  end_process(refused);

  switch_hosting_on(state);
  ChildProcess client = start(test::lingering_program());
  // Taken before the store, which hands the process over to the record.
  int pid = client.id();
  std::optional<uint64_t> serial = store_client_if_enabled(state, client, 25570, settings, 12);
  ASSERT_TRUE(serial.has_value());
  with_hosting(state, [&](Hosting& h) {
    EXPECT_EQ(h.client->id(), pid);
    EXPECT_EQ(h.port, 25570);
    EXPECT_EQ(h.settings, settings);
    EXPECT_EQ(h.log_offset, 12u);
    EXPECT_EQ(h.serial, *serial);
    // Set by hand so that switching off has a problem to clear, beside the client, the port and
    // the settings.
    h.problem = ClientProblem{ProblemKind::port_in_use, "x"};
  });
  // Read while on, to be compared after the switch goes off. A supervisor that remembers this
  // number can tell that its memory belongs to an earlier turn.
  const uint64_t turn = view_hosting(state).switch_serial;

  switch_hosting_off(state);
  EXPECT_TRUE(test::process_gone(pid)) << "ended in the same step";
  with_hosting(state, [](Hosting& h) {
    EXPECT_FALSE(h.enabled.load());
    EXPECT_FALSE(h.client.has_value());
    EXPECT_FALSE(h.port.has_value());
    EXPECT_FALSE(h.settings.has_value());
    EXPECT_FALSE(h.problem.has_value());
  });
  EXPECT_NE(view_hosting(state).switch_serial, turn) << "the supervisor's memory is forgotten";
}

// The wake count is what a waiter compares against, so each change that matters must raise it by
// exactly one, and a change that matters to nothing running must leave it alone.
TEST(Hosting, TheSwitchAndSettingsSavedWhileHostingWakeTheSupervisor) {
  AppState state(default_config(), "/nonexistent/config.json");
  uint64_t before = wake_count(state);
  replace_config(state, default_config());
  EXPECT_EQ(wake_count(state), before) << "settings saved while off change nothing that runs";
  auto soon = std::chrono::steady_clock::now() + 20ms;
  EXPECT_FALSE(wait_for_wake(state, before, soon));
  // A wait without a ring returns false and not before its deadline. Returning early would make
  // the supervisor's pauses shorter than asked.
  EXPECT_GE(std::chrono::steady_clock::now(), soon);

  // The 50 ms delay lets the main thread enter its wait first, so the ring has to wake a sleeper.
  std::thread ring([&] {
    std::this_thread::sleep_for(50ms);
    switch_hosting_on(state);
  });
  EXPECT_TRUE(wait_for_wake(state, before, std::chrono::steady_clock::now() + test::scaled(10s)))
      << "woken, not timed out";
  // Joined before the count is read again, so that the switch has finished its work. A std::thread
  // still joinable at its destruction would also end the program.
  ring.join();
  before = wake_count(state);
  replace_config(state, default_config());
  // The same save that rang nothing while off rings once now that hosting is on, and switching off
  // adds the second ring.
  EXPECT_EQ(wake_count(state), before + 1);
  switch_hosting_off(state);
  EXPECT_EQ(wake_count(state), before + 2);
}

// The slot is filled with store_client, which works here although hosting was never switched on,
// so the three states are tested apart from the switch.
TEST(StopClient, EmptyRunningAndExitedSlots) {
  AppState state(default_config(), "/nonexistent/config.json");
  stop_client(state);  // empty: returns at once
  EXPECT_FALSE(client_is_running(state));

  store_client(state, start(test::lingering_program()));
  int pid = state.hosting.client->id();
  EXPECT_TRUE(client_is_running(state));
  stop_client(state);
  EXPECT_FALSE(state.hosting.client.has_value());
  EXPECT_TRUE(test::process_gone(pid));

  store_client(state, start(test::quick_program()));
  pid = state.hosting.client->id();
  // Ended, not yet waited for.
  for (auto deadline = std::chrono::steady_clock::now() + test::scaled(10s); test::process_alive(pid);) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the quick program (pid " << pid << ") has not exited after 10 s";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(client_is_running(state));
  EXPECT_TRUE(state.hosting.client.has_value()) << "an exited client stays stored";
  // Nothing is left to kill here, but the slot must still be emptied and the ended child
  // collected.
  stop_client(state);
  EXPECT_FALSE(state.hosting.client.has_value());
  EXPECT_TRUE(test::process_gone(pid));
}

// The whole text is compared, so the order of the keys, the absence of spaces and the null for
// each unset value are all fixed.
TEST(EncodeStatus, CompactWithNullPortAndEscapedMessage) {
  RunStatus s;
  // The quote and the line break must be escaped, while the Chinese text and the middle dot pass
  // through as plain UTF-8.
  s.message = "运行中 · \"x\"\n";
  EXPECT_EQ(
      encode_status(s),
      "{\"enabled\":false,\"local_port\":null,\"frpc_running\":false,\"tunnel_up\":false,"
      "\"message\":\"运行中 · "
      "\\\"x\\\"\\n\",\"rtt_ms\":null,\"problem\":null,\"notice\":null,\"world\":null,\"download\":null,"
      "\"story\":{\"light\":\"\",\"headline\":\"\",\"detail\":\"\",\"message\":\"\",\"fault\":false,\"words\":\"\"}}");
  // A port of 0 is a value that is set, so it must not be written as null.
  s.local_port = 0;
  EXPECT_NE(encode_status(s).find("\"local_port\":0"), std::string::npos);
  s.notice = "设置文件 \"a\" 无法读取";
  EXPECT_NE(encode_status(s).find(",\"notice\":\"设置文件 \\\"a\\\" 无法读取\",\"world\""), std::string::npos)
      << encode_status(s);
}

TEST(EncodeStatus, TheProblemIsItsKindAndFrpcsOwnLine) {
  struct Case {
    ProblemKind kind;
    const char* name;
  } cases[] = {
      {ProblemKind::token_refused, "token_refused"},
      {ProblemKind::server_unreachable, "server_unreachable"},
      {ProblemKind::port_in_use, "port_in_use"},
      {ProblemKind::port_not_allowed, "port_not_allowed"},
      {ProblemKind::port_unavailable, "port_unavailable"},
      {ProblemKind::proxy_exists, "proxy_exists"},
      {ProblemKind::unknown, "unknown"},
  };
  for (const Case& c : cases) {
    RunStatus s;
    s.enabled = true;
    s.problem = ClientProblem{c.kind, "[mc-java] start error: \"x\""};
    // The comparison stops after "story":, whose 8 characters are the + 8, so the story's own
    // wording is left out of it.
    EXPECT_EQ(encode_status(s).substr(0, encode_status(s).find("\"story\":") + 8),
              std::string("{\"enabled\":true,\"local_port\":null,\"frpc_running\":false,"
                          "\"tunnel_up\":false,\"message\":\"\",\"rtt_ms\":null,\"problem\":{\"kind\":\"") +
                  c.name +
                  "\",\"text\":\"[mc-java] start error: "
                  "\\\"x\\\"\"},\"notice\":null,\"world\":null,\"download\":null,\"story\":");
  }
}

// The stored client's end cuts short a wait that watches that client, the moment it ends; it is
// no ring of the switch, so a pause that watches no client (after a failed start) keeps its time.
TEST(Hosting, TheStoredClientsEndEndsTheWaitThatWatchesIt) {
  AppState state(default_config(), "/nonexistent/config.json");
  TunnelSettings settings{"127.0.0.1", 7000, "t", 30001};
  switch_hosting_on(state);
  // Read after switching on, so that ring is already counted and cannot end the waits below.
  const uint64_t rung = wake_count(state);
  auto soon = [](auto d) { return std::chrono::steady_clock::now() + d; };

  ChildProcess first = start(test::lingering_program());
  const int first_pid = first.id();
  std::optional<uint64_t> serial = store_client_if_enabled(state, first, 25570, settings, 0);
  ASSERT_TRUE(serial.has_value());
  // Without this watch the client's end could not ring, and the wait below would just run out its
  // 20 s.
  ASSERT_TRUE(with_hosting(state, [](Hosting& h) { return h.end_watched; })) << "the system gives a second hold";
  EXPECT_FALSE(wait_for_wake(state, rung, soon(50ms), serial)) << "it still runs";

  test::kill_process(first_pid);
  EXPECT_TRUE(wait_for_wake(state, rung, soon(20s), serial)) << "its end rang well before the deadline";
  EXPECT_EQ(wake_count(state), rung) << "not a ring of the switch";
  // The same moment seen without a serial: the client has ended, yet this wait lasts its full 50
  // ms and returns false.
  EXPECT_FALSE(wait_for_wake(state, rung, soon(50ms))) << "a wait that watches no client goes on";

  // The next client's wait is not ended by the first one's end.
  stop_client(state);
  ChildProcess second = start(test::lingering_program());
  // stop_client emptied the slot but left hosting on, so this store succeeds and yields a new
  // serial. Neither step rang, which is why `rung` is still current.
  std::optional<uint64_t> next = store_client_if_enabled(state, second, 25570, settings, 0);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(wait_for_wake(state, rung, soon(50ms), next));
  switch_hosting_off(state);
  // The switch rang before this wait began. It still returns true, because the count has moved on
  // from `rung`, so a ring between two waits is not lost.
  EXPECT_TRUE(wait_for_wake(state, rung, soon(20s), next)) << "ended by the switch, which rings too";
}

}  // namespace
}  // namespace qm
