/*
 * Answers device requests on a dedicated thread, waiting for readiness either with raw epoll or
 * through android::Looper. StartBaseline picks the loop, the base class opens the device, and the
 * derived constructor starts the thread once its own fields are ready. When the descriptor turns
 * readable, the loop hands over to RequestServer, whose event buffer is touched by the loop thread
 * alone and so needs no lock. Shutdown has a fixed order: set m_stop, wake the wait, join the
 * thread, then close the device.
 */
#include "BaselineLoops.h"

#include <android/log.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <utils/Looper.h>

#include "CfgDevProtocol.h"

namespace camcfg::bench {
namespace {

constexpr char kManagerTag[] = "CamCfgDevManager";
constexpr char kServerTag[] = "CamCfgServer";

// What the library does per request, in its order, minus the singletons.
class RequestServer {
public:
    // The lambda holds this, so the object must stay at one address for as long as m_client can be
    // called.
    RequestServer(int fd, bool log) : m_fd(fd), m_log(log), m_client([this](uint32_t value) { notify(value); }) {}

    // With logging on, a served request writes nine lines here and in notify(), and roundDone()
    // adds the tenth. The odd spellings are part of the text being matched, so correcting them
    // would change the formatted output.
    void serve() {
        if (m_log) {
            __android_log_print(ANDROID_LOG_INFO, kManagerTag, "%s: enter", "GetInstance");
            __android_log_print(ANDROID_LOG_INFO, kManagerTag, "%s: leva", "GetInstance");
            __android_log_print(ANDROID_LOG_DEBUG, kManagerTag, "%s: enter", "handleEvent");
        }
        memset(&m_ev, 0, sizeof(m_ev));
        // Takes one event per call. Both loops watch the descriptor level-triggered, so with three
        // events queued it stays readable and the loop comes back twice more. With nothing
        // pending, the non-blocking descriptor fails here and no reply is sent.
        if (ioctl(m_fd, VIDIOC_DQEVENT, &m_ev) < 0) return;
        if (m_log) {
            __android_log_print(ANDROID_LOG_DEBUG, kManagerTag, "%s: m_ev.id = %d", "handleEvent",
                                static_cast<int>(m_ev.id));
        }
        // This points into m_ev itself, so the result stored through it below travels with the
        // event when the acknowledgement passes m_ev.
        auto* request = reinterpret_cast<CfgReq2Dev*>(m_ev.u.data);
        if (m_log) {
            __android_log_print(ANDROID_LOG_DEBUG, kManagerTag, "%s: kind=0x%x", "OnRequest",
                                static_cast<unsigned>(request->kind));
        }
        CfgStatusReply reply;
        // If the status read fails without filling the reply, the parser sees zero bytes instead
        // of old stack contents.
        memset(&reply, 0, sizeof(reply));
        request->result = ioctl(m_fd, CFGDEV_IOC_GET_CSI_PHY_STATUS, &reply);
        const int32_t value = ParseStatusText(reply.text);
        if (m_log) __android_log_print(ANDROID_LOG_INFO, kManagerTag, "%s: camStatus: %d", "GetCamStatus", value);
        if ((request->flags & CFGREQ_FLAG_NO_ACK) == 0) ioctl(m_fd, CFGDEV_IOC_ACK_REQ, &m_ev);
        // The acknowledgement has already gone out, so a thread waiting for it can resume before
        // this callback runs. A failed read is passed as -1, which arrives as 4294967295 in the
        // unsigned parameter.
        m_client(static_cast<uint32_t>(request->result < 0 ? -1 : value));
        if (m_log) __android_log_print(ANDROID_LOG_DEBUG, kManagerTag, "%s: levea", "handleEvent");
    }

    // The floor: the readiness's dequeue, the status read and the
    // acknowledgement, nothing else.
    void serveBare() {
        ioctl(m_fd, VIDIOC_DQEVENT, &m_ev);
        // Left uninitialised because nothing here reads the reply. The request's flags are not
        // consulted either, so the acknowledgement is unconditional.
        CfgStatusReply reply;
        ioctl(m_fd, CFGDEV_IOC_GET_CSI_PHY_STATUS, &reply);
        ioctl(m_fd, CFGDEV_IOC_ACK_REQ, &m_ev);
    }

