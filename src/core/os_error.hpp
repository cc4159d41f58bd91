// The text of an operating-system error number as the system shows it to
// users and in event payloads: "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace qm {

std::string os_error_text(int error);

}  // namespace qm
