// The Looper callback for the device descriptor, and what it tells the event
// loop about each poll.
#pragma once

namespace camcfg {

// Hands one readiness of the device to CamCfgDevManager::handleEvent on the
// event-loop thread. Always returns 1 so that the Looper keeps the descriptor.
int handleEventWarpper(int fd, int events, void* data);

// What the device's callback saw during one poll of the event loop.
//
// The Looper fills pollOnce's events output only for descriptors without a
// callback; for ours it hands the mask to the callback instead, so the loop
// learns of a hang-up or an error only from here. The outcome of the dequeue
// lets the loop stop watching a device whose dequeues keep failing while it
// stays readable, rather than being woken for it again and again.
//
// The report is per thread: only the event-loop thread's own callbacks reach
// Run, not a handleEvent that a client calls on another thread.
struct PollReport {
    int events = 0;              // every mask the callback was handed
    bool dequeued = false;       // a dequeue succeeded
    bool dequeueFailed = false;  // a dequeue failed
};

// In `events` of a report taken on a thread that is not the event loop: a
// child's copy of the parent's loop thread, after a fork inside a callback.
// A bit the Looper's event masks never use, so that Run tests it with the
// hang-up and error bits at no extra cost.
constexpr int kPolledOffLoop = 0x40;

// Written by the callback (handleEventWarpper, handleEvent) ...
void NoteCallbackEvents(int events);
void NoteDequeue(bool succeeded);
// ... and taken by Run after each poll, which clears it.
PollReport TakePollReport();

}  // namespace camcfg
