#pragma once
// The platform's locks and the scoped guard that holds them.

#include <mutex>
#include <shared_mutex>

class TRecursiveMutex {
public:
    // The argument is the platform's lock-levelling rank; it does not change behaviour here.
    explicit TRecursiveMutex(int rank = 0) : m_rank(rank) {}
    void Lock() { m_mutex.lock(); }
    bool TryLock() { return m_mutex.try_lock(); }
    void Unlock() { m_mutex.unlock(); }
    int Rank() const { return m_rank; }

private:
    std::recursive_mutex m_mutex;
    int m_rank;
};

class TReadWriteLock {
public:
    explicit TReadWriteLock(int rank = 0) : m_rank(rank) {}
    // Exclusive unless `shared` is set.
    void Lock(bool shared = false) { shared ? m_mutex.lock_shared() : m_mutex.lock(); }
    void Unlock(bool shared = false) { shared ? m_mutex.unlock_shared() : m_mutex.unlock(); }
    int Rank() const { return m_rank; }

private:
    std::shared_mutex m_mutex;
    int m_rank;
};

class ScopedLock {
public:
    explicit ScopedLock(TRecursiveMutex& m) : m_recursive(&m) { m.Lock(); }
    explicit ScopedLock(TReadWriteLock& l, bool shared = false) : m_rw(&l), m_shared(shared) { l.Lock(shared); }
    ~ScopedLock()
    {
        if (m_recursive)
            m_recursive->Unlock();
        else
            m_rw->Unlock(m_shared);
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    TRecursiveMutex* m_recursive = nullptr;
    TReadWriteLock* m_rw = nullptr;
    bool m_shared = false;
};
