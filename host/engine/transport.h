// A connection's byte stream: a TCP socket, or TLS over it. One type for
// both, chosen per connection when it is accepted, so that the session's
// reads, writes and Beast's HTTP parsing are written once. It meets Asio's
// AsyncReadStream and AsyncWriteStream for completion handlers (each call
// returns nothing); like the socket under it, it allows one read and one
// write at a time, from the connection's strand. Not thread-safe.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace host {

class Transport {
 public:
  // The connection's strand, by its own type rather than a type-erased
  // executor: every completion of the connection is run through it.
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;
  using TlsStream = boost::asio::ssl::stream<Socket>;
  using executor_type = Socket::executor_type;

  // Plain TCP.
  explicit Transport(Socket socket) : plain_(std::move(socket)) {}
  // TLS with `context` (shared by every connection), to be started with
  // AsyncHandshake.
  Transport(Socket socket, boost::asio::ssl::context& context)
      : tls_(std::make_unique<TlsStream>(std::move(socket), context)) {}

  bool tls() const { return tls_ != nullptr; }
  Socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  executor_type get_executor() { return socket().get_executor(); }

  // The server's side of the TLS handshake; calls `handler` at once, with
  // no error, on a plain connection.
  template <class Handler>
  void AsyncHandshake(Handler&& handler) {
    if (tls_) {
      tls_->async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(handler));
    } else {
      boost::asio::post(get_executor(),
                        [handler = std::forward<Handler>(handler)]() mutable {
                          handler(boost::system::error_code());
                        });
    }
  }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  std::optional<Socket> plain_;
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace host
