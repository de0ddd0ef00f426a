// Lets a record hold values other threads write and still be copied.

#pragma once

// Copyable values that other threads may write.

#include <atomic>

namespace kivo::libdecode {

// A value that another thread may write while its owner reads or copies the enclosing record.
// Unlike std::atomic it copies (value by value, relaxed), so the record stays copyable.
// Only for standalone values: no other data is published through it.
template <typename T>
class RelaxedAtomic {
public:
    RelaxedAtomic() = default;
    RelaxedAtomic(T value) : m_value(value) {}  // NOLINT(google-explicit-constructor)
    RelaxedAtomic(const RelaxedAtomic& other) : m_value(other.load()) {}
    RelaxedAtomic& operator=(const RelaxedAtomic& other) {
        store(other.load());
        return *this;
    }
    RelaxedAtomic& operator=(T value) {
        store(value);
        return *this;
    }

    T load() const { return m_value.load(std::memory_order_relaxed); }
    void store(T value) { m_value.store(value, std::memory_order_relaxed); }
    operator T() const { return load(); }  // NOLINT(google-explicit-constructor)

private:
    std::atomic<T> m_value{};
};

}  // namespace kivo::libdecode
