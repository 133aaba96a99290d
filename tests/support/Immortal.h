// Storage for a process-wide object that must outlive every static destructor.
//
// The library's singleton tears the device down and logs from its destructor at
// process exit, in an order relative to our own statics that nobody controls.
// The fake driver and the log capture therefore are never destroyed: the object
// is built in place on first use and its destructor is never run.
#pragma once

#include <new>
#include <utility>

namespace camcfg::test {

template <typename T>
class Immortal {
public:
    template <typename... Args>
    explicit Immortal(Args&&... args) {
        ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace camcfg::test
