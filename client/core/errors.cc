/*
 * Builds, prints and compares the client's structured errors. An info query's answer goes through
 * ParseIQError into an IQError, and MakeIQError renders its text and attaches the struct as the
 * error's detail, where Is and As can reach it. Two IQ errors are compared by code and text if
 * both have a code, otherwise by their normalised error nodes. The remaining functions add a
 * friendlier text or a prefix while keeping the underlying error reachable.
 */
#include "client/core/errors.h"

#include <fmt/format.h>

#include "client/binary/attr_utility.h"

namespace rw::client {

using binary::AttrValue;
using binary::Node;
using binary::Nodes;

std::string IQError::Text() const {
  if (code != 0) return fmt::format("info query returned status {}: {}", code, text);
  if (error_node) return fmt::format("info query returned unknown error: {}", error_node->String());
  if (raw_node) return fmt::format("info query returned unexpected response: {}", raw_node->String());
  return "unknown info query error";
}

bool IQError::Matches(const Error& target) const {
  const IQError* other = target.As<IQError>();
  if (other == nullptr) return false;
  // Once both codes are set they decide alone, and the error nodes are not consulted.
  if (code != 0 && other->code != 0) return code == other->code && text == other->text;
  // Reached when at least one code is 0. A code-less answer never matches a fixed value such as
  // kErrIQItemNotFound, which carries no node.
  if (error_node && other->error_node) {
    return NormalizeErrorNode(*error_node) == NormalizeErrorNode(*other->error_node);
  }
  return false;
}

Error MakeIQError(IQError iq) {
  // The text must be rendered before `iq` is moved into the detail.
  std::string text = iq.Text();
  return Error::WithDetail(std::move(text), std::make_shared<IQError>(std::move(iq)));
}

Error MakeIQError(int code, std::string text) {
  IQError iq;
  iq.code = code;
  iq.text = std::move(text);
  return MakeIQError(std::move(iq));
}

IQError ParseIQError(const Node& answer) {
  IQError out;
  // Kept even when an `error` child exists; without one, it is all Text() has to report.
  out.raw_node = answer;
  auto [error, ok] = answer.GetOptionalChildByTag("error");
  if (ok) {
    out.error_node = error;
    auto ag = error.AttrGetter();
    out.code = static_cast<int>(ag.OptionalInt("code"));
    out.text = ag.OptionalString("text");
  }
  return out;
}

namespace {

// An attribute value as text; bytes become their bytes as text.
std::string ValueText(const AttrValue& v) {
  // Bytes are copied unchanged, so a bytes value equals a string of the same content.
  if (const auto* b = std::get_if<Bytes>(&v.Get())) return std::string(b->begin(), b->end());
  if (v.IsNothing()) return "";
  return v.ToString();
}

}  // namespace

Node NormalizeErrorNode(const Node& node) {
  Node out;
  out.tag = node.tag;
  for (const auto& [key, value] : node.attrs) {
    std::string text = ValueText(value);
    if (!text.empty()) out.attrs.Set(key, std::move(text));
  }
  if (const auto* children = std::get_if<Nodes>(&node.content)) {
    // An empty list leaves `out.content` at its default, so it compares equal to no content.
    if (!children->empty()) {
      Nodes normal;
      normal.reserve(children->size());
      for (const Node& child : *children) normal.push_back(NormalizeErrorNode(child));
      out.content = std::move(normal);
    }
  } else if (const auto* bytes = std::get_if<Bytes>(&node.content)) {
    out.content = std::string(bytes->begin(), bytes->end());
  } else if (const auto* jid = std::get_if<JID>(&node.content)) {
    out.content = jid->String();
  } else {
    out.content = node.content;
  }
  return out;
}

Error WrapIQError(Error human, Error iq) {
  std::string text = human.Text();
  return Error::WithCauses(std::move(text), {std::move(human), std::move(iq)});
}

bool DisconnectedError::Matches(const Error& target) const {
  const DisconnectedError* other = target.As<DisconnectedError>();
  // The node is ignored: requests with the same action match whatever ended the connection.
  return other != nullptr && other->action == action;
}

Error MakeDisconnectedError(std::string action, Node node) {
  // Formatted first, since `action` is moved into the detail below.
  std::string text = fmt::format("websocket disconnected before {} returned response", action);
  auto detail = std::make_shared<DisconnectedError>();
  detail->action = std::move(action);
  detail->node = std::move(node);
  return Error::WithDetail(std::move(text), std::move(detail));
}

Error MakePairProtoError(std::string message, Error proto_err) {
  return Errorf("{}: {}", message, proto_err);
}

Error MakePairDatabaseError(std::string message, Error db_err) {
  return Errorf("{}: {}", message, db_err);
}

}  // namespace rw::client
