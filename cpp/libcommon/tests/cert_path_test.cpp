// The choice of the system CA bundle among present and missing candidates.

#include "libcommon/cert_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test gets a directory named after the process and the test, so parallel runs do not meet.
// Setup only forms the two candidate paths; a test creates the files it wants present.
class CertSystemPath : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("kivo_cert_path_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left; a directory that does not
        // exist is no error.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_first = (m_dir / "ca-bundle.crt").string();
        m_second = (m_dir / "ca-certificates.crt").string();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next lookup.
    static void touch(const std::string& path) { std::ofstream(path) << "certificate\n"; }

    std::string lookup() const {
        // The views borrow the fixture's strings, and their order is the order of preference.
        const std::string_view candidates[] = {m_first, m_second};
        return util::get_cert_system_path(candidates);
    }

    fs::path m_dir;
    std::string m_first;
    std::string m_second;
};

TEST_F(CertSystemPath, NeitherPresentGivesEmpty) {
    EXPECT_EQ(lookup(), "");
}

TEST_F(CertSystemPath, FirstCandidateWinsWhenBothArePresent) {
    touch(m_first);
    touch(m_second);
    EXPECT_EQ(lookup(), m_first);
}

TEST_F(CertSystemPath, SecondIsUsedWhenTheFirstIsMissing) {
    touch(m_second);
    EXPECT_EQ(lookup(), m_second);
}

// Walks the same two paths through four states; a result remembered from an earlier call would
// fail one of the later checks.
TEST_F(CertSystemPath, LooksAgainOnEveryCall) {
    EXPECT_EQ(lookup(), "");
    touch(m_second);
    EXPECT_EQ(lookup(), m_second);
    touch(m_first);
    EXPECT_EQ(lookup(), m_first);
    fs::remove(m_first);
    EXPECT_EQ(lookup(), m_second);
}

TEST(CertSystemPathDefaults, SystemCandidatesInOrder) {
    EXPECT_EQ(util::kCertSystemCandidates[0], "/etc/ssl/certs/ca-bundle.crt");
    EXPECT_EQ(util::kCertSystemCandidates[1], "/etc/ssl/certs/ca-certificates.crt");
    const std::string found = util::get_cert_system_path();
    // Which bundles exist depends on the machine running the test, so either candidate or none is
    // accepted.
    EXPECT_TRUE(found.empty() || found == util::kCertSystemCandidates[0] ||
                found == util::kCertSystemCandidates[1]);
}

}  // namespace
