// Result values for everything that can fail in ordinary use.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace qm {

// An error as a lower layer describes it. `code` is the system's error, in its own category,
// when the error came from the system (platform/error.h makes those), else empty.
// `detail`: the system's or a library's own words, where `message` is this program's sentence
// about them (the player may copy them for whoever helps).
struct Error {
  std::string message;
  std::error_code code = {};
  std::string detail = {};
};

// The form in which errors reach the page: for a system error, its sentence in the player's
// words, then "（系统原话：description (os error N)）".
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
