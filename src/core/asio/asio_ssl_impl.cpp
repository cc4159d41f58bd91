// The one compiled copy of Asio's TLS layer.
#include <boost/asio/ssl/impl/src.hpp>
