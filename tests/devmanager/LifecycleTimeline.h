// The manager's life as one sequence: its log lines and the calls the device
// saw, merged in the order they happened.
//
// The log and the driver's records are kept apart; a test that wants to know
// whether the device was closed before or after "to close device" was logged
// needs both on one line of time. Every manager line is stamped with the
// sequence number of the newest device call recorded when it was written; a
// call recorded after the stamp happened after the line, because the library
// logs only after a call has returned and the driver records a call before it
// returns.
//
// The lifecycle tests and the exit child (lifecycle_exit_child.cpp) describe
// steps with the same functions, so that what a child prints compares with
// what a test expects.
#pragma once

#include <android/log.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceCall.h"

namespace camcfg::test::lifecycle {

inline constexpr char kManagerTag[] = "CamCfgDevManager";
inline constexpr char kServerTag[] = "CamCfgServer";
// Server lines in a step list: "I CamCfgServer: UnInit: enter".
inline constexpr char kServerPrefix[] = "CamCfgServer: ";

// "I Init: enter": the priority's letter, a blank and the text.
std::string LineStep(int priority, const std::string& text);
inline std::string Debug(const std::string& text) { return LineStep(ANDROID_LOG_DEBUG, text); }
inline std::string Info(const std::string& text) { return LineStep(ANDROID_LOG_INFO, text); }
inline std::string Warn(const std::string& text) { return LineStep(ANDROID_LOG_WARN, text); }
inline std::string Error(const std::string& text) { return LineStep(ANDROID_LOG_ERROR, text); }

// "Close fd=5", "VIDIOC_SUBSCRIBE_EVENT fd=5", "Resolve failed": what the call
// was, on which descriptor, and whether it failed.
std::string CallStep(const DeviceCall& call);
std::string CallStep(CallKind kind, int fd, bool failed = false);
std::string IoctlStep(unsigned long request, int fd, bool failed = false);

// The newest device call recorded so far (0 before the first).
uint64_t NewestCallSeq();

// A manager line with the newest call recorded when it was written.
struct StampedLine {
    int priority = 0;
    std::string text;
    uint64_t callsBefore = 0;
};

// The lines and the calls (those after `since`), merged; lines below
// `minPriority` are left out.
std::vector<std::string> MergeSteps(const std::vector<StampedLine>& lines,
                                    const std::vector<DeviceCall>& calls, uint64_t since,
                                    int minPriority);

}  // namespace camcfg::test::lifecycle
