// The system's errors in the player's words: a Chinese sentence with what to do, the system's
// own description kept as a detail to copy.
#pragma once

#include "mc-core/base/result.h"

namespace qm {

// An error in the system's English words (one with a code, no detail yet and no text of the
// player's language) becomes the sentence for its kind (no space, no permission, a read-only
// disk, a path too long, ...), those words and the number the detail; any other error is
// returned as it is.
Error in_players_words(const Error& e);

// `lead` and then the error in the player's words, its detail kept.
Error led_by(const std::string& lead, const Error& e);

}  // namespace qm
