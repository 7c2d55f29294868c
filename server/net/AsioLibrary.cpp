// Asio's own implementation, compiled here once for every part of the
// server instead of inline in each source that uses it.
#include <boost/asio/impl/src.hpp>
