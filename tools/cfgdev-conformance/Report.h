// The output of camcfg-conformance: one line per check, meant for the
// developer of the driver (what failed, the exact errno, what the library
// expects), or one JSON object per line for a driver's CI.
#pragma once

#include <cerrno>
#include <string>

namespace camcfg::conformance {

// A system call's return value with its errno, taken right after the call:
// building the strings of a report line may allocate, and the allocator may
// change errno.
struct CallResult {
    long ret;
    int error;  // 0 when ret is 0 or more
};
inline CallResult Call(long ret) {
    return {ret, ret < 0 ? errno : 0};
}

// "EIO (Input/output error)": the symbol a driver developer greps the driver
// for, then the C library's text.
std::string ErrnoName(int error);
// "EIO", or "errno 1234" for a number without a symbol here.
std::string ErrnoSymbol(int error);

class Report {
  public:
    enum class Format { Text, Json };

    explicit Report(Format format) : m_format(format) {}

    // The node under test; the first line.
    void begin(const std::string& device);
    void ok(const std::string& check, const std::string& detail = {});
    // `error` is the errno of the failed call the reason names, 0 when the
    // failure is not a call's errno.
    void fail(const std::string& check, const std::string& reason, int error = 0);
    // The check passes when the call returned 0 or more; otherwise the
    // reason names its errno and then what the library expects.
    bool expect(CallResult call, const std::string& check, const std::string& expected);
    // Prints the summary; returns the tool's exit status.
    int finish() const;

  private:
    void line(const std::string& check, bool passed, const std::string& detail, int error);

    Format m_format;
    int m_passed = 0;
    int m_failed = 0;
};

}  // namespace camcfg::conformance
