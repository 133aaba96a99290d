// Storage for a singleton that stays alive until the process is gone.
//
// A function-local static would be destroyed at exit in the reverse order of
// construction, before the destructors of statics that a client built
// earlier; a client service held in such a static typically calls us from its
// destructor. Instead the instance is never destroyed: where its destructor
// would run (at exit, or when the library is unloaded), Retire() performs the
// teardown, and the object remains a live, retired instance for any call that
// comes later.
#pragma once

namespace camcfg {

template <typename T>
class ProcessInstance {
  public:
    ProcessInstance() : m_instance() {}
    ~ProcessInstance() { m_instance.Retire(); }
    ProcessInstance(const ProcessInstance&) = delete;
    ProcessInstance& operator=(const ProcessInstance&) = delete;

    T& get() { return m_instance; }

  private:
    // A union member is constructed explicitly and never destroyed.
    union {
        T m_instance;
    };
};

}  // namespace camcfg
