/*
 * Builds and searches immutable error trees, where a null node means success. The factories each
 * allocate a new node, and Wrap and Join create parents that keep the earlier errors as causes. Is
 * walks down those causes comparing node addresses, so equal text alone does not make two errors
 * match.
 */
#include "common/error.h"

namespace rw {

namespace {
// A static object lets Text return a reference that stays valid even for success, which has no
// node.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
const std::vector<Error>& NoCauses() {
  static const std::vector<Error> none;
  return none;
}
}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, nullptr}));
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, std::move(detail)}));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes), nullptr}));
}

const std::string& Error::Text() const { return node_ ? node_->text : EmptyText(); }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : NoCauses(); }

Error Error::Wrap(std::string_view prefix) const {
  // Success stays success, so callers can wrap a result without testing it first.
  if (!node_) return {};
  std::string text;
  text.reserve(prefix.size() + 2 + node_->text.size());
  text.append(prefix).append(": ").append(node_->text);
  return WithCauses(std::move(text), {*this});
}

bool Error::Is(const Error& target) const {
  if (!node_ || !target.node_) return false;
  if (node_ == target.node_) return true;
  if (node_->detail && node_->detail->Matches(target)) return true;
  // Depth-first search, reached only after this node's identity and its detail have failed to
  // match.
  for (const Error& cause : node_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

Error Join(std::span<const Error> errs) {
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return {};
  // Returned unwrapped, so it keeps its identity and still compares equal to the original.
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (const Error& e : kept) {
    if (!text.empty()) text.push_back('\n');
    text.append(e.Text());
  }
  return Error::WithCauses(std::move(text), std::move(kept));
}

Error ErrCanceled() {
  // One shared node for every call; a new one each time would break matching by identity.
  static const Error err = Error::New("context canceled");
  return err;
}

Error ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

}  // namespace rw
