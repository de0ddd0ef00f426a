// The TLS client connection on Boost.Asio: connect, verified handshake, framed sends and receives.

#include "libcommon/tls_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <utility>

#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "libcommon/cert_path.h"
#include "libcommon/util_thread.h"

namespace kivo::libcommon {

namespace {

// Runs a TLS client connection on one worker thread that owns the I/O loop. Public calls post
// their work to that loop, so socket, queue and flags are handled there without locks while it
// runs. initialize sets the expected peer identity and starts the thread; connect then leads
// through TCP connect and handshake to a read chain and a write chain, with results going to the
// callback. Pending handlers hold shared references, so schedule_for_termination has to be called
// to release them.
boost::asio::ssl::context make_tls_context(const std::string& ca_file) {
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    // Versions below 1.2 are broken; the service speaks 1.2 and later.
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_options(boost::asio::ssl::context::default_workarounds |
                    boost::asio::ssl::context::no_compression);
    // An empty setting selects the system certificate path; if that is empty as well, the error
    // below is reported as not_found.
    const std::string path = ca_file.empty() ? util::get_cert_system_path() : ca_file;
    boost::system::error_code error;
    if (path.empty()) {
        error = boost::asio::error::not_found;
    } else {
        tls.load_verify_file(path, error);
    }
    if (error) {
        // Verification stays on, so every handshake fails: no unverified connection.
        fmt::print("TLSConnection: Error: {}. Is certificate present under: {}\n", error.message(),
                   path);
    }
    tls.set_verify_mode(boost::asio::ssl::verify_peer);
    return tls;
}

}  // namespace

// The callback is kept by reference and must outlive the connection. The work guard keeps run()
// from returning while nothing is queued.
TLSConnection::TLSConnection(ITLSConnectionCallback& callback, TLSConnectionSettings settings)
    : m_callback(callback),
      m_settings(std::move(settings)),
      m_work(boost::asio::make_work_guard(m_io)),
      m_tls(make_tls_context(m_settings.ca_file)),
      m_stream(m_io, m_tls),
      m_handshake_timer(m_io) {}

TLSConnection::~TLSConnection() {
    // The owner terminated us before letting go, so the thread has normally been joined.
    m_terminating = true;
    m_work.reset();
    m_io.stop();
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

// Call once, before the handshake, since the identity checks are set on the SSL object here. ip
// must be a literal address: this form of make_address throws on anything else. Without a
// verify_host the certificate has to match the ip itself.
void TLSConnection::initialize(const std::string& ip, unsigned short port,
                               const std::string& verify_host) {
    m_address = ip;
    m_port = port;
    m_server = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(ip), port);

    const std::string identity = verify_host.empty() ? ip : verify_host;
    SSL* ssl = m_stream.native_handle();
    boost::system::error_code not_literal;
    // The non-throwing form serves as a test: success means an address literal, failure means a
    // host name.
    const auto literal = boost::asio::ip::make_address(identity, not_literal);
    if (!not_literal) {
        // A literal is checked against the certificate's address entries; no server name is
        // sent for it.
        const std::string bare = literal.is_v6() ? literal.to_v6().to_string().substr(
                                                       0, literal.to_v6().to_string().find('%'))
                                                 : literal.to_string();
        // The zone suffix is no part of a certificate address, so "fe80::1%eth0" is checked as
        // "fe80::1". Without a '%', find gives npos and substr keeps the whole text.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str());
    } else {
        // Refuses patterns such as "w*.example.com"; a whole-label "*.example.com" still matches.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, identity.c_str());
        SSL_set_tlsext_host_name(ssl, identity.c_str());
    }

    m_worker = std::jthread([this] {
        util::util_thread_set_name("tls-connection");
        m_io.run();
    });
}

void TLSConnection::connect() {
    boost::asio::post(m_io, [self = shared_from_this()] { self->on_connect(); });
}

// An oversized or empty payload is logged and dropped without telling the caller. The length has
// to fit the two-byte prefix, and a zero length counts as a failure on the receiving side here.
void TLSConnection::schedule_for_sending(std::string payload) {
    if (payload.empty() || payload.size() > kMaxPayload) {
        fmt::print("TLSConnection: Refusing a payload of {} bytes\n", payload.size());
        return;
    }
    boost::asio::post(m_io, [self = shared_from_this(), payload = std::move(payload)]() mutable {
        self->on_push_to_queue(std::move(payload));
    });
}

// Must be called from a thread other than the worker, and so not from a callback, because it joins
// the worker. That join also makes the raw this in the posted handler sufficient.
void TLSConnection::schedule_for_termination() {
    if (m_worker.joinable()) {
        boost::asio::post(m_io, [this] { terminate(); });
        m_worker.join();
    }
    // With the worker gone, run what is still queued: the handlers see `terminating` and let go
    // of their references, which would otherwise keep this object (and its loop) alive for ever.
    close_all();
    // stop() leaves the loop in a stopped state, in which poll() would return without running
    // anything.
    m_io.restart();
    m_io.poll();
}

void TLSConnection::on_connect() {
    if (m_terminating) {
        return;
    }
    // Opened here so that the descriptor does not leak into a program this one executes.
    const int family = m_server.address().is_v6() ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    boost::system::error_code error;
    if (fd < 0) {
        error = boost::system::error_code(errno, boost::system::system_category());
    } else {
        m_stream.lowest_layer().assign(m_server.protocol(), fd, error);
    }
    // Only a successful assign hands the descriptor to the stream, so on failure it is closed
    // here.
    if (error) {
        if (fd >= 0) {
            ::close(fd);
        }
        on_connected(error);
        return;
    }
    // One deadline covers both the TCP connect and the TLS handshake; it is cancelled when either
    // fails or the handshake completes.
    m_handshake_timer.expires_after(m_settings.handshake_timeout);
    m_handshake_timer.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
        self->on_handshake_timeout(e);
    });
    m_stream.lowest_layer().async_connect(
        m_server,
        [self = shared_from_this()](const boost::system::error_code& e) { self->on_connected(e); });
}

