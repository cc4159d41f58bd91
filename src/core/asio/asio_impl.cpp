// The one compiled copy of Asio.
#include <boost/asio/impl/src.hpp>
