// The port of a URL, read once for every connection made to one. A unit of
// its own, apart from url.cpp and its ICU, so that the bridge can use it.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The port as written after the host's ":", read as a number: nullopt for an
// empty port (the scheme's default applies). Digits only, at most 65535; the
// error is the URL Standard's name of the failure, "port-invalid" or
// "port-out-of-range". A text such as "76647" must never reach the resolver,
// which takes it modulo 65536.
Expected<std::optional<std::uint16_t>, std::string> read_url_port(std::string_view digits);

// The port text of `url` as written: all that follows the host's ":" up to
// the end of the authority (the first "/", "?" or "#", or the end of the
// text); nullopt when the URL has no authority or its host names no port.
// Read with read_url_port. Boost.URL ends a port at its first non-digit and
// takes the rest for the path ("ws://h:1e3/x" as port 1 and path "e3/x"),
// so its port() must not be the one read.
std::optional<std::string_view> written_url_port(std::string_view url);

}  // namespace qm
