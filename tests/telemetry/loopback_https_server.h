// A throw-away PKI and an HTTPS server on 127.0.0.1 for the telemetry sending tests: a CA and
// leaf certificates are generated in memory when the test runs, and the server counts TLS
// connections (client hellos) and records the body of every POST to /batch/. Nothing leaves
// the machine.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/telemetry/gate.h"

namespace kavo_nox::testing {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A certificate with its private key.
struct Credential {
  KeyPtr key;
  CertPtr cert;
};

inline KeyPtr MakeTestKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `common_name`, signed by `issuer` (self-signed when null). `subject_alt_name`
// is in OpenSSL's configuration syntax ("IP:127.0.0.1", "DNS:wrong.example"); empty for a CA.
inline Credential IssueCertificate(const std::string& common_name,
                                   const std::string& subject_alt_name, const Credential* issuer) {
  static long serial = 1;
  Credential made{MakeTestKey(), CertPtr(X509_new())};
  X509* cert = made.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, made.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  if (issuer == nullptr) {
    AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, issuer_cert, NID_subject_alt_name, subject_alt_name.c_str());
  }
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : made.key.get();
  if (X509_sign(cert, signing_key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  return made;
}

// Writes `cert` as PEM to a new file in the temporary directory; the file is removed with the
// object.
class PemFile {
 public:
  explicit PemFile(X509* cert) {
    char name[] = "/tmp/kavo-telemetry-ca-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = name;
    FILE* file = fdopen(fd, "w");
    PEM_write_X509(file, cert);
    std::fclose(file);
  }
  ~PemFile() { unlink(path_.c_str()); }
  PemFile(const PemFile&) = delete;
  PemFile& operator=(const PemFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class LoopbackHttpsServer {
 public:
  // Runs for one connection (client hello) on a server thread before the handshake goes on; its
  // argument is the connection's number, from 1.
  using ConnectionHook = std::function<void(int)>;

  explicit LoopbackHttpsServer(const Credential& credential, ConnectionHook hook = nullptr)
      : server_(credential.cert.get(), credential.key.get()), hook_(std::move(hook)) {
    if (!server_.is_valid()) throw std::runtime_error("TLS server set-up failed");
    SSL_CTX_set_client_hello_cb(server_.ssl_context(), &LoopbackHttpsServer::OnClientHello, this);
    server_.set_keep_alive_max_count(1);
    server_.set_keep_alive_timeout(1);
    server_.Post("/batch/", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bodies_.push_back(request.body);
        content_types_.push_back(request.get_header_value("Content-Type"));
      }
      response.status = 200;
      response.set_content("{\"status\":1}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server whose loop has not started yet.
    while (!server_.is_running()) std::this_thread::yield();
  }

  ~LoopbackHttpsServer() {
    server_.stop();
    thread_.join();
  }

  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  int Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  std::vector<std::string> Bodies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> ContentTypes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return content_types_;
  }
  // Blocks until at least `count` connections have been seen.
  void WaitForConnections(int count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    connection_seen_.wait(lock, [&] { return connections_ >= count; });
  }

 private:
  static int OnClientHello(SSL*, int*, void* arg) {
    auto* self = static_cast<LoopbackHttpsServer*>(arg);
    int number = 0;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      number = ++self->connections_;
    }
    self->connection_seen_.notify_all();
    if (self->hook_) self->hook_(number);
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  httplib::SSLServer server_;
  ConnectionHook hook_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable connection_seen_;
  int connections_ = 0;
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
};

}  // namespace kavo_nox::testing
