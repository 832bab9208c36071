/*
 * Builds the server's OpenSSL context step by step: options, protocol versions and ciphers,
 * certificate chain, key, and a last check that the two belong together. The certificate goes in
 * before the key because the key is compared with it. A step that fails writes *error and returns
 * null, and the unique_ptr frees the half-built context.
 */
#include "tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace host {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2's forward-secret AEAD suites; TLS 1.3's own suites are all such.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// OpenSSL's reason for the last failure, and the queue emptied.
std::string OpenSslReason() {
  std::string reason;
  // Each call removes the oldest entry of this thread's queue, so the text left at the end is the
  // newest one.
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    reason = text;  // the last is the outermost
  }
  return reason.empty() ? "unknown reason" : reason;
}

}  // namespace

std::unique_ptr<ssl::context> MakeTlsContext(const std::string& cert_file,
                                             const std::string& key_file, std::string* error) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // The queue outlives the calls that filled it; clearing it keeps earlier failures on this thread
  // out of the reasons given below.
  ERR_clear_error();
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                       ssl::context::single_dh_use);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  // These calls return 1 on success. The cipher list governs TLS 1.2 here; OpenSSL keeps the 1.3
  // suites in a separate setting.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    *error = "cannot set the TLS versions and ciphers: " + OpenSslReason();
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1) {
    *error = "cannot use the certificate " + cert_file + ": " + OpenSslReason();
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Read once and kept: reading empties the queue, so a second call would give "unknown reason".
    const std::string reason = OpenSslReason();
    *error = reason.find("key values mismatch") != std::string::npos
                 ? "the key " + key_file + " is not the key of the certificate " + cert_file
                 : "cannot use the key " + key_file + ": " + reason;
    return nullptr;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    *error = "the key " + key_file + " is not the key of the certificate " + cert_file;
    return nullptr;
  }
  return context;
}

}  // namespace host
