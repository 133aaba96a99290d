// Which process made something the library keeps, seen across fork().
//
// A child of fork() shares the parent's open file descriptions: the device's
// descriptor (and with it the event subscription) and a Looper's epoll set and
// wake event. Of the parent's threads only the one that forked comes along.
// So what the child inherited must be left to the parent (no unsubscribe, no
// removal from the epoll set, no wake, no join), while everything the child
// makes itself (its own Init, its loop thread, its registrations and calls)
// behaves exactly as in a process that never forked.
//
// Each process has an epoch: 0 in the process that loaded the library, and in
// every child one more than in its parent. A process's memory only holds what
// it made itself or inherited from its ancestors, whose epochs are lower, so a
// recorded epoch other than the current one means "inherited".
#pragma once

#include <cstdint>

namespace camcfg {

uint32_t ProcessEpoch();

// In a child of fork(), from the fork handler (ForkGuard.h).
void EnterChildEpoch();

// Whether something made in epoch `madeIn` comes from a parent process.
inline bool Inherited(uint32_t madeIn) {
    return madeIn != ProcessEpoch();
}

}  // namespace camcfg
