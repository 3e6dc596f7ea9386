#pragma once

// Errors are values. An Error carries the full text that callers print
// ("context: cause"), an optional cause kept for inspection and an optional
// typed payload that lets callers ask what kind of failure it was.

#include <cassert>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>

namespace vireth::common::utils {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error whose text is given whole and which keeps `cause` for inspection
  // (the text usually quotes the cause, as "failed to x: %w" does).
  static Error WithCause(std::string text, Error cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // "context: cause", keeping `cause`.
  static Error Wrap(std::string_view context, Error cause) {
    std::string text(context);
    text += ": ";
    text += cause.Text();
    return WithCause(std::move(text), std::move(cause));
  }

  // An error with a typed payload that callers can find with Find<P>().
  template <typename P>
  static Error WithPayload(std::string text, P payload) {
    Error e(std::move(text));
    e.payload_ = std::make_shared<const P>(std::move(payload));
    e.payload_type_ = std::type_index(typeid(P));
    return e;
  }

  // Same as WithPayload, also keeping a cause.
  template <typename P>
  static Error WithPayloadAndCause(std::string text, P payload, Error cause) {
    Error e = WithPayload(std::move(text), std::move(payload));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // The payload of this error only.
  template <typename P>
  const P* Payload() const {
    if (payload_ && payload_type_ == std::type_index(typeid(P))) {
      return static_cast<const P*>(payload_.get());
    }
    return nullptr;
  }

  // The first payload of type P in this error or its causes.
  template <typename P>
  const P* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const P* p = e->Payload<P>()) return p;
    }
    return nullptr;
  }

  // The innermost cause (this error when it has none).
  const Error& Root() const {
    const Error* e = this;
    while (e->Cause() != nullptr) e = e->Cause();
    return *e;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> payload_;
  std::type_index payload_type_ = std::type_index(typeid(void));
};

// Holds a T or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return Checked(); }
  const T& value() const& { return const_cast<Result*>(this)->Checked(); }
  T&& value() && { return std::move(Checked()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(Checked()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (ok()) std::abort();  // asking a success for its error is a bug
    return std::get<1>(v_);
  }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  T& Checked() {
    if (!ok()) std::abort();  // reading the value of a failure is a bug
    return std::get<0>(v_);
  }
  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (ok()) std::abort();
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace vireth::common::utils
