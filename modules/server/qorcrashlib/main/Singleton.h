#pragma once
// The crash reporter's process-wide services: one instance per class, made with the
// class's default constructor on first use and never destroyed (exit hooks may still
// use it). A test may install a replacement, which every caller then receives.
//
// A class T that uses the template declares, accessible to Singleton<T>:
//   inline static T* s_instance = nullptr;
//   inline static T* s_testInstance = nullptr;
//   inline static TRecursiveMutex s_lock{0};
// Both pointers are read and written only under s_lock, so callers on any thread see
// one consistent instance; a constructor that asks for another service's singleton
// takes only that service's lock.

#include "qorsys/Locks.h"

namespace QorErrorReporting {

template <typename T>
class Singleton {
public:
    // The test instance while one is set, else the one real instance. When the
    // constructor throws, nothing is stored and the next call tries again.
    static T* GetInstance()
    {
        ScopedLock lock(T::s_lock);
        if (T::s_testInstance)
            return T::s_testInstance;
        if (!T::s_instance)
            T::s_instance = new T();
        return T::s_instance;
    }

    // Installs a replacement for every later GetInstance (null: the real instance
    // again, unchanged). The caller keeps ownership.
    static void SetTestInstance(T* instance)
    {
        ScopedLock lock(T::s_lock);
        T::s_testInstance = instance;
    }
};

} // namespace QorErrorReporting

// Declares the three members that Singleton<Class> uses.
#define QOR_SINGLETON_MEMBERS(Class)                  \
    friend class ::QorErrorReporting::Singleton<Class>; \
    inline static Class* s_instance = nullptr;        \
    inline static Class* s_testInstance = nullptr;    \
    inline static TRecursiveMutex s_lock{0}
