// Results as values. Every fallible operation returns Expected<T, E>; each
// error type gets one alias (the gateway's Result<T> carries a GatewayError),
// so a later move to std::expected touches this header alone.
#pragma once

#include <tl/expected.hpp>

namespace qm {

template <class T, class E>
using Expected = tl::expected<T, E>;

using tl::unexpected;
using tl::make_unexpected;

}  // namespace qm
