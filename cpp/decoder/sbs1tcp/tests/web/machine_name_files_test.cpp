// The resolver's files as the Host check keeps them: read again exactly when they change.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <test_support/scratch_dir.h>

#include "web/machine_name_files.h"

namespace {

using kivo::decoder::web::MachineNameFiles;

timespec modified(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mtim;
}

void set_modified(const std::string& path, timespec when) {
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each way a file can change, applied to a file that holds `old` so that it holds `now`, of the
// same size unless the way says otherwise.
struct Change {
    const char* what;
    std::function<void(const std::string& path, const std::string& now)> apply;
    bool read_again;
};

const Change kChanges[] = {
    {"rewritten with another size",
     [](const std::string& path, const std::string& now) { write_file(path, now + "\n"); }, true},
    {"rewritten in place, same size, new modification time",
     [](const std::string& path, const std::string& now) {
         timespec when = modified(path);
         write_file(path, now);
         when.tv_sec += 1;
         set_modified(path, when);
     },
     true},
    {"replaced by rename, same size and modification time, new inode",
     [](const std::string& path, const std::string& now) {
         const timespec when = modified(path);
         write_file(path + ".new", now);
         set_modified(path + ".new", when);
         ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
     },
     true},
    // Nothing the check looks at tells the versions apart: the names read before stay.
    {"rewritten in place, same size, modification time kept",
     [](const std::string& path, const std::string& now) {
         const timespec when = modified(path);
         write_file(path, now);
         set_modified(path, when);
     },
     false},
};

TEST(MachineNameFiles, EachFileIsReadAgainWhenItChanges) {
    const std::string old_resolv = "search lan\n";
    const std::string new_resolv = "search xyz\n";
    const std::string old_hosts = "127.0.1.1 receiver.example.org receiver\n";
    const std::string new_hosts = "127.0.1.1 receiver.example.net receiver\n";
    for (const Change& change : kChanges) {
        for (const bool hosts : {false, true}) {
            ScratchDir dir;
            write_file(dir.file("resolv.conf"), old_resolv);
            write_file(dir.file("hosts"), old_hosts);
            MachineNameFiles files(dir.file("resolv.conf"), dir.file("hosts"));
            ASSERT_EQ(files.names("receiver")->fully_qualified_name, "receiver.example.org");
            ASSERT_EQ(files.names("receiver")->search_domains, std::vector<std::string>{"lan"});

            change.apply(dir.file(hosts ? "hosts" : "resolv.conf"), hosts ? new_hosts : new_resolv);
            const auto names = files.names("receiver");
            const bool hosts_read = names->fully_qualified_name == "receiver.example.net";
            const bool resolv_read = names->search_domains == std::vector<std::string>{"xyz"};
            EXPECT_EQ(hosts ? hosts_read : resolv_read, change.read_again)
                << change.what << (hosts ? ", hosts" : ", resolv.conf");
            EXPECT_FALSE(hosts ? resolv_read : hosts_read) << "the other file is as it was";
        }
    }
}

TEST(MachineNameFiles, NewHostNameOrFileIsReadAgain) {
    ScratchDir dir;
    write_file(dir.file("hosts"),
               "127.0.1.1 receiver.example.org receiver\n127.0.1.2 other.example.net other\n");
    MachineNameFiles files(dir.file("resolv.conf"), dir.file("hosts"));
    EXPECT_EQ(files.names("receiver")->fully_qualified_name, "receiver.example.org");
    EXPECT_TRUE(files.names("receiver")->search_domains.empty()) << "no resolv.conf yet";
    EXPECT_EQ(files.names("other")->fully_qualified_name, "other.example.net");
    EXPECT_EQ(files.names("other")->host_name, "other");

    write_file(dir.file("resolv.conf"), "domain home.arpa\n");
    EXPECT_EQ(files.names("other")->search_domains, std::vector<std::string>{"home.arpa"});
    std::filesystem::remove(dir.file("hosts"));
    EXPECT_EQ(files.names("other")->fully_qualified_name, "");
}

// The resolver uses the last "search" or "domain" line alone, so a name under a line that a
// later one overrides names no machine here and is refused.
TEST(MachineNameFiles, LastSearchOrDomainLineDecides) {
    struct Case {
        const char* comment;
        const char* resolv_conf;
        const char* host;
        bool own;
    };
    const Case cases[] = {
        {"under the first of two search lines", "search old.example\nsearch lan\n",
         "receiver.old.example", false},
        {"under the last of two search lines", "search old.example\nsearch lan\n", "receiver.lan",
         true},
        {"under a search line that a domain line follows", "search old.example\ndomain lan\n",
         "receiver.old.example", false},
        {"under a domain line after a search line", "search old.example\ndomain lan\n",
         "receiver.lan", true},
        {"under a domain line that a search line follows", "domain old.example\nsearch lan\n",
         "receiver.old.example", false},
        {"under a search line after a domain line", "domain old.example\nsearch lan home.arpa\n",
         "receiver.home.arpa", true},
        {"other lines in between change nothing",
         "search old.example\nnameserver 192.168.1.1\nsearch lan\noptions ndots:1\n",
         "receiver.old.example", false},
        {"a commented line overrides nothing", "search lan\n# search old.example\n", "receiver.lan",
         true},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir.file("resolv.conf"), c.resolv_conf);
        MachineNameFiles files(dir.file("resolv.conf"), dir.file("hosts"));
        EXPECT_EQ(kivo::decoder::web::is_own_host(c.host, *files.names("receiver")), c.own)
            << c.comment;
    }
}

// The file is read in pieces: a line cut anywhere by a piece's end reads as the whole line.
TEST(MachineNameFiles, LinesAcrossPieceEndsReadWhole) {
    const std::string line = "127.0.1.1 receiver.example.org receiver\n";
    for (const std::size_t piece : {4096U, 8192U, 16384U, 32768U, 65536U}) {
        for (std::size_t cut = 1; cut < line.size(); ++cut) {
            ScratchDir dir;
            // A comment line that ends `cut` bytes before the piece's end.
            write_file(dir.file("hosts"),
                       "#" + std::string(piece - cut - 2, 'x') + "\n" + line + "# end\n");
            MachineNameFiles files(dir.file("resolv.conf"), dir.file("hosts"));
            EXPECT_EQ(files.names("receiver")->fully_qualified_name, "receiver.example.org")
                << "piece " << piece << ", cut " << cut;
        }
    }
}

// The handler threads ask at once while the file changes under them: every answer is one of
// the versions the file held, whole.
TEST(MachineNameFiles, ThreadsAskWhileTheFileChanges) {
    ScratchDir dir;
    const std::string versions[2] = {"127.0.1.1 a.example receiver\n",
                                     "127.0.1.1 bbbbbbbb.example receiver\n"};
    write_file(dir.file("hosts"), versions[0]);
    MachineNameFiles files(dir.file("resolv.conf"), dir.file("hosts"));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t) {
        askers.emplace_back([&] {
            while (!done.load()) {
                const std::string name = files.names("receiver")->fully_qualified_name;
                if (name != "a.example" && name != "bbbbbbbb.example") {
                    ++torn;
                }
            }
        });
    }
    for (int i = 0; i < 400; ++i) {
        // Replaced whole, as an editor saves it: no reader sees a file cut short.
        write_file(dir.file("hosts.new"), versions[i % 2]);
        if (std::rename(dir.file("hosts.new").c_str(), dir.file("hosts").c_str()) != 0) {
            ADD_FAILURE() << "cannot replace the hosts file";
            break;
        }
    }
    done = true;
    for (auto& asker : askers) {
        asker.join();
    }
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
