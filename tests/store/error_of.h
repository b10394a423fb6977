// The message of a store operation's expected failure, for the tests that compare it.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kavo_nox {

// The message of the exception that action throws, or "no error".
inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace kavo_nox
