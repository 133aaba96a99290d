// The Looper callback for the device descriptor.
#pragma once

namespace camcfg {

// Hands one readiness of the device to CamCfgDevManager::handleEvent on the
// event-loop thread. Always returns 1 so that the Looper keeps the descriptor.
int handleEventWarpper(int fd, int events, void* data);

// The event masks handleEventWarpper saw on this thread since the last call.
//
// The Looper fills pollOnce's events output only for descriptors without a
// callback; for ours it hands the mask to the callback instead. The event loop
// takes it from here so that a hang-up of the device ends the loop rather than
// waking it again and again.
int TakeCallbackEvents();

}  // namespace camcfg
