// The embedded HTTP server's file serving and its cache: paths, headers, bounds and slow clients.

#include <gtest/gtest.h>
#include <libcommon/chttpserver.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <test_support/scratch_dir.h>
#include <test_support/working_directory.h>
#include "httpd_fixture.h"
#include "httpd_gets_alongside.h"

namespace {

using std::chrono::milliseconds;

// The body after the header block, or "<status line>" for a reply without 200.
std::string status_line(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}
std::string body_of(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

class HttpdFileTest : public HttpdFixture {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_dir.path() / "www" / "sub");
        write_file(root() + "/index.html", "<h1>home</h1>");
        write_file(root() + "/empty.txt", "");
        write_file(root() + "/app.log", "line 1\n");
        write_file(root() + "/medium.bin", std::string(100000, 'm'));
        write_file(root() + "/large.js", std::string(200000, 'L'));
        write_file(m_dir.file("secret.txt"), "secret");
        std::filesystem::create_symlink(m_dir.file("secret.txt"), root() + "/escape.txt");
        std::filesystem::create_symlink(root() + "/index.html", root() + "/alias.html");
        std::filesystem::create_symlink("index.html", root() + "/relative.html");
        std::filesystem::create_symlink("../index.html", root() + "/sub/up.html");
        std::filesystem::create_symlink("../secret.txt", root() + "/relative_escape.txt");
    }
    std::string root() const { return m_dir.file("www"); }
    void start_serving(bool cache) {
        __httpdConfig config;
        config.serve_files = true;
        config.cache_files = cache;
        config.document_root = root();
        start(config);
    }
    std::string get(const std::string& path, const std::string& extra = "") {
        return exchange("GET " + path + " HTTP/1.1\r\nHost: box\r\n" + extra + "\r\n");
    }

    ScratchDir m_dir;
};

TEST_F(HttpdFileTest, PathTable) {
    start_serving(true);
    struct Case {
        const char* path;
        const char* status;
        const char* body;  // null: not checked
    };
    const Case cases[] = {
        {"/", "HTTP/1.1 200 OK", "<h1>home</h1>"},
        {"/index.html", "HTTP/1.1 200 OK", "<h1>home</h1>"},
        {"/../etc/passwd", "HTTP/1.1 403 Forbidden", nullptr},
        {"//etc/passwd", "HTTP/1.1 403 Forbidden", nullptr},
        {"/sub/../index.html", "HTTP/1.1 403 Forbidden", nullptr},
        // Paths are not percent-decoded: this names a file "%2e%2e" that does not exist.
        {"/%2e%2e/secret.txt", "HTTP/1.1 404 Not Found", nullptr},
        {"/escape.txt", "HTTP/1.1 403 Forbidden", nullptr},      // symbolic link out of the root
        {"/alias.html", "HTTP/1.1 200 OK", "<h1>home</h1>"},     // one inside it is followed
        {"/relative.html", "HTTP/1.1 200 OK", "<h1>home</h1>"},  // relative links alike
        {"/sub/up.html", "HTTP/1.1 200 OK", "<h1>home</h1>"},
        {"/relative_escape.txt", "HTTP/1.1 403 Forbidden", nullptr},
        {"/sub", "HTTP/1.1 403 Forbidden", nullptr},
        {"/missing.html", "HTTP/1.1 404 Not Found", nullptr},
        {"/empty.txt", "HTTP/1.1 500 Internal Server Error", nullptr},
        {"/app.log", "HTTP/1.1 200 OK", "line 1\n"},
    };
    for (const Case& c : cases) {
        const std::string reply = get(c.path);
        EXPECT_EQ(status_line(reply), c.status) << c.path;
        if (c.body) {
            EXPECT_EQ(body_of(reply), c.body) << c.path;
        }
        EXPECT_EQ(reply.find("secret"), std::string::npos) << c.path;
    }
    EXPECT_EQ(m_server.handle_file(-1, "index.html", nullptr, 0), -1);  // no leading "/"
}

TEST_F(HttpdFileTest, ReplyHeaderAndKeepAlive) {
    start_serving(true);
    const std::string reply = get("/index.html", "Connection: keep-alive\r\n");
    EXPECT_EQ(reply,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n"
              "Connection: keep-alive\r\nCache-Control: no-store, no-cache, must-revalidate, "
              "post-check=0, pre-check=0\r\nExpires:Mon, 26 Jul 1997 05:00:00 GMT\r\n"
              "Pragma:no-cache\r\n\r\n<h1>home</h1>");
    EXPECT_NE(get("/index.html").find("Connection: close\r\n"), std::string::npos);
}

