#include "tests/support/machine_locks.h"

namespace qm::test {

// The Windows tests' Java processes are wine's, which only the wine prefix of their own run
// lists: nothing of theirs is shared with another run.
void hold_machine_lock(const std::string&) {}

}  // namespace qm::test
