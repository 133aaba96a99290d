// Runs the built camcfg-conformance and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace camcfg::conformance {

struct ToolRun {
    int exitStatus = -1;  // -1: did not start or did not exit
    std::string out;
    std::string err;
};

ToolRun RunTool(const std::vector<const char*>& arguments);

}  // namespace camcfg::conformance
