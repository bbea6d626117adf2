#include "tests/support/machine_locks.h"

#include <optional>
#include <sstream>

#include "tests/support/support.h"

namespace qm::test {
namespace {

// Taken as the program starts, before any test: the variable is set for a test's run alone,
// never for the listing of the tests that the build does.
const bool held = [] {
  std::optional<std::string> names = get_env("QM_TEST_MACHINE_LOCKS");
  if (!names) return false;
  std::istringstream list(*names);
  for (std::string name; std::getline(list, name, ',');)
    if (!name.empty()) hold_machine_lock(name);
  // The programs the test starts are not the test: a copy of this program among them (a helper)
  // would wait for ever for the lock its test holds.
  set_env("QM_TEST_MACHINE_LOCKS", std::nullopt);
  return true;
}();

}  // namespace
}  // namespace qm::test
