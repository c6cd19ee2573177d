/*
 * Wraps pthread mutexes, read-write locks and condition variables in classes that create them on
 * construction and destroy them at the end. The guard classes enter in their constructor and leave
 * in their destructor, so an early return still releases the lock.
 */
#include "runtime/SimpleCs.h"

SimpleCs::SimpleCs() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The owning thread may enter again without deadlock; each EnterCS needs its own LeaveCS.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

SimpleCs::~SimpleCs() { pthread_mutex_destroy(&m_mutex); }

int SimpleCs::EnterCS(const char* /*name*/) {
  pthread_mutex_lock(&m_mutex);
  m_ownerThread.store(pthread_self(), std::memory_order_relaxed);
  return 0;
}

void SimpleCs::LeaveCS() {
  // Cleared before unlocking, or it could erase the id stored by the next owner.
  m_ownerThread.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&m_mutex);
}

SimpleLock::SimpleLock(SimpleCs* cs, const char* name) : m_cs(cs) {
  if (m_cs) m_cs->EnterCS(name);
}

SimpleLock::~SimpleLock() {
  if (m_cs) m_cs->LeaveCS();
  m_cs = nullptr;
}

RWLock::RWLock() { pthread_rwlock_init(&m_lock, nullptr); }
RWLock::~RWLock() { pthread_rwlock_destroy(&m_lock); }
int RWLock::EnterRead(const char* /*name*/) { return pthread_rwlock_rdlock(&m_lock); }
int RWLock::LeaveRead() { return pthread_rwlock_unlock(&m_lock); }
// A thread holding the read lock must leave it first; there is no upgrade.
int RWLock::EnterWrite(const char* /*name*/) { return pthread_rwlock_wrlock(&m_lock); }
int RWLock::LeaveWrite() { return pthread_rwlock_unlock(&m_lock); }

ReadLock::ReadLock(RWLock* lock, const char* name) : m_lock(lock) {
  if (m_lock) m_lock->EnterRead(name);
}
ReadLock::~ReadLock() {
  if (m_lock) m_lock->LeaveRead();
  m_lock = nullptr;
}

WriteLock::WriteLock(RWLock* lock, const char* name) : m_lock(lock) {
  if (m_lock) m_lock->EnterWrite(name);
}
WriteLock::~WriteLock() {
  if (m_lock) m_lock->LeaveWrite();
  m_lock = nullptr;
}

WaitEvent::WaitEvent() {
  pthread_mutex_init(&m_mutex, nullptr);
  pthread_cond_init(&m_cond, nullptr);
}

WaitEvent::~WaitEvent() {
  pthread_cond_destroy(&m_cond);
  pthread_mutex_destroy(&m_mutex);
}

int WaitEvent::EnterWait(int /*timeout*/) {
  pthread_mutex_lock(&m_mutex);
  // The wait releases the mutex while sleeping, which lets WakeUp take it.
  int rc = pthread_cond_wait(&m_cond, &m_mutex);
  pthread_mutex_unlock(&m_mutex);
  return rc;
}

int WaitEvent::WakeUp() {
  pthread_mutex_lock(&m_mutex);
  // Meant for one waiter: a signal need not wake the others.
  int rc = pthread_cond_signal(&m_cond);
  pthread_mutex_unlock(&m_mutex);
  return rc;
}
