// Thin wrappers over POSIX threads primitives.  Every lock operation takes a
// caller name; it is accepted for diagnostics and not used.
#ifndef VELMORIA_RUNTIME_SIMPLECS_H
#define VELMORIA_RUNTIME_SIMPLECS_H

#include <pthread.h>

#include <atomic>

// A recursive mutex.
class SimpleCs {
 public:
  SimpleCs();
  ~SimpleCs();
  SimpleCs(const SimpleCs&) = delete;
  SimpleCs& operator=(const SimpleCs&) = delete;

  int EnterCS(const char* name);
  void LeaveCS();

 private:
  pthread_mutex_t m_mutex;
  std::atomic<pthread_t> m_ownerThread{0};  // informational only
};

// Scope guard over a SimpleCs; a null lock does nothing.
class SimpleLock {
 public:
  SimpleLock(SimpleCs* cs, const char* name);
  ~SimpleLock();
  SimpleLock(const SimpleLock&) = delete;
  SimpleLock& operator=(const SimpleLock&) = delete;

 private:
  SimpleCs* m_cs;
};

class RWLock {
 public:
  RWLock();
  ~RWLock();
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  int EnterRead(const char* name);
  int LeaveRead();
  int EnterWrite(const char* name);
  int LeaveWrite();

 private:
  pthread_rwlock_t m_lock;
};

class ReadLock {
 public:
  ReadLock(RWLock* lock, const char* name);
  ~ReadLock();
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RWLock* m_lock;
};

class WriteLock {
 public:
  WriteLock(RWLock* lock, const char* name);
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RWLock* m_lock;
};

// A condition without signalled state: a WakeUp with no waiter is lost.
class WaitEvent {
 public:
  WaitEvent();
  ~WaitEvent();
  WaitEvent(const WaitEvent&) = delete;
  WaitEvent& operator=(const WaitEvent&) = delete;

  // Blocks until WakeUp; the argument is not applied (no time limit).
  int EnterWait(int timeout);
  int WakeUp();

 private:
  pthread_mutex_t m_mutex;
  pthread_cond_t m_cond;
};

#endif  // VELMORIA_RUNTIME_SIMPLECS_H
