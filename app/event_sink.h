// Where published events go: the shell hands them to the page; tests record them.
#pragma once

#include <string_view>

namespace qm {

struct RunStatus;  // status.h

class EventSink {
 public:
  virtual ~EventSink() = default;
  // May be called from any thread. Failures are the sink's own business.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // A status, as the record it is: a sink that reads it itself (the notification area's icon)
  // reads the record, not its text. By default it goes on as the event "status" (status.cc).
  virtual void emit_status(const RunStatus& status);
};

}  // namespace qm
