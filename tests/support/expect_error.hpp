#ifndef TAVIREL_TESTS_SUPPORT_EXPECT_ERROR_HPP
#define TAVIREL_TESTS_SUPPORT_EXPECT_ERROR_HPP

// The texts of exceptions, for comparing error messages exactly:
//   EXPECT_EQ(test_support::errorOf<std::invalid_argument>([&] { parse(); }), "...");

#include <exception>
#include <string>

namespace test_support {

// The message of the exception of type E thrown by f; "<other exception:
// WHAT>" for any other std::exception, "<no error>" when f returns.
template <class E, class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<other exception: ") + e.what() + ">";
    }
    return "<no error>";
}

// The message of any std::exception thrown by f; "<no error>" when f returns.
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace test_support

#endif
