// Hash-sources of scripts for the content security policy, as the build step
// computes them for the embedded interface files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop::shell {

// "'sha256-" + standard base64 (padded) of the SHA-256 of `script` + "'":
// 53 characters.
std::string script_hash_source(std::string_view script);

// The text of every script element of `html` that has any, byte for byte
// between the end of its opening tag and its closing tag, in document order.
// Tag names match without regard to ASCII case; script elements inside HTML
// comments are skipped, as the browser skips them.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace qm::desktop::shell
