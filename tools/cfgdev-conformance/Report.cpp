#include "Report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ErrnoName.h"
#include "Options.h"

namespace camcfg::conformance {
namespace {

// A JSON string of `text`. Bytes that a driver wrote (a reply's text) may be
// anything: bytes outside ASCII are escaped as the code points of the same
// value, so that every line is valid JSON whatever the driver sent.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// The library's own table, so that the tool and the library's errno lines
// name an errno alike.
std::string ErrnoSymbol(int error) {
    const char* name = camcfg::ErrnoName(error);
    if (std::strcmp(name, "unknown") == 0) return "errno " + std::to_string(error);
    return name;
}

std::string ErrnoName(int error) {
    return ErrnoSymbol(error) + " (" + std::strerror(error) + ")";
}

void Report::begin(const std::string& device) {
    if (m_format == Format::Json) {
        std::printf("{\"device\":%s}\n", JsonString(device).c_str());
    } else {
        std::printf("camcfg-conformance: %s\n", device.c_str());
    }
}

void Report::line(const std::string& check, bool passed, const std::string& detail, int error) {
    ++(passed ? m_passed : m_failed);
    if (m_format == Format::Text) {
        std::printf("%s %s%s%s\n", passed ? "OK  " : "FAIL", check.c_str(),
                    detail.empty() ? "" : ": ", detail.c_str());
        return;
    }
    std::string json =
        "{\"check\":" + JsonString(check) + ",\"result\":\"" + (passed ? "ok" : "fail") + "\"";
    if (!detail.empty()) json += ",\"detail\":" + JsonString(detail);
    if (error != 0)
        json += ",\"errno\":" + std::to_string(error) +
                ",\"errno_name\":" + JsonString(ErrnoSymbol(error));
    std::printf("%s}\n", json.c_str());
}

void Report::ok(const std::string& check, const std::string& detail) {
    line(check, true, detail, 0);
}

void Report::fail(const std::string& check, const std::string& reason, int error) {
    line(check, false, reason, error);
}

bool Report::expect(CallResult call, const std::string& check, const std::string& expected) {
    if (call.ret >= 0) {
        ok(check);
        return true;
    }
    fail(check, "failed with " + ErrnoName(call.error) + "; " + expected, call.error);
    return false;
}

int Report::finish() const {
    const int total = m_passed + m_failed;
    if (m_format == Format::Json) {
        std::printf("{\"checks\":%d,\"passed\":%d,\"failed\":%d}\n", total, m_passed, m_failed);
    } else {
        std::printf("%d checks: %d passed, %d failed\n", total, m_passed, m_failed);
    }
    std::fflush(stdout);
    return m_failed == 0 ? kExitPassed : kExitFailed;
}

}  // namespace camcfg::conformance
