// A mutex that lends its waiter's priority to its holder: a real-time thread that waits for
// it waits only as long as the holder's own work under it, never behind whatever preempted a
// normal-priority holder. Lockable, so std::lock_guard takes it.
#pragma once

#include <pthread.h>

class PiMutex {
  public:
    PiMutex() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        // Without inheritance (a C library that lacks it) it is a plain mutex.
        if (pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT) != 0 || pthread_mutex_init(&m_, &a) != 0)
            pthread_mutex_init(&m_, nullptr);
        pthread_mutexattr_destroy(&a);
    }
    ~PiMutex() { pthread_mutex_destroy(&m_); }
    PiMutex(const PiMutex &) = delete;
    PiMutex &operator=(const PiMutex &) = delete;

    void lock() { pthread_mutex_lock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() { pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t m_;
};
