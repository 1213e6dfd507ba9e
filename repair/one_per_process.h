// Marks a type whose state exists once per process, and stops a second one being made beside it.
#ifndef TRIMLEAD_REPAIR_ONE_PER_PROCESS_H
#define TRIMLEAD_REPAIR_ONE_PER_PROCESS_H

#include <atomic>
#include <cstdlib>

// The copy's buffer, the claim on the output and the progress line's state live outside any
// object: a signal handler is given no argument, so what it must reach is global, and the buffer
// is in place from the start, whatever memory is left later. The type built on each derives from
// OnePerProcess<Type>; a second one made while the first lives would share that state unseen, a
// fault in the program, and ends the process at once.
template <class Type>
class OnePerProcess {
  public:
    OnePerProcess(const OnePerProcess&) = delete;
    OnePerProcess& operator=(const OnePerProcess&) = delete;

  protected:
    OnePerProcess() noexcept {
        if (made_.exchange(true)) {
            std::abort();
        }
    }
    ~OnePerProcess() { made_.store(false); }

  private:
    static inline std::atomic<bool> made_{false};
};

#endif
