// A throwaway certificate authority and a scripted TLS server on loopback, for the TLS tests.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A throwaway certificate authority and the server certificates it signs, made at test time
// and written as PEM files; nothing of the machine's trust store is touched.
class TestAuthority {
public:
    struct Issued {
        std::string cert_file;
        std::string key_file;
    };

    // Files go to `dir` with `name` as their prefix.
    TestAuthority(const std::string& dir, const std::string& name) : m_dir(dir), m_name(name) {
        // The key is kept for the object's whole life because issue() signs every server
        // certificate with it.
        m_key = EVP_EC_gen("P-256");
        // With no issuer and its own key as the signing key, the certificate is self-signed.
        // CA:TRUE is what lets a client accept it as the signer of others.
        m_cert =
            make_cert(m_key, nullptr, m_key, "CN=" + name + " test CA", "critical,CA:TRUE", "");
        m_ca_file = dir + "/" + name + "-ca.pem";
        write_cert(m_cert, m_ca_file);
    }
    ~TestAuthority() {
        X509_free(m_cert);
        EVP_PKEY_free(m_key);
    }
    // A copy would share the raw OpenSSL pointers, and both destructors would free them.
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    const std::string& ca_file() const { return m_ca_file; }

    // `alt_names` in the openssl form, e.g. "DNS:localhost,IP:127.0.0.1".
    Issued issue(const std::string& label, const std::string& alt_names) const {
        // Each call makes a new key pair; only the signature comes from the authority's key. With
        // name "a" and label "srv" the files are a-srv.pem and a-srv.key in the directory, so
        // issuing the same label again overwrites the earlier pair.
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = make_cert(key, m_cert, m_key, "CN=" + label, "CA:FALSE", alt_names);
        Issued issued{m_dir + "/" + m_name + "-" + label + ".pem",
                      m_dir + "/" + m_name + "-" + label + ".key"};
        write_cert(cert, issued.cert_file);
        FILE* out = std::fopen(issued.key_file.c_str(), "w");
        PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
        // The PEM files are all that outlives the call, so both objects are released here.
        X509_free(cert);
        EVP_PKEY_free(key);
        return issued;
    }

private:
    // Builds and signs a certificate that the caller must free. A null issuer makes it name itself
    // as issuer, and then issuer_key must be its own key. The subject must start with "CN=", since
    // its first three characters are skipped.
    static X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                           const std::string& subject, const std::string& constraints,
                           const std::string& alt_names) {
        // Shared by all authorities in the process, so no two certificates from one issuer carry
        // the same serial number. It is atomic so that threads may issue at the same time.
        static std::atomic<long> serial{1};
        X509* cert = X509_new();
        // The version field counts from zero, so 2 means X.509 v3, which the extensions below
        // need.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        // Validity starts an hour in the past, so a small clock difference does not make the
        // certificate not yet valid. It ends 86400 seconds, one day, from now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_NAME_new();
        // The name type is given separately, so "CN=localhost" is passed from its fourth character
        // on, as "localhost".
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(subject.c_str() + 3), -1,
                                   -1, 0);
        X509_set_subject_name(cert, name);
        // Both name setters store copies, which is why the name can be freed right after.
        X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
        X509_NAME_free(name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
        add_extension(cert, &context, NID_basic_constraints, constraints);
        // The authority's own certificate passes an empty string and gets no such extension.
        if (!alt_names.empty()) {
            add_extension(cert, &context, NID_subject_alt_name, alt_names);
        }
        // Signing comes last because the signature covers every field and extension set above; a
        // change after it would make the certificate invalid.
        X509_sign(cert, issuer_key, EVP_sha256());
        return cert;
    }
    static void add_extension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
        // The certificate takes its own copy, so the extension must still be freed here. Position
        // -1 appends it.
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    static void write_cert(X509* cert, const std::string& path) {
        FILE* out = std::fopen(path.c_str(), "w");
        PEM_write_X509(out, cert);
        std::fclose(out);
    }

    std::string m_dir;
    std::string m_name;
    std::string m_ca_file;
    EVP_PKEY* m_key = nullptr;
    X509* m_cert = nullptr;
};

