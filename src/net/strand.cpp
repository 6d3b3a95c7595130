/*
 * Makes strands directly over an io_context's executor where it can find one, first taking off a
 * strand that already wraps it.
 */
#include "net/strand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace talvik::net {

namespace asio = boost::asio;

asio::any_io_executor make_io_strand(const asio::any_io_executor& ex) {
  asio::any_io_executor base = ex;
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    base = s->get_inner_executor();
  } else if (const auto* io = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(io->get_inner_executor());
  }
  if (const auto* io = base.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(base);
}

// False for a strand over any_io_executor, which make_io_strand returns when it finds no
// io_context executor underneath.
bool is_io_strand(const asio::any_io_executor& ex) noexcept {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

}  // namespace talvik::net
