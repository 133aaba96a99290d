// The symbols of the errnos that tests make drivers fail with, written out
// here rather than taken from the library's own table, so that a test checks
// that table too.
#pragma once

#include <string>

namespace camcfg::test {

// "EIO" for EIO; "?" for an errno that no test uses.
std::string ErrnoSymbol(int number);

}  // namespace camcfg::test
