// The server's TLS settings: a certificate chain and its key, TLS 1.2 and
// 1.3 only, and for TLS 1.2 only forward-secret AEAD ciphers (ECDHE with
// AES-GCM or ChaCha20-Poly1305); no compression, no renegotiation. The
// context is made once at start and shared, read-only, by every connection.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace host {

// A server context from the PEM files `cert_file` (the certificate, then
// any intermediate ones) and `key_file` (its private key). Null with
// `*error` naming the file and OpenSSL's reason when either cannot be read,
// or the key is not the certificate's.
std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& cert_file,
                                                          const std::string& key_file,
                                                          std::string* error);

}  // namespace host
