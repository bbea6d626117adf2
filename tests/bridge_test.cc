// The bridge's messages from the page: commands, the clipboard, and whatever else arrives.
#include <gtest/gtest.h>

#include "window_shell.h"

namespace qm {
namespace {

// Feeds raw page messages to WindowShell::answer_message and compares the JSON text it returns.
// The handler records each call and knows only "status", so any other command shows how a
// handler's error is passed back. Replies are compared as whole strings, so key order and spacing
// count too.
TEST(Bridge, EnvelopesAnswersAndRefusesOddMessages) {
  std::vector<std::pair<std::string, std::string>> calls;
  Shell::CommandHandler handler = [&](std::string_view name, std::string_view args) -> Result<std::string> {
    calls.push_back({std::string(name), std::string(args)});
    if (name == "status") return std::string(R"({"enabled":false})");
    return Error{"请先在设置里填写 Token"};
  };
  std::string copied;
  auto copy = [&](const std::string& text) { copied = text; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"invoke","command":"status","args":{}})", R"({"ok":true,"value":{"enabled":false}})"},
      {R"({"kind":"invoke","command":"set_enabled","args":{"on":true}})", R"({"error":"请先在设置里填写 Token","ok":false})"},
      {R"({"kind":"copy","text":"mc.example.org:25566"})", R"({"ok":true,"value":null})"},
      {R"({"kind":5})", R"({"error":"the bridge message names no command","ok":false})"},
      {R"({"kind":"invoke","command":7})", R"({"error":"the bridge message names no command","ok":false})"},
      {R"([1,2])", R"({"error":"the bridge message is not a JSON object","ok":false})"},
      {"not json", R"({"error":"the bridge message is not a JSON object","ok":false})"},
  };
  for (const auto& [message, answer] : cases) EXPECT_EQ(WindowShell::answer_message(handler, message, copy), answer) << message;
  EXPECT_EQ(copied, "mc.example.org:25566");
  // Seven messages go in, but only the two invokes with a string command may reach the handler;
  // the copy and the malformed ones are answered without it.
  ASSERT_EQ(calls.size(), 2u);
  // The handler gets the arguments as JSON text, not as a parsed value.
  EXPECT_EQ(calls[1].second, R"({"on":true})");
}

}  // namespace
}  // namespace qm
