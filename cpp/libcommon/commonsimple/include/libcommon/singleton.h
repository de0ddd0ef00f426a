#pragma once

// Process-wide single instances that refuse use after destruction.

#include <atomic>
#include <memory>
#include <stdexcept>

// One lazily created instance of T per process. T derives publicly from Singleton<T>.
//
// The instance lives until static destruction at process exit. Threads that use it must be
// stopped and joined before main returns; a call of instance() after the owner is gone throws
// instead of touching freed memory, so a straggler fails loudly rather than corrupting the heap.
template <class T>
class Singleton {
public:
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

    static T& instance() {
        // The flag is trivially destructible, so it stays readable while the owner is destroyed.
        if (destroyed().load(std::memory_order_acquire)) {
            throw std::runtime_error("instance() cannot be called after destroy()");
        }
        return *get_static_pointer();
    }

protected:
    Singleton() = default;
    ~Singleton() = default;

private:
    struct Owner {
        std::unique_ptr<T> object = std::make_unique<T>();
        ~Owner() {
            destroyed().store(true, std::memory_order_release);
            object.reset();
        }
    };

    static std::atomic<bool>& destroyed() {
        static constinit std::atomic<bool> flag{false};
        return flag;
    }

    static std::unique_ptr<T>& get_static_pointer() {
        static Owner owner;
        return owner.object;
    }
};
