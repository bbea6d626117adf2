// What the download tests record of a transfer's progress.
#pragma once

#include <vector>

#include "mc-core/platform/http.h"

namespace qm::test {

// Every progress report a download gave, in order.
struct ProgressReports {
  std::vector<platform::TransferProgress> seen;
  platform::ProgressFn fn() {
    return [this](const platform::TransferProgress& p) { seen.push_back(p); };
  }
};

}  // namespace qm::test
