#pragma once
// Strands for connections and sessions, held type-erased.

#include <boost/asio/any_io_executor.hpp>

namespace talvik::net {

// A new strand over the execution context of `ex`. Over an io_context's own executor the
// strand is small enough for any_io_executor to hold in place; a strand over an
// any_io_executor is not, and then every read, write and timer wait on it allocated copies of
// it to track its work. A strand given as `ex` gives a strand beside it (over the same
// context), not one nested in it.
boost::asio::any_io_executor make_io_strand(const boost::asio::any_io_executor& ex);

// Whether `ex` is a strand as made above over an io_context's own executor.
bool is_io_strand(const boost::asio::any_io_executor& ex) noexcept;

}  // namespace talvik::net
