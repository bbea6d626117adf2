/*
 * Turns the raw text of a page's message into a BridgeMessage, and a command's result into the
 * envelope the page reads. Reading goes from cheap to costly: size, then nesting, then the parse,
 * then the choice by kind. Bad input never throws here; it comes back as a refused message whose
 * text says why.
 */
#include "bridge.h"

#include <nlohmann/json.hpp>

namespace qm {
namespace {

using json = nlohmann::json;

// True when arrays and objects in a JSON text nest deeper than `limit`, found in one pass
// without recursion. Brackets inside strings do not count. On a text that is not JSON the
// answer means nothing, but the parser refuses that text anyway.
bool nested_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 64, the 64th open bracket passes and the 65th ends the scan.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

BridgeMessage refused(std::string why) {
  BridgeMessage m;
  m.text = std::move(why);
  return m;
}

}  // namespace

std::string bridge_too_large_reason() {
  return "the bridge message is larger than " + std::to_string(kMaxBridgeMessageBytes) + " bytes";
}

BridgeMessage read_bridge_message(std::string_view message_json) {
  if (message_json.size() > kMaxBridgeMessageBytes) return refused(bridge_too_large_reason());
  // Must come before the parse: writing args back out below recurses once per level, so this
  // bounds its stack use.
  if (nested_deeper_than(message_json, kMaxBridgeDepth))
    return refused("the bridge message is nested deeper than " + std::to_string(kMaxBridgeDepth) + " levels");
  // With exceptions off, text that is not JSON gives a discarded value, which fails the object
  // check like an array or a number does.
  json message = json::parse(message_json, nullptr, false);
  if (!message.is_object()) return refused("the bridge message is not a JSON object");
  auto kind = message.find("kind");
  const std::string k = kind != message.end() && kind->is_string() ? kind->get<std::string>() : "";
  if (k == "copy" && message.contains("text") && message["text"].is_string()) {
    BridgeMessage m;
    m.kind = BridgeMessage::Kind::copy;
    m.text = message["text"].get<std::string>();
    return m;
  }
  // A missing or unknown kind, and a copy without a string text, end up here too.
  if (k != "invoke" || !message.contains("command") || !message["command"].is_string())
    return refused("the bridge message names no command");
  BridgeMessage m;
  m.kind = BridgeMessage::Kind::invoke;
  m.command = message["command"].get<std::string>();
  // Args of any JSON type pass through; only a missing one becomes an empty object.
  m.args_json = message.contains("args") ? message["args"].dump(-1, ' ', false, json::error_handler_t::replace) : "{}";
  return m;
}

std::string bridge_answer(const Result<std::string>& answer) {
  // The value is spliced in unparsed, so it must already be JSON: null gives
  // {"ok":true,"value":null}, and a string needs its own quotes.
  if (answer) return "{\"ok\":true,\"value\":" + answer.value() + "}";
  // An error message may hold bytes that are not UTF-8; the default handler would throw on them,
  // this one substitutes a replacement character.
  return json({{"ok", false}, {"error", answer.error().message}}).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qm
