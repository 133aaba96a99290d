// The status ioctls: each must answer 0 or more with the status as decimal
// text, which the library parses like atoi(3).
#pragma once

#include "Report.h"

namespace camcfg::conformance {

// CFGDEV_IOC_GET_CAM_STATUS, then CFGDEV_IOC_GET_CSI_PHY_STATUS: one line each.
void CheckStatusIoctls(Report& report, int fd);

}  // namespace camcfg::conformance
