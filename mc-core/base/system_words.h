// The system's errors in the player's words: a Chinese sentence with what to do, the system's
// own description kept as a detail to copy.
#pragma once

#include "result.h"

namespace qm {

// An error that came from the system (one with a code and no detail yet) becomes the sentence
// for its kind (no space, no permission, a read-only disk, a path too long, ...), its own words
// and number the detail; any other error is returned as it is.
Error in_players_words(const Error& e);

// `lead` and then the error in the player's words, its detail kept.
Error led_by(const std::string& lead, const Error& e);

}  // namespace qm
