#pragma once
// Runs `fn` and returns the exception of type E it throws, so that a test can look at it.
// When it throws none, the test fails and std::runtime_error ends it.

#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

namespace qortest {

template <typename E, typename Fn>
E ExpectThrown(Fn&& fn)
{
    try {
        fn();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "expected an exception of type " << typeid(E).name();
    throw std::runtime_error("expected exception not thrown");
}

} // namespace qortest
