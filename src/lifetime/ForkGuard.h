// The library's one fork handler.
//
// fork() copies every mutex as it is at that instant, and of the parent's
// threads only the one that forked comes along: a lock that another thread
// held would stay held in the child for good, and its next call on it would
// never return. So before fork() the handler takes every library mutex, in the
// order below, and releases them again in the parent and in the child, after
// the child's own steps (ForkRecord.h, ThreadRecord.h, CallGate.h). It always
// gets them because no library lock is held across a wait for another thread
// and no callback runs under one (CallGate.h, rule 2): every holder lets go
// after short work.
//
// The order is the order in which the library nests them: a path that holds
// two takes them in this order, and none takes one while holding a later one.
#pragma once

#include <mutex>

namespace camcfg {

enum class ForkLock {
    kManagerInit,      // CamCfgDevManager::m_initMutex: Init, teardown
    kManagerClients,   // CamCfgDevManager::m_clientMutex: registrations
    kManagerDispatch,  // CamCfgDevManager::m_dispatchMutex: the lookup
    kServerCallbacks,  // CameraCfgServer::m_cbMutex
    kServerDtof,       // CameraCfgServer::m_dtoMutex: the DTOF status, its lines' turn
    kGates,            // the gates' lock, also that of every wait
    kCount,
};

// Has the fork handler take `mutex` in its place of the order; called once by
// the constructor of the mutex's owner, which lives until the process ends,
// while it holds no library lock (the handler takes its own lock first).
void GuardAcrossFork(ForkLock place, std::mutex& mutex) noexcept;

// Has the fork handler call reset(arg) in the child, with every library lock
// still held: for state that only the parent's other threads would have moved
// on. As GuardAcrossFork, once per owner; at most four.
void ResetInChild(void (*reset)(void*), void* arg) noexcept;

}  // namespace camcfg