// One accepted connection of a TlsTestServer, handed to the server's script.
class TlsTestSession {
public:
    // The session borrows all three: serve() frees the SSL object and closes the descriptor once
    // the script has returned, so a script must not keep the session.
    TlsTestSession(SSL* ssl, int fd, const std::atomic<bool>& stopping)
        : m_ssl(ssl), m_fd(fd), m_stopping(stopping) {}

    // The server name the client sent, empty when none.
    std::string server_name() const {
        const char* name = SSL_get_servername(m_ssl, TLSEXT_NAMETYPE_host_name);
        return name != nullptr ? name : "";
    }
    bool write(const std::string& bytes) {
        return SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    bool write_frame(const std::string& payload) { return write(frame(payload)); }
    // Puts a two-byte length, high byte first, before the payload: 300 bytes give 0x01 0x2C. The
    // payload may be at most 65535 bytes for the length to fit.
    static std::string frame(const std::string& payload) {
        std::string out;
        out.push_back(static_cast<char>(payload.size() >> 8 & 0xFF));
        out.push_back(static_cast<char>(payload.size() & 0xFF));
        return out + payload;
    }
    // Exactly n bytes, or nothing on close, error, time-out or the server's stop.
    std::optional<std::string> read(std::size_t n, std::chrono::milliseconds wait) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (out.size() < n) {
            // Bytes OpenSSL has already decrypted no longer show on the socket, so polling first
            // could wait for data that is already here.
            if (SSL_pending(m_ssl) == 0) {
                pollfd ready{m_fd, POLLIN, 0};
                // Waiting in slices of 20 ms lets the loop notice the server's stop long before a
                // long deadline.
                if (::poll(&ready, 1, 20) == 0) {
                    if (m_stopping.load() || std::chrono::steady_clock::now() > deadline) {
                        return std::nullopt;
                    }
                    continue;
                }
            }
            char buffer[4096];
            // Asking for no more than is still missing leaves the following bytes in the
            // connection for the next read.
            const int got =
                SSL_read(m_ssl, buffer, static_cast<int>(std::min(sizeof buffer, n - out.size())));
            if (got <= 0) {
                return std::nullopt;
            }
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    // The wait applies to the header and the payload separately, so a frame may take up to twice
    // as long. A zero length gives an empty string, which differs from the nullopt of a failure.
    std::optional<std::string> read_frame(std::chrono::milliseconds wait) {
        const auto header = read(2, wait);
        if (!header) {
            return std::nullopt;
        }
        // The casts keep bytes from 0x80 up from turning negative: 0x01 0x2C gives 1 * 256 + 44 =
        // 300.
        const std::size_t length = std::size_t{static_cast<unsigned char>((*header)[0])} * 256 +
                                   static_cast<unsigned char>((*header)[1]);
        return read(length, wait);
    }
    // Waits until the client closes, the wait passes or the server stops.
    void hold(std::chrono::milliseconds wait) { read(1U << 20, wait); }
    // Ends the connection with a reset instead of an orderly close.
    void reset() {
        // Lingering switched on with a time of zero makes close() send a reset. Nothing goes out
        // yet: it happens when serve() closes the descriptor after the script.
        linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // Tells serve() to leave out the TLS closing message, which would make the end look
        // orderly.
        m_reset = true;
    }
    bool was_reset() const { return m_reset; }

private:
    SSL* m_ssl;
    int m_fd;
    const std::atomic<bool>& m_stopping;
    bool m_reset = false;
};

// A TLS server on a loopback address and a port of the kernel's choosing that serves one
// connection after the other with a script. With `handshake` off it accepts and stays silent.
class TlsTestServer {
public:
    using Script = std::function<void(TlsTestSession&)>;

    struct Options {
        std::string address = "127.0.0.1";
        // 0 keeps OpenSSL's default versions.
        int max_version = 0;  // e.g. TLS1_1_VERSION for a server that is too old
        bool handshake = true;
        std::uint16_t port = 0;        // 0: the kernel's choice
        // Checked before `handshake`, so it wins when both are set.
        bool close_on_accept = false;  // drop every connection before the handshake
    };

    TlsTestServer(const TestAuthority::Issued& identity, Script script, Options options)
        : m_script(std::move(script)), m_options(std::move(options)) {
        // OpenSSL writes with plain write(): a client that went away must not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        m_context = SSL_CTX_new(TLS_server_method());
        if (m_options.max_version != 0) {
            // OpenSSL 3 refuses TLS 1.0 and 1.1 at higher security levels. The minimum is lowered
            // too, as a default minimum above the chosen maximum would leave no version to offer.
            SSL_CTX_set_security_level(m_context, 0);
            SSL_CTX_set_min_proto_version(m_context, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(m_context, m_options.max_version);
        }
        SSL_CTX_use_certificate_chain_file(m_context, identity.cert_file.c_str());
        SSL_CTX_use_PrivateKey_file(m_context, identity.key_file.c_str(), SSL_FILETYPE_PEM);
        // Only IPv6 addresses contain a colon, as in "::1".
        const bool v6 = m_options.address.find(':') != std::string::npos;
        m_listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(m_options.port);
            ::inet_pton(AF_INET6, m_options.address.c_str(), &in6->sin6_addr);
            length = sizeof *in6;
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(m_options.port);
            ::inet_pton(AF_INET, m_options.address.c_str(), &in4->sin_addr);
            length = sizeof *in4;
        }
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(m_listener, 8);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        // The address was read back from the socket after binding, so this is the real port even
        // when 0 was asked for.
        m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        // Started last, because serve() uses the context, the listener and the options at once.
        // The socket already listens, so a client may connect as soon as the constructor returns.
        m_thread = std::thread([this] { serve(); });
    }
    ~TlsTestServer() { stop(); }
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    // Closes the listener (later connects are refused) and ends the session under way.
    void stop() {
        // The exchange lets only the first call clean up, so an explicit stop() followed by the
        // destructor frees everything once.
        if (m_stopping.exchange(true)) {
            return;
        }
        // The thread must end before the listener and context it uses are released. For the same
        // reason a script must not call stop(): the thread would be joining itself.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_listener);
        SSL_CTX_free(m_context);
    }

    std::uint16_t port() const { return m_port; }
    // Counts every accepted connection, including those dropped at once or failing the handshake.
    int accepted() const { return m_accepted.load(); }
    std::vector<std::chrono::steady_clock::time_point> accept_times() const {
        const std::lock_guard lock(m_mutex);
        return m_accept_times;
    }

private:
    // Runs on m_thread and handles one connection at a time; further clients wait in the listen
    // backlog until the current script returns.
    void serve() {
        while (!m_stopping.load()) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 20) != 1) {
                continue;
            }
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            {
                // The lock covers only this append, so accept_times() does not block for the
                // length of a session. The time is stored before the count rises, so whoever sees
                // accepted() at n finds at least n times.
                const std::lock_guard lock(m_mutex);
                m_accept_times.push_back(std::chrono::steady_clock::now());
            }
            ++m_accepted;
            if (m_options.close_on_accept) {
                ::close(fd);
                continue;
            }
            if (!m_options.handshake) {
                // Reads and ignores whatever comes until the client gives up.
                while (!m_stopping.load()) {
                    pollfd peer{fd, POLLIN, 0};
                    char ignored[4096];
                    // A quiet slice skips recv(), which would block; a result of zero or less
                    // means the client closed or failed.
                    if (::poll(&peer, 1, 20) == 1 && ::recv(fd, ignored, sizeof ignored, 0) <= 0) {
                        break;
                    }
                }
                ::close(fd);
                continue;
            }
            SSL* ssl = SSL_new(m_context);
            SSL_set_fd(ssl, fd);
            TlsTestSession session(ssl, fd, m_stopping);
            // A failed handshake, for instance when the client rejects the certificate, skips the
            // script, and the server goes on to the next connection.
            if (SSL_accept(ssl) == 1) {
                m_script(session);
                if (!session.was_reset()) {
                    SSL_shutdown(ssl);
                }
            }
            // SSL_free() does not close a descriptor set with SSL_set_fd(), hence the separate
            // close().
            SSL_free(ssl);
            ::close(fd);
            // OpenSSL keeps its error queue per thread, so errors left from this connection could
            // be mistaken for failures of the next.
            ERR_clear_error();
        }
    }

    Script m_script;
    Options m_options;
    SSL_CTX* m_context = nullptr;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_accepted{0};
    // Guards m_accept_times, and is mutable so that the const accept_times() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::chrono::steady_clock::time_point> m_accept_times;
    std::thread m_thread;
};
