/*
 * Loads a PEM certificate chain and key, checks that they belong together and builds the server's
 * TLS context from them. Load fills a fresh Pair without the lock and swaps it in under mu_ as its
 * last step; readers copy the shared_ptr through Current and then work unlocked, so a replaced
 * pair lives until its last user lets go. MakeTlsContext loads first, then installs the pair on
 * the context and, given the caller's credentials, adds a callback that fetches the current pair
 * for each handshake. OpenSSL queues errors per thread, so the queue is cleared ahead of steps
 * whose failure OpenSslReason reports.
 */
#include "tls_context.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2's forward-secret AEAD suites; TLS 1.3's own suites are all such.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// A certificate chain or key file larger than this is not one.
constexpr off_t kMaxPemBytes = 1 << 20;

// OpenSSL's reason for the last failure, and the queue emptied.
std::string OpenSslReason() {
  std::string reason;
  // ERR_get_error removes the oldest entry first, so running until it returns 0 leaves the newest
  // in `reason` and nothing behind to be mistaken for a later call's failure.
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    reason = text;  // the last is the outermost
  }
  return reason.empty() ? "unknown reason" : reason;
}

// The mask drops the file type bits that st_mode also carries: 0100640 is shown as "0640".
std::string ModeText(mode_t mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The contents of the regular file `path`, opened without blocking and
// judged by the opened descriptor (a path swapped after a check cannot slip
// in). With `owner_only`, a file readable by group or others is refused.
bool ReadPemFile(const std::string& path, const char* what, bool owner_only, std::string* text,
                 std::string* error) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat could
  // refuse it. O_NOCTTY keeps a terminal device from becoming the process's controlling terminal.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = std::string("cannot read the ") + what + " " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    *error = std::string("cannot read the ") + what + " " + path + ": " + strerror(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_size > kMaxPemBytes) {
    *error = std::string("the ") + what + " " + path + " is not a regular file of at most 1 MiB";
    ok = false;
  } else if (owner_only && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *error = std::string("the ") + what + " " + path + " is readable by group or others (mode " +
             ModeText(st.st_mode) + "); it must be its owner's alone: chmod 0600 " + path;
    ok = false;
  }
  text->clear();
  // Skipped when a check above failed, so that all paths past the open reach the one close. The
  // size is tested again while reading because the file may grow after fstat.
  while (ok) {
    char buffer[16384];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read the ") + what + " " + path + ": " + strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > static_cast<size_t>(kMaxPemBytes)) {
      *error = std::string("the ") + what + " " + path + " is larger than 1 MiB";
      ok = false;
    }
  }
  close(fd);
  return ok;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Returns the raw digest bytes, not hex, as they are only compared; "" when hashing fails.
std::string Sha256Of(const unsigned char* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

// One certificate chain with its key, as loaded; never changed after.
struct TlsCredentials::Pair {
  // Each of these free functions accepts null, so a Pair that Load abandons half filled is
  // released correctly too.
  ~Pair() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;  // the intermediate certificates
  EVP_PKEY* key = nullptr;
  std::string cert_digest, key_digest;  // what a reload compares
};

TlsCredentials::~TlsCredentials() = default;

std::shared_ptr<const TlsCredentials::Pair> TlsCredentials::Current() const {
  qiro::MutexLock lock(&mu_);
  return current_;
}

bool TlsCredentials::Load(const std::string& cert_file, const std::string& key_file,
                          std::string* error, bool* changed) {
  std::string cert_text, key_text;
  if (!ReadPemFile(key_file, "key", true, &key_text, error) ||
      !ReadPemFile(cert_file, "certificate", false, &cert_text, error)) {
    return false;
  }
  ERR_clear_error();
  auto pair = std::make_shared<Pair>();
  BioPtr cert_bio(BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size())));
  // The AUX reader also accepts the "TRUSTED CERTIFICATE" PEM form. It leaves the BIO just after
  // the first certificate, where the loop below picks up the intermediates.
  pair->leaf =
      cert_bio ? PEM_read_bio_X509_AUX(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (pair->leaf == nullptr) {
    *error = "cannot use the certificate " + cert_file + ": " + OpenSslReason();
    return false;
  }
  pair->chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    // The stack owns a certificate only once the push succeeds, so a failed one must be freed by
    // hand.
    if (pair->chain == nullptr || sk_X509_push(pair->chain, extra) == 0) {
      X509_free(extra);
      *error = "cannot use the certificate " + cert_file + ": out of memory";
      return false;
    }
  }
  ERR_clear_error();  // the end of the chain reads as "no start line"
  BioPtr key_bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  pair->key = key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // Wiped before the null check, so the text of a key that does not parse is cleared from this
  // buffer as well.
  OPENSSL_cleanse(&key_text[0], key_text.size());
  if (pair->key == nullptr) {
    *error = "cannot use the key " + key_file + ": " + OpenSslReason();
    return false;
  }
  // Compares the public halves of both. A mismatch is caught here, before current_ is touched, and
  // gets a message of its own, so OpenSSL's entry is discarded.
  if (X509_check_private_key(pair->leaf, pair->key) != 1) {
    ERR_clear_error();
    *error = "the key " + key_file + " is not the key of the certificate " + cert_file;
    return false;
  }
  // A null `der` makes i2d_X509 allocate the buffer, which OPENSSL_free then releases. It must be
  // null again for the key below, or OpenSSL would write into the old address.
  unsigned char* der = nullptr;
  int length = i2d_X509(pair->leaf, &der);
  if (length > 0) pair->cert_digest = Sha256Of(der, static_cast<size_t>(length));
  OPENSSL_free(der);
  der = nullptr;
  length = i2d_PrivateKey(pair->key, &der);
  if (length > 0) pair->key_digest = Sha256Of(der, static_cast<size_t>(length));
  // This buffer held the private key in the clear, so it is zeroed before it is freed, unlike the
  // certificate's.
  OPENSSL_clear_free(der, length > 0 ? static_cast<size_t>(length) : 0);

  // Taken only after file reading and parsing are over, so a handshake calling Current never waits
  // for the disk.
  qiro::MutexLock lock(&mu_);
  // The first load counts as a change. Afterwards the digests of the leaf and the key decide; the
  // new pair is installed whatever the result.
  if (changed != nullptr) {
    *changed = current_ == nullptr || current_->cert_digest != pair->cert_digest ||
               current_->key_digest != pair->key_digest;
  }
  current_ = std::move(pair);
  return true;
}