TEST_F(HttpdFileTest, SmallFilesAreCachedLargeAndLogFilesStreamed) {
    start_serving(true);
    EXPECT_EQ(body_of(get("/medium.bin")), std::string(100000, 'm'));
    EXPECT_EQ(body_of(get("/large.js")), std::string(200000, 'L'));
    EXPECT_EQ(body_of(get("/app.log")), "line 1\n");
    write_file(root() + "/medium.bin", "changed");
    write_file(root() + "/large.js", "changed");
    write_file(root() + "/app.log", "line 2\n");
    EXPECT_EQ(body_of(get("/medium.bin")), std::string(100000, 'm'));  // from the cache
    EXPECT_EQ(body_of(get("/large.js")), "changed");
    EXPECT_EQ(body_of(get("/app.log")), "line 2\n");
    m_server.flush_cache();
    EXPECT_EQ(body_of(get("/medium.bin")), "changed");
}

TEST_F(HttpdFileTest, WithoutCacheAnEmptyFileIsAnEmpty200) {
    start_serving(false);
    const std::string reply = get("/empty.txt");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(body_of(reply), "");
    EXPECT_EQ(body_of(get("/")), "<h1>home</h1>");
}

TEST_F(HttpdFileTest, CachedStringsWithoutDocumentRoot) {
    __httpdConfig config;
    config.cache_files = true;
    start(config);
    m_server.cache_string("flights.json", "{\"now\":1}");
    const std::string reply = get("/flights.json");
    EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(body_of(reply), "{\"now\":1}");
    EXPECT_EQ(status_line(get("/other.html")), "HTTP/1.1 403 Forbidden");
    m_server.cache_string("flights.json", "{}");
    EXPECT_EQ(body_of(get("/flights.json")), "{}");
}

// Without an absolute document root other than "/" nothing is opened, however the request names
// it: request paths would otherwise name files under the working directory, "/" for a daemon, or
// anywhere in the system. The owner's cached contents are still served.
TEST_F(HttpdFileTest, OnlyAnAbsoluteRootOtherThanSlashServesFiles) {
    std::filesystem::create_directory_symlink("/", m_dir.path() / "to_root");
    const WorkingDirectory in_scratch(m_dir.path());  // where secret.txt and www/ lie
    const std::string secret_from_slash = m_dir.file("secret.txt");  // "/tmp/.../secret.txt"
    const std::string roots[] = {"", "www", ".", "/", "/./", "/etc/..", m_dir.file("to_root")};
    for (const std::string& root : roots) {
        for (const bool cache : {true, false}) {
            __httpdConfig config;
            config.serve_files = true;
            config.cache_files = cache;
            config.document_root = root;
            start(config);
            m_server.cache_string("flights.json", "{}");
            for (const std::string& path : {std::string("/secret.txt"), std::string("/index.html"),
                                            std::string("/www/large.js"), secret_from_slash}) {
                const std::string reply = get(path);
                EXPECT_NE(status_line(reply), "HTTP/1.1 200 OK")
                    << "root \"" << root << "\" " << path << " cache " << cache;
                EXPECT_EQ(reply.find("secret"), std::string::npos) << path;
                EXPECT_EQ(reply.find("<h1>home</h1>"), std::string::npos) << path;
            }
            if (cache) {
                EXPECT_EQ(body_of(get("/flights.json")), "{}");
            }
            m_server.stop();
        }
    }
}

// However a client spells a name, the file takes one cache entry: the sweep would otherwise
// store the file once per spelling.
TEST_F(HttpdFileTest, SpellingsOfOneNameShareOneCacheEntry) {
    write_file(root() + "/sub/page.html", "<p>sub</p>");
    start_serving(true);
    const std::string content(100000, 'm');
    for (int k = 0; k < 60; ++k) {
        std::string path = "/";
        for (int i = 0; i < k; ++i) {
            path += i % 2 == 0 ? "./" : ".//";
        }
        ASSERT_EQ(body_of(get(path + "medium.bin")), content) << path;
    }
    for (const char* path : {"/sub/page.html", "/sub//page.html", "/./sub/./page.html"}) {
        EXPECT_EQ(body_of(get(path)), "<p>sub</p>") << path;
    }
    EXPECT_EQ(m_server.cached_file_bytes(), content.size() + 10);
    // The owner's names are normalised alike.
    m_server.cache_string("./flights.json", "{}");
    EXPECT_EQ(body_of(get("/flights.json")), "{}");
    EXPECT_EQ(body_of(get("/.//flights.json")), "{}");
}

