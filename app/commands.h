// The commands the page calls, behind one dispatcher that knows nothing of the window.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/event_sink.h"
#include "mc-core/base/result.h"
#include "app/shell.h"
#include "app/state.h"

namespace qm {

// The commands that change the settings or the switch: start-up hands them to the shell with the
// command handler, and the shell runs them one at a time, in the order they came.
extern const std::set<std::string, std::less<>> kOrderedCommands;

// The page's first look: `get_config`'s answer and the status at a glance (status.h).
FirstLook first_look(AppState& state);

// The player's guide (docs/GUIDE.md), compiled into the program: the command `guide` answers it.
std::string_view embedded_guide();

// A command's name (exact) and its named arguments, as the bridge read them, in; one JSON value
// or a failure text out (the bridge prints it once, in its answer).
// `events`, when given, receives what a command tells while it runs (the check-up's rows).
Result<nlohmann::ordered_json> dispatch_command(AppState& state, std::string_view name,
                                                const nlohmann::ordered_json& args, EventSink* events = nullptr);

}  // namespace qm
