#ifndef RW_COMMON_ERROR_H_
#define RW_COMMON_ERROR_H_

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace rw {

class Error;

// Base of the payloads carried by error types with their own matching rule (an
// IQ error with a code, a disconnect with its reason). A detail is reached with
// Error::As<T>() and may claim that it counts as some fixed error value.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
  // True when an error carrying this detail should match `target` in Error::Is.
  virtual bool Matches(const Error& /*target*/) const { return false; }
};

// An error value: empty means success. Errors are immutable and shared, so copies
// are cheap and safe to pass between threads.
//
// An error's text is the whole chain rendered once at creation ("open auth
// database: unable to open database file"). The causes stay reachable: Is()
// matches a fixed error value by identity anywhere below, through every wrap and
// join, and As<T>() finds a typed detail.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A fixed error value, matched by identity only.
  static Error New(std::string text);
  // An error that carries a typed detail.
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail);
  // An error with an explicit text whose causes stay reachable.
  static Error WithCauses(std::string text, std::vector<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // Whole text of the chain; empty for success.
  const std::string& Text() const;

  // "prefix: <text>", keeping *this reachable.
  Error Wrap(std::string_view prefix) const;

  // True when `target` is this error or any of its causes (by identity), or when
  // a detail on the way says it matches. An empty target never matches.
  bool Is(const Error& target) const;

  // First detail of type T, depth first; nullptr when there is none.
  template <class T>
  const T* As() const {
    if (!node_) return nullptr;
    if (auto* d = dynamic_cast<const T*>(node_->detail.get())) return d;
    for (const Error& cause : node_->causes) {
      if (const T* d = cause.As<T>()) return d;
    }
    return nullptr;
  }

  const std::vector<Error>& Causes() const;

  // Identity comparison: same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Joins several errors of one operation: empty ones are dropped, texts are joined
// by '\n', and every member stays reachable. Returns success when all are empty,
// and the error itself when exactly one is left.
Error Join(std::span<const Error> errs);
inline Error Join(std::initializer_list<Error> errs) {
  return Join(std::span<const Error>(errs.begin(), errs.size()));
}

namespace internal {
inline void CollectCauses(std::vector<Error>&) {}
template <class First, class... Rest>
void CollectCauses(std::vector<Error>& out, const First& first, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<First>, Error>) {
    if (first) out.push_back(first);
  }
  CollectCauses(out, rest...);
}
}  // namespace internal

// Errorf("open auth database: {}", err): every Error argument prints its text and
// stays a cause for Is/As.
template <class... Args>
Error Errorf(fmt::format_string<const Args&...> format, const Args&... args) {
  std::vector<Error> causes;
  internal::CollectCauses(causes, args...);
  return Error::WithCauses(fmt::format(format, args...), std::move(causes));
}

// The canonical texts of a cancelled or expired operation.
Error ErrCanceled();
Error ErrDeadlineExceeded();

}  // namespace rw

template <>
struct fmt::formatter<rw::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const rw::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};

#endif  // RW_COMMON_ERROR_H_
