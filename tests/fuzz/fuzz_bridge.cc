// The envelope of the page's bridge messages, with a command handler that echoes its arguments:
// every message gets one JSON object with a boolean "ok", never a throw or a crash; an answered
// call carries exactly the arguments the message held.
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "shells/shared/bridge.h"
#include "app/commands.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string seen_args;
  bool called = false;
  using json = nlohmann::ordered_json;
  qm::Shell::CommandHandler echo{[&](std::string_view, const json& args) -> qm::Result<json> {
                                   called = true;
                                   seen_args = args.dump(-1, ' ', false, json::error_handler_t::replace);
                                   if (seen_args.size() % 2) return qm::Error{"odd: " + seen_args.substr(0, 16)};
                                   return args;
                                 },
                                 qm::kOrderedCommands};
  std::string copied;
  // The shells' path: a runner runs the command on a worker, the envelope comes back from it.
  qm::CommandRunner runner(echo);
  auto reply = std::make_shared<std::promise<std::string>>();
  std::future<std::string> envelope_text = reply->get_future();
  qm::answer_bridge_message(
      fuzz_bytes(data, size), runner, [&](const std::string& text) { copied = text; },
      [reply](std::string text) { reply->set_value(std::move(text)); });
  std::string answer = envelope_text.get();
  nlohmann::json envelope = nlohmann::json::parse(answer, nullptr, false);
  QM_FUZZ_CHECK(envelope.is_object(), "the answer is not a JSON object");
  QM_FUZZ_CHECK(envelope.contains("ok") && envelope["ok"].is_boolean(), "the answer has no boolean ok");
  if (envelope["ok"].get<bool>()) {
    QM_FUZZ_CHECK(envelope.contains("value"), "an answer without its value");
    if (called)
      QM_FUZZ_CHECK(envelope["value"] == nlohmann::json::parse(seen_args), "the answer is not what the command gave");
  } else {
    QM_FUZZ_CHECK(envelope.contains("error") && envelope["error"].is_string(), "a refusal without its text");
  }
  return 0;
}
