// The JSON value of a text a test writes itself; throws if it is none.
#pragma once

#include "core/json/reader.hpp"

#include <string_view>

namespace qm::test {

inline json::Value parse_json(std::string_view text) { return json::parse(text).value(); }

}  // namespace qm::test
