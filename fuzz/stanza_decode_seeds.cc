// Seeds of stanza_decode_fuzz: frames written by the stanza encoder, in the
// shapes the client receives (messages, receipts, info-query answers,
// notifications, stream errors), together covering every value form of the
// wire: single- and double-byte tokens, packed digits and hex, raw data of each
// length form, both list headers, every address form, nodes in attribute
// position, and one compressed frame.

#include <zlib.h>

#include <cstdint>
#include <string>

#include "client/binary/encoder.h"
#include "client/binary/node.h"
#include "client/types/jid.h"
#include "fuzz/seed_writer.h"

namespace {

using namespace rw::client;
using binary::Node;
using binary::Nodes;
using rw::Bytes;

JID Device(std::string_view user, std::string_view server, std::uint16_t device) {
  JID j = NewJID(user, server);
  j.device = device;
  return j;
}

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

Node Message() {
  Node enc{"enc", {{"v", "2"}, {"type", "pkmsg"}}, Pattern(120)};
  Node skmsg{"enc", {{"v", "2"}, {"type", "skmsg"}}, Pattern(60)};
  return Node{"message",
              {{"id", "3EB0C767D26A1D2F4A7B"},
               {"from", NewJID("120363025246125486", kGroupChatServer)},
               {"participant", Device("15551234567", kPhoneServer, 12)},
               {"participant_lid", Device("98765432101234", kLidServer, 3)},
               {"type", "text"},
               {"t", std::int64_t{1700000000}},
               {"notify", "Ravenwire test"}},
              Nodes{enc, skmsg}};
}

Node Receipt() {
  Nodes items;
  for (int i = 0; i < 3; ++i) items.push_back(Node{"item", {{"id", "3EB0" + std::to_string(i)}}, {}});
  return Node{"receipt",
              {{"id", "3EB0AAAA"},
               {"from", NewJID("15551234567", kPhoneServer)},
               {"recipient", NewJID("98765432101234", kLidServer)},
               {"type", "read"},
               {"t", std::int64_t{1700000001}}},
              Nodes{Node{"list", {}, std::move(items)}}};
}

// An info-query answer with a device list.
Node UsyncResult(std::size_t devices) {
  Nodes list;
  for (std::size_t i = 0; i < devices; ++i) {
    Node device{"device", {{"id", std::uint64_t{i}}}, {}};
    if (i % 3 == 1) device.attrs.Set("key-index", std::uint64_t{i / 3});
    list.push_back(std::move(device));
  }
  Node device_list{"device-list", {}, std::move(list)};
  Node user{"user",
            {{"jid", NewJID("15551234567", kPhoneServer)}},
            Nodes{Node{"devices", {}, Nodes{device_list}}}};
  return Node{"iq",
              {{"id", "1.5-3"}, {"type", "result"}, {"from", kServerAddress}},
              Nodes{Node{"usync", {{"sid", "abcdef0123"}, {"mode", "query"}, {"last", "true"}},
                         Nodes{Node{"list", {}, Nodes{user}}}}}};
}

// Every address form once: phone, device, LID, hosted, messenger, interop, bot,
// broadcast, server only.
Node Addresses() {
  JID interop = Device("42", kInteropUserServer, 1);
  interop.integrator = 7;
  Nodes people;
  const JID jids[] = {
      NewJID("15551234567", kPhoneServer),
      Device("15551234567", kPhoneServer, 2),
      Device("98765432101234", kLidServer, 5),
      NewADJID("15551234567", kAgentHosted, 0),
      NewADJID("98765432101234", kAgentHostedLid, 9),
      Device("100200300", kMessengerUserServer, 0x0102),
      interop,
      NewJID("867051314767696", kBotUserServer),
      kStatusBroadcastAddress,
      kGroupServerAddress,
      NewJID("120363025246125486", kChannelServer),
  };
  for (const JID& j : jids) people.push_back(Node{"participant", {{"jid", j}}, {}});
  return Node{"notification",
              {{"id", "2871624361"}, {"type", "devices"}, {"from", jids[1]}},
              std::move(people)};
}

// Odd values: packed hex and digits, lower-case raw text, long raw data,
// a double-byte token, a node list as an attribute value, an address as content.
Node OddValues() {
  return Node{"iq",
              {{"id", "ABCDEF0123"},
               {"type", "set"},
               {"xmlns", "w:p"},
               {"reason", "123-45.6"},
               {"hash", "f00dfeed"},
               {"protocol", Bytes{1, 2, 3}},
               {"context", Nodes{Node{"reaction", {{"retry", "1"}}, {}}}}},
              Nodes{Node{"media", {}, Pattern(300)},
                    Node{"jid", {}, Device("15551234567", kPhoneServer, 7)},
                    Node{"text", {}, std::string("plain words, not a token")},
                    Node{"ping", {}, {}}}};
}

// More than 255 children take the 16-bit list header; the children are as
// small as nodes get, which keeps the seed (and the inputs made from it) short.
Node LongList() {
  Nodes items(256, Node{"item", {}, {}});
  return Node{"list", {}, std::move(items)};
}

Bytes Compressed(const Node& node) {
  Bytes plain;
  binary::AppendNode(plain, node);
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(1 + size);
  out[0] = 0x02;  // the frame's flag: the rest is a zlib stream
  if (compress2(out.data() + 1, &size, plain.data(), static_cast<uLong>(plain.size()), 9) != Z_OK) {
    return {};
  }
  out.resize(1 + size);
  return out;
}

void WriteSeeds(rw::fuzz::SeedWriter& out) {
  out.Write("message", binary::Marshal(Message()));
  out.Write("receipt", binary::Marshal(Receipt()));
  out.Write("usync", binary::Marshal(UsyncResult(4)));
  out.Write("list16", binary::Marshal(LongList()));
  out.Write("addresses", binary::Marshal(Addresses()));
  out.Write("odd-values", binary::Marshal(OddValues()));
  out.Write("success",
            binary::Marshal(Node{"success",
                                 {{"t", "1700000000"},
                                  {"props", "26"},
                                  {"abprops", "12"},
                                  {"location", "frc"},
                                  {"creation", "1690000000"},
                                  {"lid", NewJID("98765432101234", kLidServer)}},
                                 {}}));
  out.Write("stream-error",
            binary::Marshal(Node{"stream:error", {}, Nodes{Node{"conflict", {{"type", "replaced"}}, {}}}}));
  out.Write("failure", binary::Marshal(Node{"failure", {{"reason", "401"}, {"location", "frc"}}, {}}));
  out.Write("ack", binary::Marshal(Node{"ack",
                                        {{"id", "3EB0AAAA"},
                                         {"class", "receipt"},
                                         {"from", NewJID("15551234567", kPhoneServer)}},
                                        {}}));
  out.Write("compressed", Compressed(Message()));
}

}  // namespace

int main(int argc, char** argv) { return rw::fuzz::SeedMain(argc, argv, WriteSeeds); }
