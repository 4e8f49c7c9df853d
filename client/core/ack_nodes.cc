/*
 * Turns a handled stanza into its acknowledgement by copying attributes, with "from" becoming
 * "to"; an attribute the stanza lacks is left out, not sent empty.
 */
#include "client/core/ack_nodes.h"

#include "client/types/jid.h"

namespace rw::client {

using binary::Node;

Node BuildAck(const Node& stanza, int error_code) {
  Node ack{"ack", {{"class", stanza.tag}}, {}};
  if (const binary::AttrValue* id = stanza.attrs.Find("id")) ack.attrs.Set("id", *id);
  if (const binary::AttrValue* from = stanza.attrs.Find("from")) ack.attrs.Set("to", *from);
  if (const binary::AttrValue* participant = stanza.attrs.Find("participant")) {
    ack.attrs.Set("participant", *participant);
  }
  if (const binary::AttrValue* recipient = stanza.attrs.Find("recipient")) {
    binary::AttrValue value = *recipient;
    if (stanza.tag == "message") {
      // AsJID gives null for a value that is not an address. Such a value, or a bot address that
      // BotPhoneMap does not list, is echoed back unchanged.
      if (const JID* jid = recipient->AsJID(); jid && jid->server == kBotUserServer) {
        auto it = BotPhoneMap().find(*jid);
        if (it != BotPhoneMap().end()) value = it->second;
      }
    }
    ack.attrs.Set("recipient", std::move(value));
  }
  if (stanza.tag != "message") {
    if (const binary::AttrValue* type = stanza.attrs.Find("type")) ack.attrs.Set("type", *type);
  }
  if (error_code != 0) ack.attrs.Set("error", error_code);
  return ack;
}

}  // namespace rw::client