TEST_F(HttpdFileTest, FileEntriesAreBoundedAndTheOwnersNeverEvicted) {
    for (char c = 'a'; c <= 'f'; ++c) {
        write_file(root() + "/" + c + ".bin", std::string(100000, c));
    }
    start_serving(true);
    m_server.set_file_cache_limit(250000);
    m_server.cache_string("flights.json", std::string(300000, 'j'));  // not counted
    for (char c = 'a'; c <= 'f'; ++c) {
        EXPECT_EQ(body_of(get(std::string("/") + c + ".bin")), std::string(100000, c));
        EXPECT_LE(m_server.cached_file_bytes(), 250000u);
    }
    EXPECT_EQ(m_server.cached_file_bytes(), 200000u);             // the two newest files
    EXPECT_EQ(body_of(get("/a.bin")), std::string(100000, 'a'));  // read again after eviction
    EXPECT_EQ(body_of(get("/flights.json")), std::string(300000, 'j'));
    // Replacing a file entry with the owner's content takes it out of the count.
    m_server.cache_string("a.bin", "owned");
    EXPECT_EQ(m_server.cached_file_bytes(), 100000u);
    EXPECT_EQ(body_of(get("/a.bin")), "owned");
}

// A copy is served from the cache only while its name still opens to the file it was read from:
// a file renamed over it, a link to elsewhere or its removal is seen at the next request.
TEST_F(HttpdFileTest, CachedFileOnlyWhileItsNameOpensToTheSameFile) {
    // Makes a file or a link beside the cached one and renames it over it: a new inode.
    const auto renamed_over = [](std::function<void(const std::string&)> make) {
        return [make](const std::string& path) {
            make(path + ".new");
            ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
        };
    };
    const std::string secret = m_dir.file("secret.txt");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        const char* status;
        const char* body;  // null: not checked
    };
    const Case cases[] = {
        {"renamed.txt", renamed_over([](const std::string& made) { write_file(made, "new"); }),
         "HTTP/1.1 200 OK", "new"},
        // The same inode: its cached content stands, as for any rewrite in place.
        {"rewritten.txt", [](const std::string& path) { write_file(path, "new"); },
         "HTTP/1.1 200 OK", "old"},
        {"removed.txt", [](const std::string& path) { std::filesystem::remove(path); },
         "HTTP/1.1 404 Not Found", nullptr},
        {"linked_out.txt", renamed_over([&](const std::string& made) {
             std::filesystem::create_symlink(secret, made);
         }),
         "HTTP/1.1 403 Forbidden", nullptr},
        {"linked_in.txt", renamed_over([](const std::string& made) {
             std::filesystem::create_symlink("index.html", made);
         }),
         "HTTP/1.1 200 OK", "<h1>home</h1>"},
    };
    start_serving(true);
    for (const Case& c : cases) {
        const std::string path = root() + "/" + c.name;
        write_file(path, "old");
        ASSERT_EQ(body_of(get(std::string("/") + c.name)), "old") << c.name;
        c.change(path);
        const std::string reply = get(std::string("/") + c.name);
        EXPECT_EQ(status_line(reply), c.status) << c.name;
        if (c.body) {
            EXPECT_EQ(body_of(reply), c.body) << c.name;
        }
        EXPECT_EQ(reply.find("secret"), std::string::npos) << c.name;
    }
    // Refused and missing files leave the cache: "new", "old" and the page are what it holds.
    EXPECT_EQ(m_server.cached_file_bytes(), 3u + 3u + 13u);
}

// A local program flips a link between a file of the root and one outside it, as fast as it
// can, beside requests for the link: what is read must be what was checked, and a cached copy
// must not outlive the file it came from.
TEST_F(HttpdFileTest, LinkFlippedOutOfTheRootNeverServesWhatLiesOutside) {
    const std::string link = root() + "/r3.bin";
    const std::string made = root() + "/r3.new";
    const std::string inside_file = root() + "/inside.bin";
    const std::string outside_file = m_dir.file("outside.bin");
    const auto point_to = [&](const std::string& target) {
        ::unlink(made.c_str());
        ::symlink(target.c_str(), made.c_str());
        ::rename(made.c_str(), link.c_str());
    };
    start_serving(true);
    for (const std::size_t size : {4096, 200000}) {  // cached, and streamed
        // One size for both, so a read of the wrong one is complete and would be sent.
        const std::string inside(size, 'i');
        write_file(inside_file, inside);
        write_file(outside_file, std::string(size, 'X'));
        point_to(inside_file);
        m_server.flush_cache();

        std::atomic<bool> flipping{true};
        std::thread flipper([&] {
            for (bool out = true; flipping.load(); out = !out) {
                point_to(out ? outside_file : inside_file);
            }
            point_to(inside_file);
        });
        int requests = 0;
        int leaked = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end && requests < 20000) {
            // Every other request finds the file evicted, as a full cache leaves it, and reads it
            // anew; the others may be answered from the cache.
            if (requests % 2 == 0) {
                m_server.flush_cache();
            }
            leaked += body_of(get("/r3.bin")).find('X') != std::string::npos ? 1 : 0;
            ++requests;
        }
        flipping = false;
        flipper.join();
        EXPECT_EQ(leaked, 0) << "of " << requests << " answers, size " << size;
        EXPECT_EQ(body_of(get("/r3.bin")), inside) << size;
    }
}

