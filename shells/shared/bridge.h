// The page's bridge, the same in every shell: the script that gives the page its view of the
// program, the messages as the program reads them, and the answers it sends back.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shells/shared/command_runner.h"
#include "mc-core/base/result.h"
#include "app/shell.h"

namespace qm {

// Far above anything the page sends (its largest message, the settings, is a few hundred
// bytes and three levels deep), far below what would exhaust memory or the stack: copying and
// writing a JSON value recurse once per level.
constexpr size_t kMaxBridgeMessageBytes = 1024 * 1024;
constexpr int kMaxBridgeDepth = 64;

struct BridgeMessage {
  enum class Kind { invoke, copy, refused };
  Kind kind = Kind::refused;
  std::string command;                                             // invoke: the command's name
  nlohmann::ordered_json args = nlohmann::ordered_json::object();  // invoke: its arguments
  std::string text;                                                // copy: the text to copy; refused: why
};

// Reads one message: the one parse of it on its way to a command. Its size and its nesting are
// checked on the raw text, before any JSON value is built from it.
BridgeMessage read_bridge_message(std::string_view message_json);

// Why a message over kMaxBridgeMessageBytes is refused (a transport that refuses it before
// reading it says the same).
std::string bridge_too_large_reason();

// The JSON envelope the page's bridge reads: {"ok":true,"value":...} or {"ok":false,"error":"..."},
// the one print of a command's answer.
std::string bridge_answer(const Result<nlohmann::ordered_json>& answer);

// Answers one message of the page: a call runs on `runner`, a text to copy goes to `copy_text`,
// anything else is refused. `reply` gets the envelope exactly once: on the calling thread when
// no command runs, else on the runner's worker.
void answer_bridge_message(std::string_view message_json, CommandRunner& runner,
                           const std::function<void(const std::string& text)>& copy_text,
                           std::function<void(std::string envelope)> reply);

// The page's view of the program, the object window.__quillmarsh (invoke a command, listen to
// an event, copy a text, and `first`, what the page shows before any answer comes), frozen and
// not writable, so that the page cannot replace it. It runs before the page's own script.
// `transport` is the shell's part: a JavaScript function expression that is given
// emit(event, payload) and the first look (null for none) and returns {post, copy, start}:
// post(message) sends a message and gives a promise of the answer's envelope as an object;
// copy(text) copies; start(), when given, runs once the object is in place. `first` is
// first_look_value's text, or "null" for none.
std::string bridge_script(std::string_view transport, std::string_view first = "null");

// `first`'s value: {"config":...,"status":...}, the status the newest one published when there
// is one (it carries the supervisor's own line), else the look's own. Written to stand inside a
// script element: no "<" in it ends the element.
std::string first_look_value(const FirstLook& look, const std::optional<std::string>& newest_status);

// The newest "status" event a shell has sent, for the next page's first look. Any thread.
class NewestStatus {
 public:
  void note(std::string_view event, std::string_view payload_json) {
    if (event != "status") return;
    std::lock_guard hold(lock_);
    newest_ = std::string(payload_json);
  }
  std::optional<std::string> get() const {
    std::lock_guard hold(lock_);
    return newest_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::string> newest_;
};

}  // namespace qm
