#include "FuzzClients.h"

#include <mutex>
#include <utility>

#include "CamCfgDevManager.h"
#include "CameraCfgServer.h"
#include "FuzzWatch.h"

namespace camcfg::fuzz {
namespace {

struct Callable {
    Callable(int id, Target target, Action action) : id(id), target(target), action(action) {}
    const int id;
    const Target target;
    const Action action;
    // Set once the call that removed it has returned ...
    std::atomic<bool> removed{false};
    // ... and before that, when the removal ran inside a client callback.
    std::atomic<bool> removedInCallback{false};
};
using CallablePtr = std::shared_ptr<Callable>;

std::atomic<bool> g_tolerateRemovalInCallback{false};

// What the library holds for each target, as far as the fuzzer made it so.
std::mutex g_mutex;
std::vector<CallablePtr> g_made;  // by id
CallablePtr g_current[3];         // by Target
std::vector<CallRecord> g_loopCalls;
std::vector<CallRecord> g_dtofCalls;

thread_local const Callable* t_running = nullptr;  // innermost call on this thread

CallablePtr Make(Target target, Action action) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto made = std::make_shared<Callable>(static_cast<int>(g_made.size()), target, action);
    g_made.push_back(made);
    return made;
}

void Record(const Callable& callable, uint32_t value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    (callable.target == Target::Dtof ? g_dtofCalls : g_loopCalls).push_back({callable.id, value});
}

void Run(Callable& self, uint32_t value);

// Returns the callable it removed, if any.
CallablePtr ChangeFrom(Target target, Verb verb, Action action) {
    CallablePtr fresh = verb == Verb::Callable ? Make(target, action) : nullptr;
    // The server refuses an empty callable and keeps the one it has.
    const bool refused = target != Target::Cam && !fresh;
    CallablePtr previous;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        previous = g_current[static_cast<int>(target)];
        if (!refused) g_current[static_cast<int>(target)] = fresh;
    }
    CamCfgDevManager& manager = CamCfgDevManager::GetInstance();
    CameraCfgServer& server = CameraCfgServer::GetInstance();
    switch (target) {
        case Target::Cam:
            if (verb == Verb::Unregister) {
                manager.UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
            } else if (fresh) {
                manager.RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS,
                                       [fresh](uint32_t status) { Run(*fresh, status); });
            } else {
                manager.RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, nullptr);
            }
            break;
        case Target::Csi:
            if (fresh) {
                server.RegisterCsiPhyStatusCb([fresh](uint32_t status, uint32_t reserved) {
                    if (reserved != 0) Fail("the CSI PHY status callback's second value is not 0");
                    Run(*fresh, status);
                });
            } else {
                server.RegisterCsiPhyStatusCb(nullptr);
            }
            break;
        case Target::Dtof:
            if (fresh) {
                server.RegisterDTofstatusCb([fresh](uint32_t message) { Run(*fresh, message); });
            } else {
                server.RegisterDTofstatusCb(nullptr);
            }
            break;
    }
    if (refused || !previous) return nullptr;
    if (t_running != nullptr) previous->removedInCallback.store(true);
    previous->removed.store(true);
    return previous;
}

void Act(Callable& self, bool& removedSelf) {
    if (self.action == Action::None) return;
    const ActionChange change = ChangeOf(self.action);
    // A callable made inside a call does nothing inside its own calls.
    removedSelf = ChangeFrom(change.target, change.verb, Action::None).get() == &self;
}

void Run(Callable& self, uint32_t value) {
    if (self.removed.load()) Fail("a client callable was called after its removal returned");
    Record(self, value);
    const Callable* outer = std::exchange(t_running, &self);
    bool removedSelf = false;
    Act(self, removedSelf);
    HoldHere(self.target == Target::Dtof ? HoldKind::Dtof : HoldKind::Loop);
    t_running = outer;
    if (removedSelf) return;  // its own removal could not wait for this call
    if (self.removed.load() &&
        !(g_tolerateRemovalInCallback.load() && self.removedInCallback.load())) {
        Fail("a client callable was still running when its removal returned");
    }
}

}  // namespace

void StartClients() {
    // The calls of earlier inputs' callables were all taken; their marks stay
    // with them.
    ChangeFrom(Target::Cam, Verb::Unregister, Action::None);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_made.clear();
        g_loopCalls.clear();
        g_dtofCalls.clear();
    }
    ChangeFrom(Target::Cam, Verb::Callable, Action::None);
    ChangeFrom(Target::Csi, Verb::Callable, Action::None);
    ChangeFrom(Target::Dtof, Verb::Callable, Action::None);
}

void Change(Target target, Verb verb, Action action) {
    ChangeFrom(target, verb, action);
}

std::vector<CallRecord> TakeLoopCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::exchange(g_loopCalls, {});
}

std::vector<CallRecord> TakeDtofCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::exchange(g_dtofCalls, {});
}

Action ActionOf(int id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return id >= 0 && static_cast<size_t>(id) < g_made.size() ? g_made[id]->action : Action::None;
}

void TolerateRemovalInCallback(bool tolerate) {
    g_tolerateRemovalInCallback.store(tolerate);
}

}  // namespace camcfg::fuzz