void TLSConnection::on_handshake_timeout(const boost::system::error_code& error) {
    // Cancelling cannot recall an expiry that is already queued, so m_established is checked to
    // keep a late one from closing a working connection.
    if (error == boost::asio::error::operation_aborted || m_terminating || m_established) {
        return;
    }
    // The pending connect or handshake completes with an abort and reports the failure.
    boost::system::error_code ignored;
    m_stream.lowest_layer().close(ignored);
}

void TLSConnection::on_connected(const boost::system::error_code& error) {
    if (m_terminating) {
        return;
    }
    if (error) {
        m_handshake_timer.cancel();
        fmt::print("TLSConnection: Unable to connect to: {}:{}\n", m_address, m_port);
        report_failure();
        return;
    }
    m_stream.async_handshake(
        boost::asio::ssl::stream_base::client,
        [self = shared_from_this()](const boost::system::error_code& e) { self->on_handshake(e); });
}

void TLSConnection::on_handshake(const boost::system::error_code& error) {
    if (m_terminating) {
        return;
    }
    m_handshake_timer.cancel();
    if (error) {
        fmt::print("TLSConnection: Unable to do handshake to: {}:{}\n", m_address, m_port);
        report_failure();
        return;
    }
    // Set before the queue is started below: from here on, on_push_to_queue may start writes
    // itself.
    m_established = true;
    m_callback.on_tls_connect_success();
    on_read_header();
    // Frames queued before the handshake wait for it.
    send_over_network();
}

void TLSConnection::on_read_header() {
    boost::asio::async_read(
        m_stream, boost::asio::buffer(m_receive_buffer.data(), 2),
        [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) {
            self->on_header_read(e, n);
        });
}

void TLSConnection::on_header_read(const boost::system::error_code& error, std::size_t) {
    if (m_terminating) {
        return;
    }
    if (error) {
        fmt::print("TLSConnection: Connection got broken while reading header\n");
        report_failure();
        return;
    }
    // The length is big-endian: bytes 01 02 give 1 * 256 + 2 = 258. It can reach 65535, which
    // m_receive_buffer has to hold. It is computed now because the body overwrites the header in
    // the same buffer.
    const std::size_t length =
        std::size_t{m_receive_buffer[0]} * 256U + std::size_t{m_receive_buffer[1]};
    if (length == 0) {
        fmt::print("TLSConnection: Requested payload len is 0");
        report_failure();
        return;
    }
    boost::asio::async_read(
        m_stream, boost::asio::buffer(m_receive_buffer.data(), length),
        [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) {
            self->on_body_read(e, n);
        });
}

void TLSConnection::on_body_read(const boost::system::error_code& error, std::size_t bytes) {
    if (m_terminating) {
        return;
    }
    if (error) {
        fmt::print("TLSConnection: Connection got broken while reading body\n");
        report_failure();
        return;
    }
    // The callback gets its own copy, as the buffer is reused by the next read. That read starts
    // only once the callback returns, so a slow callback holds up the whole loop.
    m_callback.on_tls_data_received(
        std::string(reinterpret_cast<const char*>(m_receive_buffer.data()), bytes));
    on_read_header();
}

void TLSConnection::on_push_to_queue(std::string payload) {
    if (m_terminating) {
        return;
    }
    std::string frame;
    frame.reserve(2 + payload.size());
    // High byte first, matching on_header_read: a payload of 258 bytes is prefixed with 01 02.
    frame.push_back(static_cast<char>(payload.size() >> 8 & 0xFFU));
    frame.push_back(static_cast<char>(payload.size() & 0xFFU));
    frame.append(payload);
    m_send_queue.push_back(std::move(frame));
    // A size of 1 means no write is in flight. With more queued, the completion handler takes up
    // the next frame; starting a second write here would interleave two on one stream.
    if (m_send_queue.size() == 1 && m_established) {
        send_over_network();
    }
}

void TLSConnection::send_over_network() {
    if (m_send_queue.empty()) {
        return;
    }
    // The buffer only refers to the frame, which therefore stays at the front of the queue until
    // the write completes.
    boost::asio::async_write(
        m_stream, boost::asio::buffer(m_send_queue.front()),
        [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
            self->on_send_over_network(e);
        });
}

void TLSConnection::on_send_over_network(const boost::system::error_code& error) {
    if (m_terminating) {
        return;
    }
    // The failed frame is left in the queue, so later pushes see a size above 1 and start no write
    // on the broken stream.
    if (error) {
        fmt::print("TLSConnection: Connection got broken while sending frame\n");
        report_failure();
        return;
    }
    m_send_queue.pop_front();
    send_over_network();
}

// The flag goes first, so handlers aborted by the close return early and report no failure.
void TLSConnection::close_all() {
    m_terminating = true;
    boost::system::error_code ignored;
    m_stream.lowest_layer().close(ignored);
    m_handshake_timer.cancel();
}

// Runs on the worker. stop() makes run() return with handlers possibly still queued;
// schedule_for_termination runs those after the join.
void TLSConnection::terminate() {
    close_all();
    m_work.reset();
    m_io.stop();
}

// Flushes the printed messages before handing control to the callback. The read and write chains
// can each notice the same break, so the callback may be told more than once.
void TLSConnection::report_failure() {
    std::fflush(stdout);
    m_callback.on_tls_connect_failure();
}

}  // namespace kivo::libcommon
