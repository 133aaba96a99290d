// The first check: opening the node as the library does. When the open
// cannot succeed for the reasons a device bring-up meets first (no node yet,
// or a file in the node's place), the FAIL line says where to look.
#pragma once

#include <string>

#include "Report.h"

namespace camcfg::conformance {

// Opens `path` with the library's flags and reports the check; returns the
// descriptor, or -1 when the check failed.
int CheckOpen(Report& report, const std::string& path);

}  // namespace camcfg::conformance
