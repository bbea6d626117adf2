// Where published events go: the shell hands them to the page; tests record them.
#pragma once

#include <string_view>

namespace qm {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // May be called from any thread. Failures are the sink's own business.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace qm
