// Result values of the git object library.
//
// Every public gitwire function that can fail returns a Status or a Result<T>
// instead of throwing: bad input (a pushed pack, a tree, an identity line) is
// an everyday event here, not an exceptional one. A Status names the kind of
// failure and carries the message callers show or log; the messages are the
// exact texts git clients and logs see, so compare them, not the codes, when
// the text matters.
//
// Callers: anyone. Thread-safety: plain values; distinct objects may be used
// from distinct threads freely, one object like any std::string.
#pragma once

#include <new>
#include <optional>
#include <string>
#include <utility>

namespace gitwire {

class Status {
 public:
  enum class Code {
    kOk,
    kNotFound,         // an id or object that is not there
    kCorruption,       // malformed or truncated data
    kInvalidArgument,  // a caller passed something unusable (a bad id text)
    kIOError,          // a source failed to read
    kLimitExceeded,    // input asks for more memory or depth than allowed
    kInternal,         // an unexpected failure caught at the library's edge
  };

  Status() = default;
  static Status OK() { return Status(); }
  static Status NotFound(std::string msg) { return Status(Code::kNotFound, std::move(msg)); }
  static Status Corruption(std::string msg) { return Status(Code::kCorruption, std::move(msg)); }
  static Status InvalidArgument(std::string msg) {
    return Status(Code::kInvalidArgument, std::move(msg));
  }
  static Status IOError(std::string msg) { return Status(Code::kIOError, std::move(msg)); }
  static Status LimitExceeded(std::string msg) {
    return Status(Code::kLimitExceeded, std::move(msg));
  }
  static Status Internal(std::string msg) { return Status(Code::kInternal, std::move(msg)); }
  // A limit met because an allocation failed (std::bad_alloc, zlib's
  // Z_MEM_ERROR), not because the input asked too much: the same code and
  // text as a limit, marked so a caller can tell the two apart.
  static Status OutOfMemory(std::string msg, Code code = Code::kLimitExceeded) {
    Status s(code, std::move(msg));
    s.outOfMemory_ = true;
    return s;
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // The error text; empty for OK.
  const std::string& message() const { return message_; }
  // Whether the failure is the machine's (memory ran out), not the input's:
  // such a status says nothing about the data, so a caller that would read
  // the failure as a fact (no patch, unknown mergeability) must not.
  bool outOfMemory() const { return outOfMemory_; }

  // The same failure with "prefix" written before its message (the way an
  // error is wrapped with context on its way up).
  Status Wrap(const std::string& prefix) const {
    Status s(code_, prefix + message_);
    s.outOfMemory_ = outOfMemory_;
    return s;
  }

 private:
  Status(Code code, std::string msg) : code_(code), message_(std::move(msg)) {}
  Code code_ = Code::kOk;
  std::string message_;
  bool outOfMemory_ = false;
};

// For callers whose own failures are exceptions: an out-of-memory status
// becomes the std::bad_alloc it was caught as; any other status is left to
// the caller.
inline void RethrowOutOfMemory(const Status& s) {
  if (s.outOfMemory()) throw std::bad_alloc();
}

// A value or the Status saying why there is none.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // A failure. An OK status carries no value, so it becomes an internal error.
  Result(Status status)  // NOLINT: implicit by design
      : status_(status.ok() ? Status::Internal("result without a value") : std::move(status)) {}

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  // Only when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace gitwire
