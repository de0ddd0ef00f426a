// Reads the feed configuration answer, keeps a private cached copy and falls back on it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include <libcommon/answer_members.h>
#include <libcommon/monitor.h>
#include <libcommon/util_text.h>
#include <libdecode/file_io.h>

#include "networking/feed_config_fetcher.h"

namespace kivo::networking {

namespace {

constexpr const char* kResultKey = "feed_last_config_result";
constexpr const char* kInfoKey = "feed_last_config_info";

void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
}

void set_status(const char* result, const std::string& info) {
    auto& status = Monitor::instance().impl;
    status.set(kResultKey, std::string(result));
    status.set(kInfoKey, info);
}

std::atomic<std::int64_t> g_cache_owner_for_test{-1};  // -1: the effective user

uid_t cache_owner() {
    const std::int64_t owner = g_cache_owner_for_test.load();
    return owner < 0 ? ::geteuid() : static_cast<uid_t>(owner);
}

// Why an opened copy must not be acted on: anyone else who could write it could point the feed
// at a server of their choosing.
std::optional<std::string> untrusted_copy_cause(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) {
        return std::string("not a regular file");
    }
    if (info.st_uid != cache_owner()) {
        return std::string("owned by another user");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::string("writable by others");
    }
    return std::nullopt;
}

// The stored copy, or why there is none that may be used. A missing, empty or unreadable copy
// is no copy without a cause. A copy past the answers' bound is read only one byte past it,
// which is enough to refuse it.
struct CachedCopy {
    std::string body;
    std::optional<std::string> refused;
};

CachedCopy read_cache(const std::string& path) {
    // Non-blocking, so a FIFO planted under the name cannot hold the open.
    const kivo::file_io::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        return {{}, errno == ELOOP ? std::optional<std::string>("a link") : std::nullopt};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return {};
    }
    if (auto cause = untrusted_copy_cause(info)) {
        return {{}, std::move(cause)};
    }
    if (info.st_size <= 0) {
        return {};
    }
    CachedCopy copy;
    std::string& body = copy.body;
    char piece[4096];
    while (body.size() <= kivo::libcommon::kMaxAnswerBytes) {
        const std::size_t room = kivo::libcommon::kMaxAnswerBytes + 1 - body.size();
        const ssize_t got =
            kivo::file_io::read_retrying(fd.get(), piece, std::min(sizeof piece, room));
        if (got < 0) {
            return {};
        }
        if (got == 0) {
            break;
        }
        body.append(piece, static_cast<std::size_t>(got));
    }
    return copy;
}

void report_copy_not_used(const std::string& cause) {
    print_line(fmt::format("[feed][w]Cached configuration copy not used: {}\n",
                           util::escape_control_chars(cause)));
    Monitor::instance().impl.set(kResultKey, std::string("error"));
}

// The body holds the sharing key's feed password: readable by the owner only, and replaced
// whole so that a cut write never leaves half a configuration to fall back on.
void store_cache(const std::string& path, const std::string& body) {
    kivo::file_io::ReplaceOptions options;
    options.mode = 0600;
    options.sync = true;
    if (kivo::file_io::replace_file(path, body.data(), body.size(), options)) {
        print_line(fmt::format("[feed][i]Stored config in {}\n", path));
    } else {
        print_line(fmt::format("[feed][w]Failed to store config in {}\n", path));
    }
}

// What makes a body malformed; none when it is well formed.
std::optional<std::string> malformed_cause(const std::string& body, bool parsed,
                                           const cjson& document,
                                           const kivo::libcommon::StrictMembers& members,
                                           const std::string& result,
                                           const AnswerCheck& well_formed) {
    if (body.size() > kivo::libcommon::kMaxAnswerBytes) {
        return std::string(detail::kAnswerTooLarge);
    }
    if (!parsed) {
        return std::string("not valid JSON");
    }
    if (!members.well_formed()) {
        return members.cause();
    }
    if (result == "success" && well_formed) {
        return well_formed(document);
    }
    return std::nullopt;
}

// A body read and classified: a malformed one has a cause, a well-formed one its result.
struct ReadAnswer {
    std::unique_ptr<cjson> document;
    std::optional<std::string> fault;
    std::string result;
    std::string info;
};

ReadAnswer read_answer(const std::string& body, const AnswerCheck& well_formed) {
    namespace lc = kivo::libcommon;
    ReadAnswer answer;
    answer.document = std::make_unique<cjson>();
    // An answer past its bound is not even parsed. A failed parse leaves the document empty.
    const bool parsed = body.size() <= lc::kMaxAnswerBytes && answer.document->parse_cc(body) != 0;
    lc::StrictMembers members(*answer.document);
    answer.result = members.text("result", lc::kMaxNameBytes);
    answer.info = members.text("info", lc::kMaxFreeTextBytes);
    answer.fault =
        malformed_cause(body, parsed, *answer.document, members, answer.result, well_formed);
    return answer;
}

// store_path: where a usable body goes; empty for none.
std::unique_ptr<cjson> use_answer(ReadAnswer answer, const std::string& body,
                                  const std::string& store_path) {
    if (answer.fault) {
        print_line(fmt::format("[feed][e]Malformed answer: {}\n",
                               util::escape_control_chars(*answer.fault)));
        set_status("error", {});
        return nullptr;
    }
    if (answer.result != "success") {
        const std::string info = util::escape_control_chars(answer.info);
        print_line(fmt::format("[feed][e]Result: {}, message: {}\n",
                               util::escape_control_chars(answer.result), info));
        set_status("error", info);
        return nullptr;
    }
    set_status("success", {});
    if (!store_path.empty()) {
        store_cache(store_path, body);
    }
    return std::move(answer.document);
}

}  // namespace

void detail::set_cache_owner_for_test(std::optional<uid_t> owner) {
    g_cache_owner_for_test = owner ? static_cast<std::int64_t>(*owner) : -1;
}

std::unique_ptr<cjson> fetch_and_parse_config(FeedConfigFetcher& fetcher,
                                              const std::string& cache_path,
                                              const AnswerCheck& well_formed) {
    FeedConfigFetcher::Answer answer = fetcher.fetch_config();
    if (answer.ok) {
        if (answer.body.empty()) {
            print_line("[feed][e]Could not retrieve configuration from Orvanta!\n");
            print_line("[feed][e]Empty result\n");
            set_status("error", "empty result");
            return nullptr;
        }
        return use_answer(read_answer(answer.body, well_formed), answer.body, cache_path);
    }
    const CachedCopy copy = cache_path.empty() ? CachedCopy{} : read_cache(cache_path);
    print_line("[feed][e]Could not retrieve configuration from Orvanta!\n");
    print_line(fmt::format("[feed][e]Request failed, code={}\n", answer.status));
    Monitor::instance().impl.set(kInfoKey, fmt::format("http_error:{}", answer.status));
    if (copy.refused) {
        report_copy_not_used(*copy.refused);
        return nullptr;
    }
    if (copy.body.empty()) {
        Monitor::instance().impl.set(kResultKey, std::string("error"));
        return nullptr;
    }
    // A copy that a later reader no longer accepts counts as no copy.
    ReadAnswer cached = read_answer(copy.body, well_formed);
    if (cached.fault) {
        report_copy_not_used(*cached.fault);
        return nullptr;
    }
    Monitor::instance().impl.set(kResultKey, std::string("cached"));
    print_line("[feed][w]Using cached configuration copy!\n");
    return use_answer(std::move(cached), copy.body, {});
}

}  // namespace kivo::networking
