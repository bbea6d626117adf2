// The messages of the page's bridge as the program reads them, and the answers it sends back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"

namespace qm {

// Far above anything the page sends (its largest message, the settings, is a few hundred
// bytes and three levels deep), far below what would exhaust memory or the stack: copying and
// writing a JSON value recurse once per level.
constexpr size_t kMaxBridgeMessageBytes = 1024 * 1024;
constexpr int kMaxBridgeDepth = 64;

struct BridgeMessage {
  enum class Kind { invoke, copy, refused };
  Kind kind = Kind::refused;
  std::string command;    // invoke: the command's name
  std::string args_json;  // invoke: its arguments, as compact JSON
  std::string text;       // copy: the text to copy; refused: why
};

// Reads one message. Its size and its nesting are checked on the raw text, before any JSON
// value is built from it.
BridgeMessage read_bridge_message(std::string_view message_json);

// Why a message over kMaxBridgeMessageBytes is refused (a transport that refuses it before
// reading it says the same).
std::string bridge_too_large_reason();

// The JSON envelope the page's bridge reads: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string bridge_answer(const Result<std::string>& answer);

}  // namespace qm
