// Boost.Process v2 as the rest of the code includes it. In Boost 1.81 its
// configuration header relies on boost::optional, boost::io::quoted, Boost
// type traits, Asio's throw_error and
// <type_traits> and <memory> arriving through Boost.Filesystem, which we do not use
// (BOOST_PROCESS_USE_STD_FS), so they are included here first.
#pragma once

#include <boost/asio/detail/throw_error.hpp>
#include <boost/io/quoted.hpp>
#include <boost/optional.hpp>
#include <boost/type_traits/remove_pointer.hpp>
#include <memory>
#include <type_traits>

#include <boost/process/v2.hpp>
