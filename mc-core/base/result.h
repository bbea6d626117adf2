// Result values for everything that can fail in ordinary use.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace qm {

// An error as a lower layer describes it. `code` is the system's error, in its own category,
// when the error came from the system (platform/error.h makes those), else empty.
struct Error {
  std::string message;
  std::error_code code = {};
};

// "description (os error N)", the form in which system errors reach the page.
std::string describe_with_code(const Error& e);

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct Ok {};
using Status = Result<Ok>;
inline Status ok_status() { return Ok{}; }

}  // namespace qm
