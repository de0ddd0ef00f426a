#include "libcommon/cert_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class CertSystemPath : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kivo_cert_path_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        first_ = (dir_ / "ca-bundle.crt").string();
        second_ = (dir_ / "ca-certificates.crt").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void touch(const std::string& path) { std::ofstream(path) << "certificate\n"; }

    std::string lookup() const {
        const std::string_view candidates[] = {first_, second_};
        return util::get_cert_system_path(candidates);
    }

    fs::path dir_;
    std::string first_;
    std::string second_;
};

TEST_F(CertSystemPath, NeitherPresentGivesEmpty) {
    EXPECT_EQ(lookup(), "");
}

TEST_F(CertSystemPath, FirstCandidateWinsWhenBothArePresent) {
    touch(first_);
    touch(second_);
    EXPECT_EQ(lookup(), first_);
}

TEST_F(CertSystemPath, SecondIsUsedWhenTheFirstIsMissing) {
    touch(second_);
    EXPECT_EQ(lookup(), second_);
}

TEST_F(CertSystemPath, LooksAgainOnEveryCall) {
    EXPECT_EQ(lookup(), "");
    touch(second_);
    EXPECT_EQ(lookup(), second_);
    touch(first_);
    EXPECT_EQ(lookup(), first_);
    fs::remove(first_);
    EXPECT_EQ(lookup(), second_);
}

TEST(CertSystemPathDefaults, SystemCandidatesInOrder) {
    EXPECT_EQ(util::kCertSystemCandidates[0], "/etc/ssl/certs/ca-bundle.crt");
    EXPECT_EQ(util::kCertSystemCandidates[1], "/etc/ssl/certs/ca-certificates.crt");
    const std::string found = util::get_cert_system_path();
    EXPECT_TRUE(found.empty() || found == util::kCertSystemCandidates[0] ||
                found == util::kCertSystemCandidates[1]);
}

}  // namespace
