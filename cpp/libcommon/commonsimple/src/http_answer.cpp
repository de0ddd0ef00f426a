// Answers of the embedded HTTP server: how a handler builds one and the accept thread writes it.

#include "http_answer.h"

#include <sys/socket.h>

#include <cerrno>

namespace libcommon_impl {

namespace {

// Fills answers on handler threads and sends them on sockets without waiting. A per-thread chain
// of builders leads from a socket to the answer under construction. AnswerWrite then sends the
// byte string, the shared body and the file pieces in that order, keeping its place between calls.
// After wants_piece, read_piece() must refill the body before write() can get further.
thread_local AnswerBuilder* t_builder = nullptr;

}  // namespace

// Replaces the piece, so the previous one must be fully sent. A 70000-byte file read in full gives
// pieces of 32768, 32768 and 4464; a shorter read only leaves more in m_left.
bool FileBody::read_piece() {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(m_left, kPieceBytes));
    m_piece.resize(wanted);
    m_sent = 0;
    const ssize_t got = kivo::file_io::read_retrying(m_file.get(), m_piece.data(), wanted);
    if (got <= 0) {
        // Shorter than the length the head announced: the answer cannot end well.
        m_piece.clear();
        m_failed = true;
        return false;
    }
    m_piece.resize(static_cast<std::size_t>(got));
    m_left -= static_cast<std::uint64_t>(got);
    return true;
}

void Answer::attach(std::function<void()> action) {
    m_actions.push_back(std::move(action));
}

// The list is emptied before the actions run, so the destructor's later call doesn't repeat them.
void Answer::run_action() {
    auto actions = std::move(m_actions);
    m_actions.clear();
    for (auto& action : actions) {
        action();
    }
}

AnswerBuilder::AnswerBuilder(int socket, Answer& answer)
    : m_socket(socket), m_answer(answer), m_outer(t_builder) {
    t_builder = this;
}

AnswerBuilder::~AnswerBuilder() {
    t_builder = m_outer;
}

// Searches from the innermost builder outwards, so with nested builders for one socket the latest
// wins.
Answer* AnswerBuilder::of(int socket) {
    for (AnswerBuilder* builder = t_builder; builder != nullptr; builder = builder->m_outer) {
        if (builder->m_socket == socket) {
            return &builder->m_answer;
        }
    }
    return nullptr;
}

bool AnswerWrite::send_part(int socket, const char* data, std::size_t size, std::size_t& offset,
                            bool& failed) {
    while (offset < size) {
        const ssize_t done =
            ::send(socket, data + offset, size - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0) {
            failed = errno != EAGAIN && errno != EWOULDBLOCK;
            return false;
        }
        // If 600 of 1000 bytes went out before the socket filled, the next call resumes at 600.
        offset += static_cast<std::size_t>(done);
        m_written += static_cast<std::uint64_t>(done);
    }
    return true;
}

AnswerWrite::Step AnswerWrite::write(int socket) {
    bool failed = false;
    const std::string& bytes = m_answer->bytes;
    if (!send_part(socket, bytes.data(), bytes.size(), m_bytes_sent, failed)) {
        return failed ? Step::failed : Step::blocked;
    }
    if (const auto& shared = m_answer->shared_body) {
        if (!send_part(socket, shared->data(), shared->size(), m_shared_sent, failed)) {
            return failed ? Step::failed : Step::blocked;
        }
    }
    FileBody* file = m_answer->file.get();
    if (file == nullptr) {
        return Step::done;
    }
    for (;;) {
        // A failed read leaves no piece but m_left above 0, neither finished nor wanting a piece:
        // without this test the loop would spin.
        if (file->failed()) {
            return Step::failed;
        }
        if (file->finished()) {
            return Step::done;
        }
        if (file->wants_piece()) {
            return Step::wants_piece;
        }
        std::size_t offset = 0;
        const bool all = send_part(socket, file->unsent(), file->unsent_size(), offset, failed);
        // Recorded before looking at `all`, since a blocked send may have taken part of the piece.
        file->sent(offset);
        if (!all) {
            return failed ? Step::failed : Step::blocked;
        }
    }
}

}  // namespace libcommon_impl
