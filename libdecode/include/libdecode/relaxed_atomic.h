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
    RelaxedAtomic(T value) : value_(value) {}  // NOLINT(google-explicit-constructor)
    RelaxedAtomic(const RelaxedAtomic& other) : value_(other.load()) {}
    RelaxedAtomic& operator=(const RelaxedAtomic& other) {
        store(other.load());
        return *this;
    }
    RelaxedAtomic& operator=(T value) {
        store(value);
        return *this;
    }

    T load() const { return value_.load(std::memory_order_relaxed); }
    void store(T value) { value_.store(value, std::memory_order_relaxed); }
    operator T() const { return load(); }  // NOLINT(google-explicit-constructor)

private:
    std::atomic<T> value_{};
};

}  // namespace kivo::libdecode
