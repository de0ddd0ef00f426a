// The HTTP client refuses a server whose certificate no trusted CA vouches for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <libcommon/global_initializers.h>
#include <libcommon/simple_curl.h>

#include <test_support/loopback_http_server.h>

namespace {

using namespace std::chrono_literals;

// These deleters let unique_ptr hand each OpenSSL object to its own free function, so the server's
// members are released without code in its destructor.
struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};

// A TLS server on 127.0.0.1 with a freshly made self-signed certificate, which no system CA
// vouches for. It accepts one connection and tries the handshake. A sanitised handshake on a
// loaded machine can take seconds: every wait on either side is long, and ends with the step.
class SelfSignedTlsServer {
public:
    SelfSignedTlsServer() {
        m_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        m_cert.reset(X509_new());
        // X.509 versions are numbered from zero in the field, so 2 means version 3.
        X509_set_version(m_cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(m_cert.get()), 1);
        // The certificate is valid from an hour ago until an hour from now, so its dates give the
        // client no reason to refuse it and the missing CA remains the cause.
        X509_gmtime_adj(X509_getm_notBefore(m_cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(m_cert.get()), 3600);
        X509_NAME* name = X509_get_subject_name(m_cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Using the subject as the issuer, and signing below with the certificate's own key, is
        // what makes it self-signed.
        X509_set_issuer_name(m_cert.get(), name);
        X509_set_pubkey(m_cert.get(), m_key.get());
        // Signing comes last because the signature covers the fields set above; changing one
        // afterwards would make it invalid.
        X509_sign(m_cert.get(), m_key.get(), EVP_sha256());
        m_ctx.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(m_ctx.get(), m_cert.get());
        SSL_CTX_use_PrivateKey(m_ctx.get(), m_key.get());

        // The socket is listening and the port known before the thread starts, so url() is usable
        // as soon as the constructor returns, and a client that connects early waits in the queue.
        m_listener = listen_on_loopback(m_port);
        m_thread = std::thread([this] { serve_one(); });
    }
    ~SelfSignedTlsServer() {
        // The join comes before the close because the thread still uses the listener. If no client
        // ever connects, it takes up to the 30 s of the poll.
        m_thread.join();
        ::close(m_listener);
    }
    // The thread holds this object's address, so a copy would share neither the thread nor the
    // ownership of the listener properly.
    SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
    SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    void serve_one() {
        pollfd ready{m_listener, POLLIN, 0};
        // Both a time-out (0) and an error (-1) end the thread, so the destructor's join cannot
        // hang.
        if (::poll(&ready, 1, 30000) <= 0) {
            return;
        }
        const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            return;
        }
        // Limits each blocking read to 30 s, so a peer that connects and then stays silent cannot
        // hold up the handshake, and with it the join, forever.
        timeval limit{30, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(m_ctx.get());
        SSL_set_fd(ssl, peer);
        // A client that refuses the certificate breaks off the handshake, and nothing is sent. One
        // that accepted it would receive status 200 and "secret", which the test would notice.
        if (SSL_accept(ssl) == 1) {
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret";
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(ssl);
        }
        // SSL_free does not close a descriptor set with SSL_set_fd, so the socket is closed
        // separately.
        SSL_free(ssl);
        ::close(peer);
    }

    std::unique_ptr<EVP_PKEY, KeyDeleter> m_key;
    std::unique_ptr<X509, CertDeleter> m_cert;
    std::unique_ptr<SSL_CTX, SslCtxDeleter> m_ctx;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

TEST(SimpleCurlTlsTest, CertificateNoCaVouchesForIsRefused) {
    kivo::libcommon::KIVOGlobalInitializers init;
    SelfSignedTlsServer server;
    // The long time-out keeps a slow handshake from ending as CURLE_OPERATION_TIMEDOUT, which
    // would hide the verification result.
    kivo::libcommon::SimpleCurl client(30000ms, true);
    const kivo::libcommon::HttpResponse result = client.fetch(server.url(), std::nullopt);
    EXPECT_EQ(result.curl_code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(result.http_code, 0);
    EXPECT_EQ(result.body, "");
}

}  // namespace
