// URL helpers that follow the WHATWG URL Standard, the rules browsers apply:
// whether a text parses as an absolute URL, and the
// application/x-www-form-urlencoded serializer.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// Runs the standard's basic URL parser without a base and reports whether it
// fails; only the syntax counts, so any scheme passes ("mailto:x",
// "foo://h"). The error is the standard's name of the failure, such as
// "missing-scheme-non-relative-URL", "host-missing", "port-out-of-range" or
// "domain-to-ASCII". International domain names are checked with UTS #46 as
// the standard asks (ICU).
Expected<void, std::string> check_absolute_url(std::string_view text);
inline bool is_absolute_url(std::string_view text) { return check_absolute_url(text).has_value(); }

// One name or value as the form serializer writes it: a blank becomes "+";
// ASCII letters, digits and "*-._" stay; every other byte is %XX with
// upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;
// name=value pairs joined by "&", each side serialized as above.
std::string form_urlencode(const FormPairs& pairs);

}  // namespace qm