// A file the server may not read, or one under a directory it may not search, is refused as
// forbidden, not reported missing; a cached copy of it is no longer served. The opens fail
// through the server's seam, as tests may run as root, who reads a file of mode 000.
TEST_F(HttpdFileTest, FileWithoutPermissionIsForbidden) {
    struct Case {
        const char* name;
        bool reopen;  // the failing open: the one for reading, or the first one (O_PATH)
        int error;
        const char* status;
        std::size_t size = 10;
    };
    const Case cases[] = {
        {"search.txt", false, EACCES, "HTTP/1.1 403 Forbidden"},  // a directory without x
        {"path_eperm.txt", false, EPERM, "HTTP/1.1 403 Forbidden"},
        {"mode000.txt", true, EACCES, "HTTP/1.1 403 Forbidden"},  // a file without r
        {"sealed.txt", true, EPERM, "HTTP/1.1 403 Forbidden"},    // refused by a security module
        {"streamed.bin", true, EACCES, "HTTP/1.1 403 Forbidden", 200000},  // never cached
        {"vanished.txt", false, ENOENT, "HTTP/1.1 404 Not Found"},  // other failures: missing
    };
    for (const Case& c : cases) {
        write_file(root() + "/" + c.name, std::string(c.size, 'p'));
    }
    std::atomic<const Case*> failing{nullptr};
    HttpServerSeams seams;
    seams.open_file = [&](const char* path, int flags) {
        const Case* c = failing.load();
        const bool reopen = (flags & O_PATH) == 0;
        // The reopen is through the first open's descriptor: the file it names is its link's.
        const std::string named = reopen ? std::filesystem::read_symlink(path).string() : path;
        if (c != nullptr && c->reopen == reopen && named == root() + "/" + c->name) {
            errno = c->error;
            return -1;
        }
        return ::open(path, flags);
    };
    m_server.set_seams(seams);
    start_serving(true);
    for (const Case& c : cases) {
        const std::string path = std::string("/") + c.name;
        ASSERT_EQ(status_line(get(path)), "HTTP/1.1 200 OK") << c.name;  // cached when small
        failing = &c;
        EXPECT_EQ(status_line(get(path)), c.status) << c.name;
        failing = nullptr;
    }
}

// Opening a FIFO for reading waits for a writer: the handler would hang there, and the server's
// stop with it.
TEST_F(HttpdFileTest, FifoIsRefusedWithoutWaitingForAWriter) {
    start_serving(true);
    for (const char* name : {"x.log", "x.bin"}) {  // streamed, and cached
        const std::string fifo = root() + "/" + name;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::string reply = get(std::string("/") + name);
        // A handler held in the open: a writer that comes and goes lets it go, so that a failing
        // test still ends.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
        EXPECT_EQ(status_line(reply), "HTTP/1.1 403 Forbidden") << name;
    }
}

// A client that stops reading halfway through a large cached reply must not hold up the writer
// of the flight list.
TEST_F(HttpdFileTest, SlowClientDoesNotBlockCacheString) {
    __httpdConfig config;
    config.cache_files = true;
    start(config);
    m_server.cache_string("flights.js", std::string(8 * 1024 * 1024, 'f'));
    const int slow = connect_loopback(m_port);
    int small = 4096;
    ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_text(slow, "GET /flights.js HTTP/1.1\r\nH: v\r\n\r\n");
    // The reply has begun, and 8 MiB never fit the socket's buffers: the handler is stuck in
    // its send.
    ASSERT_TRUE(eventually([&] { return readable_now(slow); }, kServerWait));

    // Far below the time the stuck answer may take, which it would hold a lock for: that is the
    // time of tens of thousands of GETs to a server that nothing holds.
    ControlServer control(m_server, m_timing);
    ASSERT_TRUE(control.started());
    control.server().cache_string("index.html", "<p>hi</p>");
    GetsAlongside control_gets(control.port(), "/index.html");
    ASSERT_TRUE(eventually([&] { return control_gets.answered() > 0; }, kServerWait));
    const std::size_t before = control_gets.answered();
    m_server.cache_string("flights.js", "kivo_callback({});");
    const std::size_t meanwhile = control_gets.answered() - before;
    control_gets.stop();
    EXPECT_LE(meanwhile, kMostControlAnswers) << "the control's answers meanwhile";
    // The other handler answers from the new content meanwhile.
    EXPECT_EQ(body_of(get("/flights.js")), "kivo_callback({});");
    ::close(slow);
}

}  // namespace
