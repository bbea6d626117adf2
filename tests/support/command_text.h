// A command called with its arguments and its answer as JSON texts, as the page writes and
// reads them.
#pragma once

#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/shell.h"

namespace qm::test {

// Through a shell's handler.
inline Result<std::string> call_with_text(const Shell::CommandHandler& handler, std::string_view name,
                                          std::string_view args_json) {
  nlohmann::ordered_json args = nlohmann::ordered_json::parse(args_json, nullptr, false);
  if (args.is_discarded()) return Error{"命令 `" + std::string(name) + "` 的参数不是有效的 JSON"};
  Result<nlohmann::ordered_json> answer = handler.run(name, args);
  if (!answer) return answer.error();
  return answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Straight to the commands.
inline Result<std::string> dispatch_command_json(AppState& state, std::string_view name, std::string_view args_json,
                                                 EventSink* events = nullptr) {
  return call_with_text(
      {[&](std::string_view n, const nlohmann::ordered_json& args) { return dispatch_command(state, n, args, events); },
       kOrderedCommands},
      name, args_json);
}

}  // namespace qm::test
