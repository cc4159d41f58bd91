// The media type of a served file, from its name's extension.
#pragma once

#include <string_view>

namespace qm::desktop::shell {

// "text/html; charset=utf-8" for ".html", "text/javascript; charset=utf-8"
// for ".js" and so on; "application/octet-stream" for an unknown or missing
// extension. The extension is compared without regard to ASCII case.
std::string_view content_type_for(std::string_view path);

}  // namespace qm::desktop::shell
