// The test side of lines_child (LinesChild.h): a run of one scenario.
//
// lines_test itself does not link the library, so that the child alone can
// be pointed at another build of it: LD_LIBRARY_PATH=<its directory> ctest
// -R Lines.
#pragma once

#include <chrono>
#include <string>

#include "ChildProgram.h"
#include "WaitBound.h"

namespace camcfg::test::lines {

// Runs the child with `scenario`; kills it once it outlives `limit`, longer
// than any wait of the child's own.
inline ProgramRun RunLinesChild(const std::string& scenario,
                                std::chrono::milliseconds limit = 2 * kWaitBound) {
    return RunProgram(CAMCFG_LINES_CHILD_PATH, scenario, limit);
}

}  // namespace camcfg::test::lines
