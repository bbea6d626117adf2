// Locks that reach past one test run. What a test holds through ctest's resource locks is kept
// from the other tests of its own run only; two runs of one account side by side (a flake hunt
// beside a full run, two clones) would still meet, for example in the Java processes that every
// discovery of the account reads. A test that holds such a resource is given its name in
// QM_TEST_MACHINE_LOCKS by its run (tests/CMakeLists.txt) and holds a lock of that name from
// its start to its end.
#pragma once

#include <string>

namespace qm::test {

// Waits until no other process holds the lock `name`, then holds it until this process ends.
void hold_machine_lock(const std::string& name);

}  // namespace qm::test
