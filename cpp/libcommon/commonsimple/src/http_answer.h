// One answer of the embedded HTTP server, built by a handler and written by the accept thread.

#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libdecode/file_io.h"

namespace libcommon_impl {

// The part of an answer read from a file, a piece at a time, so that neither memory nor the
// accept thread depends on the file's size or the disk's speed.
class FileBody {
public:
    static constexpr std::size_t kPieceBytes = 32 * 1024;

    FileBody(kivo::file_io::UniqueFd file, std::uint64_t size)
        : m_file(std::move(file)), m_left(size) {}

    // The next piece, on a handler thread while `reading()` holds; false when the file gave fewer
    // bytes than its size promised.
    bool read_piece();
    // What is read and not yet sent.
    const char* unsent() const { return m_piece.data() + m_sent; }
    std::size_t unsent_size() const { return m_piece.size() - m_sent; }
    void sent(std::size_t bytes) { m_sent += bytes; }
    // Nothing left to send in the piece, and more of the file to read.
    bool wants_piece() const { return unsent_size() == 0 && m_left > 0 && !m_failed; }
    bool finished() const { return unsent_size() == 0 && m_left == 0; }
    bool failed() const { return m_failed; }

    // Set by the accept thread when it hands the body to a handler for its next piece, cleared
    // by the handler once the piece is there: in between, only the handler touches the body.
    std::atomic<bool>& reading() { return m_reading; }

private:
    kivo::file_io::UniqueFd m_file;
    std::uint64_t m_left;
    std::vector<char> m_piece;
    std::size_t m_sent = 0;
    bool m_failed = false;
    std::atomic<bool> m_reading{false};
};

// What a handler hands back with its connection: the bytes of the head and of a built body, a
// cached file's shared bytes after them, then a file. The action attached to it runs once,
// when its last byte has been handed to the kernel or when it ends in any other way.
class Answer {
public:
    Answer() = default;
    ~Answer() { run_action(); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    std::string bytes;
    std::shared_ptr<const std::string> shared_body;
    std::shared_ptr<FileBody> file;
    std::uint64_t file_size = 0;
    // The connection may carry the next request.
    bool keep_alive = false;

    void attach(std::function<void()> action);
    void run_action();

    std::uint64_t size() const {
        return bytes.size() + (shared_body ? shared_body->size() : 0) + file_size;
    }

private:
    std::vector<std::function<void()>> m_actions;
};

// While in scope on a handler thread, the reply functions called with `socket` build `answer`:
// the one way from the owner's callbacks, which know their request by its socket, to the answer.
class AnswerBuilder {
public:
    AnswerBuilder(int socket, Answer& answer);
    ~AnswerBuilder();
    AnswerBuilder(const AnswerBuilder&) = delete;
    AnswerBuilder& operator=(const AnswerBuilder&) = delete;

    // The calling thread's answer for `socket`, or null.
    static Answer* of(int socket);

private:
    int m_socket;
    Answer& m_answer;
    AnswerBuilder* m_outer;
};

// An answer on its way out of a socket that does not block.
class AnswerWrite {
public:
    enum class Step {
        done,         // every byte handed to the kernel
        blocked,      // the socket takes no more now
        wants_piece,  // the file body needs its next piece read
        failed,       // the connection or the file failed
    };

    explicit AnswerWrite(std::unique_ptr<Answer> answer) : m_answer(std::move(answer)) {}

    // Sends what the socket takes now.
    Step write(int socket);
    std::uint64_t written() const { return m_written; }
    Answer& answer() { return *m_answer; }

private:
    // Sends from one part; false when the socket took less than all of it.
    bool send_part(int socket, const char* data, std::size_t size, std::size_t& offset,
                   bool& failed);

    std::unique_ptr<Answer> m_answer;
    std::size_t m_bytes_sent = 0;
    std::size_t m_shared_sent = 0;
    std::uint64_t m_written = 0;
};

}  // namespace libcommon_impl
