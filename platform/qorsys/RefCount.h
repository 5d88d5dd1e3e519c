/*
 * The count lives in the object itself, and each non-null RefCntPtr accounts for one reference in
 * it. A new object starts at 0, the first pointer takes it to 1, and the release that brings it
 * back to 0 deletes the object. Counted objects must therefore come from new, and a raw pointer
 * may be wrapped again while other pointers hold it, because the count is found through the
 * object.
 */
#pragma once
// Intrusive reference counting for platform and connector objects.

#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"

#include <atomic>
#include <string_view>
#include <type_traits>
#include <utility>

class RefCntObject {
public:
    RefCntObject() = default;
    // A copy is a new object that nobody points to yet, so it starts at 0 whatever the source's
    // count is.
    RefCntObject(const RefCntObject&) : m_count(0) {}
    // Assignment changes the content but not who points here, so the count stays.
    RefCntObject& operator=(const RefCntObject&) { return *this; }
    virtual ~RefCntObject() = default;

    void AddRef() const noexcept { m_count.fetch_add(1, std::memory_order_relaxed); }
    void Release() const noexcept
    {
        // fetch_sub returns the old value, so 1 means that the last reference has just gone. The
        // acquire-release order lets the destructor see what other threads wrote before their own
        // releases.
        if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    // Only a snapshot while other threads hold references.
    long GetRefCount() const noexcept { return m_count.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<long> m_count{0};
};

namespace RefCntDetail {
// "RefCntPtr<IProtocolPool>", from the compiler's spelling of the instantiation.
template <typename T>
std::string_view PointerTypeName()
{
    // GCC spells this "[with T = Foo; ...]" and Clang "[T = Foo]"; both are cut to "Foo", and
    // Checked() puts the RefCntPtr<> around it.
    constexpr std::string_view sig = __PRETTY_FUNCTION__;
    constexpr std::string_view marker = "T = ";
    const auto start = sig.find(marker) + marker.size();
    auto end = sig.find_first_of(";]", start);
    return sig.substr(start, end - start);
}

[[noreturn]] void ThrowNullDereference(const TString& text);
} // namespace RefCntDetail

// Base is the class whose AddRef and Release are called. T must be complete where a reference is
// taken or dropped, as the cast needs to know how the two are related.
template <typename T, typename Base = RefCntObject>
class RefCntPtr {
public:
    using element_type = T;

    RefCntPtr() noexcept = default;
    RefCntPtr(std::nullptr_t) noexcept {}
    // Takes a new reference on p.
    RefCntPtr(T* p) noexcept : m_p(p) { AddRef(); }
    RefCntPtr(const RefCntPtr& o) noexcept : m_p(o.m_p) { AddRef(); }
    // The reference changes hands, so the count is not touched.
    RefCntPtr(RefCntPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    template <typename U, typename B>
        requires std::is_convertible_v<U*, T*>
    RefCntPtr(const RefCntPtr<U, B>& o) noexcept : m_p(o.get()) { AddRef(); }
    ~RefCntPtr() { ReleaseRef(); }

    RefCntPtr& operator=(const RefCntPtr& o) noexcept
    {
        // The temporary takes its reference before the old one is dropped, so assigning a pointer
        // to itself cannot delete the object.
        RefCntPtr(o).swap(*this);
        return *this;
    }
    RefCntPtr& operator=(RefCntPtr&& o) noexcept
    {
        RefCntPtr(std::move(o)).swap(*this);
        return *this;
    }
    RefCntPtr& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    // Unchecked and possibly null, while * and -> go through Checked() and throw on null.
    T* get() const noexcept { return m_p; }
    T& operator*() const { return *Checked(); }
    T* operator->() const { return Checked(); }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    void reset() noexcept { RefCntPtr().swap(*this); }
    void swap(RefCntPtr& o) noexcept { std::swap(m_p, o.m_p); }

    friend bool operator==(const RefCntPtr& a, const RefCntPtr& b) noexcept { return a.m_p == b.m_p; }
    friend bool operator==(const RefCntPtr& a, std::nullptr_t) noexcept { return a.m_p == nullptr; }

private:
    void AddRef() const noexcept
    {
        if (m_p)
            static_cast<const Base*>(m_p)->AddRef();
    }
    void ReleaseRef() noexcept
    {
        // The member is nulled before the release, which may run the object's destructor.
        if (m_p)
            static_cast<const Base*>(std::exchange(m_p, nullptr))->Release();
    }
    T* Checked() const
    {
        if (!m_p) {
            // Built once per pointer type and kept for the life of the process.
            static const TString text = TString(u"Null RefCntPtr<") +
                                        TString::fromUtf8(RefCntDetail::PointerTypeName<T>()) +
                                        TString(u"> dereferenced");
            RefCntDetail::ThrowNullDereference(text);
        }
        return m_p;
    }

    T* m_p = nullptr;
};

template <typename T, typename... Args>
RefCntPtr<T> makeRefCnt(Args&&... args)
{
    return RefCntPtr<T>(new T(std::forward<Args>(args)...));
}
