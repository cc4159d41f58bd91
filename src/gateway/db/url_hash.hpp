// Key of a server URL's stored OAuth credentials and of its OAuth locks.
#pragma once

#include <string>
#include <string_view>

namespace qm::gateway {

// Lower-case hexadecimal SHA-256 of the URL's bytes exactly as given: no
// trimming, no case folding, no other normalisation.
std::string url_hash(std::string_view url);

}  // namespace qm::gateway
