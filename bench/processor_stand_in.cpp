// processor_stand_in: the card processor's IP gateway as the benchmark needs it, on OpenSSL
// directly so that it is never the bottleneck: TLS 1.2 with session resumption, one request per
// connection in the processor's link layout (a 32-byte header whose first two bytes hold the
// total length), answered with an approval at once or after a set delay. It plays no faults; the
// test peer in tests/peers does.
//
// Usage: processor_stand_in --dir DIR [--delay-ms N] [--threads N]
// It makes a test CA and a server certificate for localhost and 127.0.0.1, writes the CA to
// DIR/ca.pem, listens on a port of 127.0.0.1 and then prints "ready PORT" on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kHeaderSize = 32;
constexpr size_t kPayloadSize = 140;
constexpr int kBacklog = 1024;

struct Options {
  std::string dir;
  int delay_ms = 0;
  int threads = 256;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--dir") {
      options.dir = value;
    } else if (name == "--delay-ms") {
      options.delay_ms = std::atoi(value);
    } else if (name == "--threads") {
      options.threads = std::atoi(value);
    } else {
      return false;
    }
  }
  return !options.dir.empty() && options.threads > 0;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, valid for a month, signed by `issuer` with
// `issuer_key` (itself when `issuer` is null: a CA).
X509* NewCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  static long serial = 1000;
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  const bool ca = issuer == nullptr;
  X509_set_issuer_name(certificate, ca ? name : X509_get_subject_name(issuer));
  X509* signer = ca ? certificate : issuer;
  if (ca) {
    AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(certificate, signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(certificate, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(certificate, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  X509_sign(certificate, ca ? key : issuer_key, EVP_sha256());
  return certificate;
}

// The server's TLS context with a certificate from a new CA, whose certificate goes to
// `ca_path`. Nullptr when something failed.
SSL_CTX* NewServerContext(const std::string& ca_path) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* ca = NewCertificate(ca_key, "QVX Bench Processor CA", nullptr, nullptr);
  X509* server = NewCertificate(server_key, "localhost", ca, ca_key);
  FILE* file = std::fopen(ca_path.c_str(), "w");
  bool ok = file != nullptr && PEM_write_X509(file, ca) == 1;
  if (file != nullptr) std::fclose(file);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  ok = ok && context != nullptr && SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) == 1 &&
       SSL_CTX_use_certificate(context, server) == 1 && SSL_CTX_add1_chain_cert(context, ca) == 1 &&
       SSL_CTX_use_PrivateKey(context, server_key) == 1;
  if (ok) {
    // Sessions are resumed from the server's cache (or a ticket), as a gateway does.
    static const unsigned char kSessionContext[] = "qvx-bench";
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_sess_set_cache_size(context, 1 << 16);
  }
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  if (!ok) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

// The framed approval: the header with the total length, then the payload of the processor's
// reply layout ("R", response code, reference number, "A", authorization code).
std::string Approval() {
  std::string payload(kPayloadSize, ' ');
  payload.replace(0, 3, "R00");
  payload.replace(5, 6, "000777");
  payload.replace(11, 7, "ABENCH1");
  std::string reply(kHeaderSize, '\0');
  const size_t total = kHeaderSize + payload.size();
  reply[0] = static_cast<char>(total >> 8);
  reply[1] = static_cast<char>(total & 0xFF);
  reply.replace(4, 2, "RH");
  reply[7] = 2;
  return reply + payload;
}

bool ReadFully(SSL* ssl, char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const int read = SSL_read(ssl, buffer + done, static_cast<int>(length - done));
    if (read <= 0) return false;
    done += static_cast<size_t>(read);
  }
  return true;
}

// One connection: handshake, one request, the reply, and the end of the session.
void Serve(SSL_CTX* context, int socket, const std::string& reply, int delay_ms) {
  int no_delay = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, socket);
  char head[2];
  std::vector<char> request;
  if (SSL_accept(ssl) == 1 && ReadFully(ssl, head, sizeof head)) {
    const size_t total = static_cast<size_t>(static_cast<unsigned char>(head[0])) * 256 +
                         static_cast<unsigned char>(head[1]);
    request.resize(total > sizeof head ? total - sizeof head : 0);
    if (ReadFully(ssl, request.data(), request.size())) {
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      // The client ends the session with its close notification.
      char rest[256];
      while (SSL_read(ssl, rest, sizeof rest) > 0) {
      }
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  ERR_clear_error();
  close(socket);
}

// A listening socket on a port of 127.0.0.1 that the system chose, which goes to `port`.
int Listen(int& port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, kBacklog) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s --dir DIR [--delay-ms N] [--threads N]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = NewServerContext(options.dir + "/ca.pem");
  int port = 0;
  const int listener = Listen(port);
  if (context == nullptr || listener < 0) {
    std::fprintf(stderr, "processor_stand_in: cannot start\n");
    return 1;
  }
  const std::string reply = Approval();
  std::vector<std::thread> threads;
  for (int i = 0; i < options.threads; ++i) {
    threads.emplace_back([&] {
      for (;;) {
        const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket >= 0) Serve(context, socket, reply, options.delay_ms);
      }
    });
  }
  std::printf("ready %d\n", port);
  std::fflush(stdout);
  for (std::thread& thread : threads) thread.join();
  return 0;
}
