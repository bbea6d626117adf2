// The operating system's own errors, kept with their category so that a number is never read
// as another system's.
#pragma once

#include <string>
#include <system_error>

#include "mc-core/base/result.h"

namespace qm::platform {

// The category of this system's error numbers: errno values on POSIX; GetLastError() and
// WSAGetLastError() values on Windows. Its messages are the system's own descriptions.
const std::error_category& os_category();

// The system's description of one of its error numbers, e.g. "No such file or directory".
std::string os_error_text(int code);

// An Error with the system's description of the number and the number in os_category().
Error os_error(int code);

// True when the system's error says that security software (an antivirus) refused a file or
// removed it: Windows's "virus or potentially unwanted software" errors. Never on POSIX, whose
// systems have no such error.
bool is_security_software_error(const std::error_code& code);

}  // namespace qm::platform
