// Lets Beast read and write HTTP messages over our Stream.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include "http/stream.h"

namespace vintrel::http::detail {

class BeastIO {
 public:
  explicit BeastIO(Stream& s) : s_(s) {}

  // The stream's own error behind the last failed call, if any.
  const std::optional<base::Error>& error() const { return err_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = s_.read(b.data(), b.size());
      if (!r) {
        if (r.error().is(ErrEOF)) {
          ec = boost::asio::error::eof;
        } else {
          err_ = std::move(r).error();
          ec = boost::asio::error::broken_pipe;
        }
        return 0;
      }
      ec = {};
      return *r;
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (auto r = s_.write(b.data(), b.size()); !r) {
        err_ = std::move(r).error();
        ec = boost::asio::error::broken_pipe;
        return total;
      }
      total += b.size();
    }
    ec = {};
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }

 private:
  Stream& s_;
  std::optional<base::Error> err_;
};

}  // namespace vintrel::http::detail
