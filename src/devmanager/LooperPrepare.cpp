#include "LooperPrepare.h"

#include <sys/eventfd.h>

#include "ScopedFd.h"

namespace camcfg {
namespace {

// As many as a new Looper opens: its wake eventfd and its epoll instance.
bool LooperDescriptorsFree() {
    const ScopedFd wake(eventfd(0, EFD_CLOEXEC));
    if (wake.get() < 0) return false;
    const ScopedFd epoll(eventfd(0, EFD_CLOEXEC));
    return epoll.get() >= 0;
}

}  // namespace

ThreadLooper PrepareThreadLooper(const android::sp<android::Looper>& parents) {
    android::sp<android::Looper> looper = android::Looper::getForThread();
    if (parents != nullptr && looper == parents) {
        android::Looper::setForThread(nullptr);
        looper.clear();
    }
    if (looper != nullptr) return {looper, false};
    if (!LooperDescriptorsFree()) return {};
    return {android::Looper::prepare(0), true};
}

void ReleaseThreadLooper(const android::sp<android::Looper>& looper) {
    if (looper != nullptr && android::Looper::getForThread() == looper) {
        android::Looper::setForThread(nullptr);
    }
}

}  // namespace camcfg
