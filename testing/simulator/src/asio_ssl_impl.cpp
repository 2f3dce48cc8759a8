// Boost.Asio's TLS layer, compiled once (BOOST_ASIO_SEPARATE_COMPILATION); only the simulator uses it.
#include <boost/asio/ssl/impl/src.hpp>
