// A value that a test captures in a client callable, to learn whether the
// library has destroyed every copy of that callable: each copy counts itself
// in `live` while it exists.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace camcfg::test {

struct Counted {
    std::shared_ptr<std::atomic<int>> live;
    explicit Counted(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) {
        live->fetch_add(1);
    }
    Counted(const Counted& other) : Counted(other.live) {}
    Counted& operator=(const Counted&) = delete;
    ~Counted() { live->fetch_sub(1); }
};

}  // namespace camcfg::test
