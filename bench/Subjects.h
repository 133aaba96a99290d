// What a benchmark round runs: the library through CameraCfgServer, or one of
// the baseline loops, all serving CSI PHY status requests from the lean driver.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace camcfg::bench {

enum class Subject {
    Floor,  // dequeue, status, acknowledgement: nothing else
    BareEpoll,
    BareEpollWithLines,
    Looper,
    LooperWithLines,
    Library,        // every line formatted (minimum priority VERBOSE)
    LibraryInfo,    // DEBUG lines filtered (minimum priority INFO, as log.tag I)
    LibrarySilent,  // every line refused (minimum priority SILENT)
};

inline constexpr Subject kSubjects[] = {Subject::Floor,           Subject::BareEpoll, Subject::BareEpollWithLines,
                                        Subject::Looper,          Subject::LooperWithLines,
                                        Subject::Library,         Subject::LibraryInfo,
                                        Subject::LibrarySilent};

const char* NameOf(Subject subject);
// The subject of that name, or false.
bool SubjectNamed(const char* name, Subject* subject);
// What the subject is, in a few words.
const char* DescriptionOf(Subject subject);

// Waits for acknowledgements by sleeping instead of spinning: under callgrind
// a spin's instructions depend on the scheduler, a sleep's do not. Each
// ServeAndWait then also marks its phases (PhaseMark, LeanDriver.h).
void SetSleepingWaits(bool sleep);

// A subject started and warmed up by one served request; its loop waits for
// the next. Stops on destruction.
class Running {
public:
    virtual ~Running() = default;
    pthread_t thread() const { return m_thread; }
    pid_t tid() const { return m_tid; }

protected:
    pthread_t m_thread{};
    pid_t m_tid = 0;
};

std::unique_ptr<Running> Start(Subject subject);

// Requests: post, and wait for their acknowledgements.
void ServeAndWait(size_t count);
// Waits until the loop is back asleep in epoll_wait.
void WaitUntilAsleep();
// CPU time the thread has used.
uint64_t ThreadCpuNanoseconds(pthread_t thread);

}  // namespace camcfg::bench
