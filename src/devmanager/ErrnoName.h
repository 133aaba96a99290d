// The errno that a failed system call left, as the log shows it.
//
// bionic offers strerrorname_np() only from API level 35, and strerror() gives
// prose that differs between C libraries; a driver developer greps for the
// symbol. One table serves every failure line.
#pragma once

namespace camcfg {

// The symbolic name of a Linux errno ("EIO"), or "unknown".
const char* ErrnoName(int error);

// Writes the line that follows the failure line of a failed call, under the
// manager's tag and at the failure line's priority: "<name>: errno=<error>
// (<symbolic name>)". Pass the errno captured right after the call: the
// failure line's own logging may change errno.
void LogErrno(int priority, const char* name, int error);

}  // namespace camcfg
