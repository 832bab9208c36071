// The server's TLS settings: a certificate chain and its key, TLS 1.2 and
// 1.3 only, and for TLS 1.2 only forward-secret AEAD ciphers (ECDHE with
// AES-GCM or ChaCha20-Poly1305); no compression, no renegotiation. The
// context is made once at start and shared, read-only, by every connection;
// the certificate and key it hands each new handshake come from a
// TlsCredentials, which a reload may replace while connections run.
#pragma once

#include <openssl/ossl_typ.h>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "mutex.h"

namespace host {

// The certificate chain and key that every new handshake uses. Load and
// Reload read both files before anything changes, so a bad file keeps what
// was loaded before. Thread-safe.
class TlsCredentials {
 public:
  TlsCredentials() = default;
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  // Reads the PEM files `cert_file` (the certificate, then any intermediate
  // ones) and `key_file` (its private key, which must be readable by its
  // owner alone) and uses them from the next handshake on. False with
  // `*error` naming the file and the reason (a key readable by group or
  // others names its mode) when either cannot be used, or the key is not
  // the certificate's; what was loaded before stays then. `*changed`, when
  // not null, tells whether the certificate or the key differ from before.
  bool Load(const std::string& cert_file, const std::string& key_file, std::string* error,
            bool* changed = nullptr);

  // The certificate's subject and end of validity, for the log: "CN=nas,
  // valid until Mar  1 12:00:00 2029 GMT"; "" before a Load.
  std::string Describe() const;

  // Hands the current certificate, chain and key to `ssl`; 1 on success, 0
  // when none is loaded or OpenSSL refuses (as SSL_CTX_set_cert_cb wants).
  int UseFor(SSL* ssl) const;
  // The same for every connection of `context` that no callback serves.
  int UseFor(SSL_CTX* context) const;

 private:
  struct Pair;
  std::shared_ptr<const Pair> Current() const;

  mutable qiro::Mutex mu_;
  std::shared_ptr<const Pair> current_ GUARDED_BY(mu_);
};

// A server context from the PEM files `cert_file` and `key_file` (see
// TlsCredentials::Load). Null with `*error` naming the file and the reason
// when either cannot be used. With `credentials` (not null), the context
// takes each handshake's certificate and key from it, loaded here, so that
// TlsCredentials::Load swaps them later; it must outlive the context.
std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(
    const std::string& cert_file, const std::string& key_file, std::string* error,
    const std::shared_ptr<TlsCredentials>& credentials = nullptr);

}  // namespace host
