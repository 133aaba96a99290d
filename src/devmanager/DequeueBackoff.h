// Pacing of the dequeue attempts on a device that keeps failing them.
//
// A driver whose dequeue fails while its descriptor stays readable (an error
// other than "nothing pending", or readiness without an event) would have the
// Looper call us back at once, again and again: one core busy and an ERROR line
// per attempt. After the second failure in a row the event loop stops watching
// the device for input for a while, doubling the pause with each further
// failure up to kMaxPauseMs, so that the log gets a few lines a second and a
// request still pending when the driver recovers is served within a second. A
// successful dequeue ends the pacing. Hang-up and errors are still reported
// while paused, and a stop request wakes the loop at once.
#pragma once

namespace camcfg {

class DequeueBackoff {
  public:
    static constexpr int kMaxPauseMs = 512;

    void onDequeue(bool succeeded) { m_failures = succeeded ? 0 : m_failures + 1; }

    // How long to leave the device unwatched now; 0 to watch it.
    int pauseMs() const {
        if (m_failures < 2) return 0;
        const int shift = m_failures - 2;
        return shift >= 9 ? kMaxPauseMs : 1 << shift;
    }

  private:
    int m_failures = 0;
};

static_assert(1 << 9 == DequeueBackoff::kMaxPauseMs, "the pause doubles up to its cap");

}  // namespace camcfg
