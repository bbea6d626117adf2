// Result values for everything that can fail in ordinary use.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qm {

// An error as a lower layer describes it. `os_code` is the operating system's
// error number when the error came from the system, else 0.
struct Error {
  std::string message;
  int os_code = 0;
};

// The operating system's description of an error number, e.g. "No such file or directory".
std::string os_error_text(int code);
// An Error built from an operating-system error number.
Error os_error(int code);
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
