// The bridge's messages from the page: commands, the clipboard, and whatever else arrives.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "shells/shared/bridge.h"
#include "app/commands.h"

namespace qm {
namespace {

using json = nlohmann::ordered_json;

// The page's answer to one message, the command run by a runner as the shells run it.
std::string answer_message(const Shell::CommandHandler& handler, std::string_view message,
                           const std::function<void(const std::string&)>& copy_text) {
  CommandRunner runner(handler);
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> envelope = answer->get_future();
  answer_bridge_message(message, runner, copy_text, [answer](std::string text) { answer->set_value(std::move(text)); });
  return envelope.get();
}

TEST(Bridge, EnvelopesAnswersAndRefusesOddMessages) {
  std::vector<std::pair<std::string, std::string>> calls;
  Shell::CommandHandler handler{[&](std::string_view name, const json& args) -> Result<json> {
                                  calls.push_back({std::string(name), args.dump()});
                                  if (name == "status") return json{{"enabled", false}};
                                  return Error{"请先在设置里填写 Token"};
                                },
                                kOrderedCommands};
  std::string copied;
  auto copy = [&](const std::string& text) { copied = text; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"invoke","command":"status","args":{}})", R"({"ok":true,"value":{"enabled":false}})"},
      {R"({"kind":"invoke","command":"set_enabled","args":{"on":true}})",
       R"({"error":"请先在设置里填写 Token","ok":false})"},
      {R"({"kind":"copy","text":"mc.example.org:25566"})", R"({"ok":true,"value":null})"},
      {R"({"kind":5})", R"({"error":"控制页发来的消息没有指明命令","ok":false})"},
      {R"({"kind":"invoke","command":7})", R"({"error":"控制页发来的消息没有指明命令","ok":false})"},
      {R"([1,2])", R"({"error":"控制页发来的消息不是 JSON 对象","ok":false})"},
      {"not json", R"({"error":"控制页发来的消息不是 JSON 对象","ok":false})"},
  };
  for (const auto& [message, answer] : cases) EXPECT_EQ(answer_message(handler, message, copy), answer) << message;
  EXPECT_EQ(copied, "mc.example.org:25566");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].second, R"({"on":true})");
}

// Depth and size are checked on the raw text before any JSON value is built: 200,000 nested
// arrays once overflowed the stack in the recursive copy and write of the arguments.
TEST(Bridge, RefusesMessagesTooDeepOrTooLargeBeforeReadingThem) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto invoke_with = [](const std::string& args) {
    return R"({"kind":"invoke","command":"status","args":)" + args + "}";
  };
  const std::string deeper = "控制页发来的消息嵌套超过 64 层";
  const std::string larger = "控制页发来的消息超过 1048576 字节";
  struct Case {
    std::string message;
    std::string refusal;  // empty: read as a call of `status` with these arguments
    std::string args;
  };
  const std::vector<Case> cases = {
      {invoke_with(R"({"a":)" + nested(200000) + "}"), deeper, ""},
      // The message's object and `args` make two levels: 62 more are the most there may be.
      {invoke_with(R"({"a":)" + nested(62) + "}"), "", R"({"a":)" + nested(62) + "}"},
      {invoke_with(R"({"a":)" + nested(63) + "}"), deeper, ""},
      {invoke_with(R"([)" + std::string(70, '{') + "}"), deeper, ""},
      // Brackets inside strings are text, escaped quotes included.
      {invoke_with(R"({"s":")" + std::string(100, '[') + R"("})"), "", R"({"s":")" + std::string(100, '[') + R"("})"},
      {invoke_with(R"({"s":"\"\\)" + std::string(100, '{') + R"("})"), "",
       R"({"s":"\"\\)" + std::string(100, '{') + R"("})"},
      {invoke_with(R"({"big":")" + std::string(kMaxBridgeMessageBytes, 'x') + R"("})"), larger, ""},
      {R"({"kind":"copy","text":")" + std::string(kMaxBridgeMessageBytes - 30, 'x') + R"("})", "", ""},
      {"[" + nested(100), deeper, ""},  // not even JSON: refused all the same, and at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    BridgeMessage m = read_bridge_message(c.message);
    if (!c.refusal.empty()) {
      EXPECT_EQ(m.kind, BridgeMessage::Kind::refused);
      EXPECT_EQ(m.text, c.refusal);
    } else if (m.kind == BridgeMessage::Kind::invoke) {
      EXPECT_EQ(m.command, "status");
      EXPECT_EQ(m.args.dump(), c.args);
    } else {
      EXPECT_EQ(m.kind, BridgeMessage::Kind::copy);
    }
  }
  // The refusal is the page's answer, and no command runs.
  int calls = 0;
  Shell::CommandHandler handler{[&](std::string_view, const json&) -> Result<json> {
                                  ++calls;
                                  return json(nullptr);
                                },
                                kOrderedCommands};
  EXPECT_EQ(answer_message(handler, cases[0].message, [](const std::string&) {}),
            R"({"error":")" + deeper + R"(","ok":false})");
  EXPECT_EQ(calls, 0);
}

// The first look stands inside a script element: no text of the program or of a game ends it,
// and the newest published status stands for the look's own.
TEST(Bridge, TheFirstLookStandsInsideAScript) {
  const FirstLook look{R"({"server":"a</script><script>alert(1)</script>"})", R"({"message":""})"};
  const std::string value = first_look_value(look, std::nullopt);
  EXPECT_EQ(value.find('<'), std::string::npos) << value;
  EXPECT_EQ(nlohmann::json::parse(value)["config"]["server"], "a</script><script>alert(1)</script>");
  EXPECT_EQ(nlohmann::json::parse(value)["status"]["message"], "");
  EXPECT_EQ(nlohmann::json::parse(first_look_value(look, R"({"message":"已停止"})"))["status"]["message"], "已停止");
  const std::string script = bridge_script("function () { return {}; }", value);
  EXPECT_NE(script.find("var first = " + value + ";"), std::string::npos) << script;
  EXPECT_NE(bridge_script("function () { return {}; }").find("var first = null;"), std::string::npos);

  NewestStatus newest;
  EXPECT_EQ(newest.get(), std::nullopt);
  newest.note("checkup", "{}");
  EXPECT_EQ(newest.get(), std::nullopt) << "only a status";
  newest.note("status", R"({"a":1})");
  newest.note("status", R"({"a":2})");
  EXPECT_EQ(newest.get(), R"({"a":2})");
}

}  // namespace
}  // namespace qm
