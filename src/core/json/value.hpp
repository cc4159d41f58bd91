// The JSON value of the whole system: nlohmann's json, whose objects are
// std::maps, so members always come out in byte order of their keys.
#pragma once

#include <nlohmann/json.hpp>

namespace qm::json {

using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

}  // namespace qm::json
