/*
 * Turns the page's JSON messages into commands and their results back into JSON text, and builds
 * the script through which the page makes its calls. A raw message is first classified as a call,
 * a copy or a refusal; a call goes on to the runner, while the other two are answered on the
 * calling thread. Each outcome leaves through bridge_answer, so the page has one envelope shape to
 * read. No state is kept between calls.
 */
#include "shells/shared/bridge.h"

#include <nlohmann/json.hpp>

namespace qm {
namespace {

using json = nlohmann::ordered_json;

// True when arrays and objects in a JSON text nest deeper than `limit`, found in one pass
// without recursion. Brackets inside strings do not count. On a text that is not JSON the
// answer means nothing, but the parser refuses that text anyway.
bool nested_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  // An escaped quote must not end the string: in "\"[" the bracket still counts as text, because
  // `escaped` swallows the quote after the backslash.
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
      // Depth equal to the limit passes: with a limit of 64, the 65th bracket open at once ends
      // the scan.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Every shell's page gets this object; only the transport differs.
constexpr std::string_view kScriptHead = R"JS(
(function () {
  'use strict';
  if (window.__quillmarsh) return;
  var listeners = {};
  function emit(event, payload) {
    (listeners[event] || []).forEach(function (callback) {
      try { callback(payload); } catch (e) {}
    });
  }
  var first = )JS";

// Closes the assignment to `first` and opens a parenthesis, so the transport's function expression
// can be called on the spot with (emit, first) when the tail follows.
constexpr std::string_view kScriptTransport = R"JS(;
  var transport = ()JS";

// `invoke` unwraps the envelope: its promise yields `value`, or rejects with `error` when `ok` is
// false. `start` comes last, so events it causes find window.__quillmarsh in place.
constexpr std::string_view kScriptTail = R"JS()(emit, first);
  Object.defineProperty(window, '__quillmarsh', {
    value: Object.freeze({
      // Always a promise: a message that cannot even be sent is a refused call too.
      invoke: function (command, args) {
        return new Promise(function (resolve) {
          resolve(transport.post({ kind: 'invoke', command: String(command), args: args || {} }));
        }).then(function (answer) {
          if (answer.ok) return answer.value;
          throw answer.error;
        });
      },
      listen: function (event, callback) {
        (listeners[event] = listeners[event] || []).push(callback);
      },
      copy: function (text) { transport.copy(String(text)); },
      first: first,
      __emit: emit
    })
  });
  if (transport.start) transport.start();
})();
)JS";

BridgeMessage refused(std::string why) {
  BridgeMessage m;
  m.text = std::move(why);
  return m;
}

}  // namespace

std::string bridge_too_large_reason() {
  return "控制页发来的消息超过 " + std::to_string(kMaxBridgeMessageBytes) + " 字节";
}

BridgeMessage read_bridge_message(std::string_view message_json) {
  if (message_json.size() > kMaxBridgeMessageBytes) return refused(bridge_too_large_reason());
  if (nested_deeper_than(message_json, kMaxBridgeDepth))
    return refused("控制页发来的消息嵌套超过 " + std::to_string(kMaxBridgeDepth) + " 层");
  // With exceptions off, bad JSON gives a discarded value, which is no object, so it shares the
  // refusal of valid non-objects such as 5.
  json message = json::parse(message_json, nullptr, false);
  if (!message.is_object()) return refused("控制页发来的消息不是 JSON 对象");
  auto kind = message.find("kind");
  const std::string k = kind != message.end() && kind->is_string() ? kind->get<std::string>() : "";
  // A copy without a string `text` falls through to the next check and is refused there, since its
  // kind is not "invoke".
  if (k == "copy" && message.contains("text") && message["text"].is_string()) {
    BridgeMessage m;
    m.kind = BridgeMessage::Kind::copy;
    m.text = message["text"].get<std::string>();
    return m;
  }
  if (k != "invoke" || !message.contains("command") || !message["command"].is_string())
    return refused("控制页发来的消息没有指明命令");
  BridgeMessage m;
  m.kind = BridgeMessage::Kind::invoke;
  m.command = message["command"].get<std::string>();
  // Absent arguments leave the default empty object; present ones are passed on whatever their
  // JSON type, so a handler may get null or an array.
  if (auto args = message.find("args"); args != message.end()) m.args = std::move(*args);
  return m;
}

std::string bridge_answer(const Result<json>& answer) {
  // The failure's keys in the order they always had.
  json envelope =
      answer ? json{{"ok", true}, {"value", answer.value()}} : json{{"error", answer.error().message}, {"ok", false}};
  // Invalid UTF-8, possible in an error's text, is replaced; the default mode would throw and
  // leave the page without an answer.
  return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer_bridge_message(std::string_view message_json, CommandRunner& runner,
                           const std::function<void(const std::string& text)>& copy_text,
                           std::function<void(std::string envelope)> reply) {
  BridgeMessage message = read_bridge_message(message_json);
  switch (message.kind) {
    case BridgeMessage::Kind::copy:
      if (copy_text) copy_text(message.text);
      return reply(bridge_answer(json(nullptr)));
    case BridgeMessage::Kind::refused:
      return reply(bridge_answer(Error{message.text}));
    case BridgeMessage::Kind::invoke:
      break;
  }
  // The command and arguments are owned copies, so the caller's buffer behind `message_json` may
  // go once this returns.
  runner.submit(std::move(message.command), std::move(message.args),
                [reply = std::move(reply)](Result<json> answer) { reply(bridge_answer(answer)); });
}

std::string bridge_script(std::string_view transport, std::string_view first) {
  std::string script(kScriptHead);
  script.append(first);
  script.append(kScriptTransport);
  script.append(transport);
  script.append(kScriptTail);
  return script;
}

std::string first_look_value(const FirstLook& look, const std::optional<std::string>& newest_status) {
  std::string value =
      "{\"config\":" + look.config_json + ",\"status\":" + newest_status.value_or(look.status_json) + "}";
  // In JSON a "<" stands only inside a string, where its escape means the same.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

}  // namespace qm