    void roundDone(int result) {
        if (m_log) __android_log_print(ANDROID_LOG_DEBUG, kManagerTag, "%s enter, result = %d", "Run", result);
    }

private:
    void notify(uint32_t value) {
        if (m_log) __android_log_print(ANDROID_LOG_INFO, kServerTag, "%s: enter", "notifyMessage");
        m_lastValue.store(value, std::memory_order_relaxed);
        if (m_log) __android_log_print(ANDROID_LOG_INFO, kServerTag, "%s: leav", "notifyMessage");
    }

    int m_fd;
    bool m_log;
    v4l2_event m_ev{};
    std::function<void(uint32_t)> m_client;
    std::atomic<uint32_t> m_lastValue{0};
};

class LoopBase : public BaselineLoop {
public:
    // m_fd is declared before m_server, so the server receives a descriptor that has already been
    // opened.
    explicit LoopBase(bool log)
        : m_fd(::open(kCfgDevNode, O_RDWR | O_NONBLOCK)), m_server(m_fd, log) {}
    ~LoopBase() override { ::close(m_fd); }
    pthread_t thread() const override { return m_thread; }

protected:
    // Must be called from a derived constructor: run() is virtual and uses derived fields, neither
    // of which is available while LoopBase itself is being built.
    void start() { pthread_create(&m_thread, nullptr, [](void* self) -> void* {
                       static_cast<LoopBase*>(self)->run();
                       return nullptr;
                   }, this); }
    void join() { pthread_join(m_thread, nullptr); }
    virtual void run() = 0;

    int m_fd;
    RequestServer m_server;
    std::atomic<bool> m_stop{false};
    pthread_t m_thread{};
};

class BareEpollLoop final : public LoopBase {
public:
    BareEpollLoop(bool log, bool floor) : LoopBase(log), m_floor(floor), m_epoll(epoll_create1(EPOLL_CLOEXEC)),
                                       m_wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        epoll_event device{};
        device.events = EPOLLIN;
        device.data.fd = m_fd;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_fd, &device);
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.fd = m_wake;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake);
        start();
    }
    ~BareEpollLoop() override {
        m_stop.store(true);
        // The wait has no timeout, so an idle loop would not notice m_stop by itself. Writing
        // after the flag is set makes epoll_wait return, and the loop condition then ends the
        // thread.
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof(one));
        join();
        ::close(m_wake);
        ::close(m_epoll);
    }

private:
    void run() override {
        epoll_event events[16];
        while (!m_stop.load()) {
            const int count = epoll_wait(m_epoll, events, 16, -1);
            for (int i = 0; i < count; ++i) {
                // The wake eventfd carries no request; its readiness just ends the wait.
                if (events[i].data.fd != m_fd) continue;
                if (m_floor) {
                    m_server.serveBare();
                } else {
                    m_server.serve();
                }
            }
            if (!m_floor) m_server.roundDone(count);
        }
    }

    bool m_floor;
    int m_epoll;
    int m_wake;
};

class LooperLoop final : public LoopBase {
public:
    explicit LooperLoop(bool log) : LoopBase(log) { start(); }
    ~LooperLoop() override {
        m_stop.store(true);
        while (m_looper.load() == nullptr) {
        }
        m_looper.load()->wake();
        join();
    }

private:
    void run() override {
        android::sp<android::Looper> looper = android::Looper::prepare(0);
        looper->addFd(m_fd, 0, android::Looper::EVENT_INPUT,
                      [](int, int, void* self) {
                          static_cast<LooperLoop*>(self)->m_server.serve();
                          // Returning 1 keeps the descriptor registered; 0 would make Looper drop
                          // it after the first request.
                          return 1;
                      },
                      this);
        // The destructor spins until this pointer is set, because before that there is no looper
        // to wake.
        m_looper.store(looper.get());
        while (!m_stop.load()) {
            m_server.roundDone(looper->pollOnce(-1));
        }
        // Unregistered on the loop thread, before the base destructor closes the descriptor.
        looper->removeFd(m_fd);
    }

    std::atomic<android::Looper*> m_looper{nullptr};
};

}  // namespace

std::unique_ptr<BaselineLoop> StartBaseline(LoopKind kind, bool withLogLines) {
    switch (kind) {
        // Floor passes false whatever withLogLines says, since its path writes no lines.
        case LoopKind::Floor: return std::make_unique<BareEpollLoop>(false, true);
        case LoopKind::BareEpoll: return std::make_unique<BareEpollLoop>(withLogLines, false);
        case LoopKind::Looper: return std::make_unique<LooperLoop>(withLogLines);
    }
    return nullptr;
}

}  // namespace camcfg::bench