std::string TlsCredentials::Describe() const {
  const std::shared_ptr<const Pair> pair = Current();
  if (!pair) return "";
  std::string text;
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(pair->leaf), subject, sizeof(subject));
  text = subject;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio && ASN1_TIME_print(bio.get(), X509_get0_notAfter(pair->leaf)) == 1) {
    char* data = nullptr;
    // The memory BIO's data is not null-terminated and still belongs to the BIO, so it is copied
    // by its length.
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size > 0) text += ", valid until " + std::string(data, static_cast<size_t>(size));
  }
  return text;
}

int TlsCredentials::UseFor(SSL_CTX* context) const {
  const std::shared_ptr<const Pair> pair = Current();
  if (!pair) return 0;
  // The last argument, 1, lets the pair replace one already set; with 0 OpenSSL would refuse.
  return SSL_CTX_use_cert_and_key(context, pair->leaf, pair->key, pair->chain, 1) == 1 ? 1 : 0;
}

// Overriding matters here, as an SSL starts out with the certificate and key of its context.
int TlsCredentials::UseFor(SSL* ssl) const {
  const std::shared_ptr<const Pair> pair = Current();
  if (!pair) return 0;
  // The SSL takes references of its own; the pair may go with a reload.
  return SSL_use_cert_and_key(ssl, pair->leaf, pair->key, pair->chain, 1) == 1 ? 1 : 0;
}

std::unique_ptr<ssl::context> MakeTlsContext(const std::string& cert_file,
                                             const std::string& key_file, std::string* error,
                                             const std::shared_ptr<TlsCredentials>& credentials) {
  // Without the caller's credentials a local object does the loading. It may go on return, since
  // the context keeps its own references to the certificate and key.
  std::shared_ptr<TlsCredentials> loaded = credentials;
  if (!loaded) loaded = std::make_shared<TlsCredentials>();
  if (!loaded->Load(cert_file, key_file, error)) return nullptr;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  ERR_clear_error();
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                       ssl::context::single_dh_use);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  // The cipher list governs TLS 1.2 and below only; OpenSSL configures TLS 1.3 suites separately,
  // so they keep their defaults.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    *error = "cannot set the TLS versions and ciphers: " + OpenSslReason();
    return nullptr;
  }
  if (loaded->UseFor(native) != 1) {
    *error = "cannot use the certificate " + cert_file + ": " + OpenSslReason();
    return nullptr;
  }
  // The callback gets a bare pointer, which keeps nothing alive. If UseFor returns 0, OpenSSL ends
  // that handshake with an error, and other connections go on.
  if (credentials) {
    // Each handshake takes the pair current when it starts.
    SSL_CTX_set_cert_cb(
        native,
        [](SSL* ssl, void* arg) { return static_cast<const TlsCredentials*>(arg)->UseFor(ssl); },
        credentials.get());
  }
  return context;
}

}  // namespace host
