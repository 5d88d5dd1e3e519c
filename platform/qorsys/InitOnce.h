#pragma once
// One-time initialisation of process-wide objects.
//
// InitOnce(target, init, context, get) runs init(context) on the first call for a
// target pointer, keeps the holder that init returns for the rest of the process, and
// stores get(holder) in *target. Later calls for the same target leave it unchanged.
// Concurrent first calls are safe: exactly one runs init, the others wait and then
// see the same object. If init throws, nothing is kept and the next call tries again.
// Once the target is set, a call only reads it, without any lock; a builder holds the
// lock of its own target only, so it never holds up other targets.

#include <boost/any.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace InitOnceDetail {
using Init = std::function<boost::any(void* context)>;
using Get = std::function<void*(boost::any& holder)>;
void Run(void** target, const Init& init, void* context, const Get& get);
} // namespace InitOnceDetail

template <typename T, typename InitFn, typename GetFn>
void InitOnce(T** target, InitFn&& init, void* context, GetFn&& get)
{
    InitOnceDetail::Run(
        reinterpret_cast<void**>(target),
        [&init](void* c) -> boost::any { return init(c); },
        context,
        [&get](boost::any& holder) -> void* { return const_cast<void*>(static_cast<const void*>(get(holder))); });
}

// Supplies InitOnce's initialiser and getter for objects of type T made by a builder:
// the initialiser puts the built object into a shared_ptr inside the holder, the getter
// takes its address back out (a holder of another type throws boost::bad_any_cast).
template <typename T>
class InitOnceHelper {
public:
    using Builder = std::function<std::unique_ptr<T>(void* context)>;

    explicit InitOnceHelper(Builder builder) : m_builder(std::move(builder)) {}

    boost::any Init(void* context) const
    {
        // The unique_ptr owns the object until the shared_ptr does, so a failure on the
        // way destroys it.
        std::unique_ptr<T> built = m_builder(context);
        return boost::any(std::shared_ptr<T>(std::move(built)));
    }

    static T* Get(boost::any& holder) { return boost::any_cast<std::shared_ptr<T>&>(holder).get(); }

private:
    Builder m_builder;
};

// The usual call: InitOnce(&s_table, helper, context).
template <typename T>
void InitOnce(T** target, const InitOnceHelper<T>& helper, void* context = nullptr)
{
    InitOnce(
        target, [&helper](void* c) { return helper.Init(c); }, context,
        [](boost::any& holder) { return InitOnceHelper<T>::Get(holder); });
}
