// Whether this process is a child of fork() made after the library was loaded.
//
// A forked child shares the parent's open file descriptions: the device's
// descriptor (and with it the event subscription) and the Looper's epoll set
// and wake event. Unsubscribing, removing the device from the epoll set or
// waking the Looper there would change the parent's state; and the
// event-loop thread, like every thread but the forking one, did not come
// along, so there is nothing to wait for or join.
#pragma once

namespace camcfg {

bool InForkedChild();

}  // namespace camcfg
