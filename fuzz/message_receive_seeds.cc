// Seeds of message_receive_fuzz: message and receipt stanzas as the service
// sends them, written by the stanza encoder, whose `enc` children hold real
// Signal wire messages (the fixed session and sender key of the Signal
// targets), so that mutations start from stanzas that parse all the way down.
// Usage: <generator> <corpus directory>.

#include <string>

#include "client/binary/encoder.h"
#include "client/binary/node.h"
#include "client/types/jid.h"
#include "fuzz/seed_writer.h"
#include "signal/testing/fixed_session.h"

namespace {

using namespace rw::client;
using binary::Node;
using binary::Nodes;
using rw::Bytes;

// Takes the value without looking at the error, so the text must be an address that ParseJID
// accepts.
JID J(std::string_view text) { return ParseJID(text).value(); }

// The type selects which Signal parser the target runs on the content, and `v` is the version it
// passes to UnpadMessage. Content is taken by value, so one serialized message can go into several
// stanzas.
Node Enc(std::string type, Bytes content, std::string v = "2") {
  return Node{"enc", {{"v", std::move(v)}, {"type", std::move(type)}}, std::move(content)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  rw::fuzz::SeedWriter out(argv[1]);
  // Two messages are needed because each gives a different wire form: the first is serialized
  // whole as a prekey message, and from the second only the inner message is taken, which is what
  // "msg" stands for.
  auto pairwise = rw::signal::testing::FixedAliceMessages(2);
  auto group = rw::signal::testing::FixedGroupMessages(1);
  Bytes pkmsg = pairwise[0].Serialize();
  Bytes msg = pairwise[1].WhisperMessage().Serialize();
  // The signed form, the same one the sender-key message target writes and reads back.
  Bytes skmsg = group[0].SignedSerialize();

  // Marshal writes the binary form that the target's Unmarshal reads. Write failures are kept in
  // `out` until Finish.
  auto write = [&](std::string_view name, const Node& n) { out.Write(name, binary::Marshal(n)); };
  // Sender addressed by LID with the phone address in `sender_pn`; the next stanza swaps the two
  // roles and uses `sender_lid`.
  write("direct-lid", Node{"message",
                           {{"from", J("456:3@lid")},
                            {"id", "3EB0AA01"},
                            {"t", "1765000000"},
                            {"type", "text"},
                            {"notify", "Sim User"},
                            {"sender_pn", J("123:3@s.whatsapp.net")}},
                           Nodes{Enc("pkmsg", pkmsg)}});
  write("direct-pn-msg", Node{"message",
                              {{"from", J("123:3@s.whatsapp.net")},
                               {"id", "3EB0AA02"},
                               {"t", "1765000001"},
                               {"type", "text"},
                               {"sender_lid", J("456:3@lid")}},
                              Nodes{Enc("msg", msg)}});
  // Here `from` is the group, so the sender has to come from `participant`. With two `enc`
  // children the target's loop runs the prekey and the sender-key parser on one input.
  write("group", Node{"message",
                      {{"from", J("120363000@g.us")},
                       {"participant", J("458:1@lid")},
                       {"participant_pn", J("125:1@s.whatsapp.net")},
                       {"addressing_mode", "lid"},
                       {"id", "3EB0AA03"},
                       {"t", "1765000002"},
                       {"type", "media"}},
                      Nodes{Enc("pkmsg", pkmsg), Enc("skmsg", skmsg)}});
  // The user 5511999 is also the target's own phone user, but on device 2 instead of 7, so this is
  // a message sent from another device of the account, and `recipient` names the other side. It is
  // the one seed with `v` 3.
  write("own-device", Node{"message",
                           {{"from", J("5511999:2@s.whatsapp.net")},
                            {"recipient", J("123@s.whatsapp.net")},
                            {"id", "3EB0AA04"},
                            {"t", "1765000003"},
                            {"type", "text"}},
                           Nodes{Enc("msg", msg, "3")}});
  write("broadcast", Node{"message",
                          {{"from", J("status@broadcast")},
                           {"participant", J("123:3@s.whatsapp.net")},
                           {"id", "3EB0AA05"},
                           {"t", "1765000004"},
                           {"type", "text"}},
                          Nodes{Enc("skmsg", skmsg)}});
  // Has no `enc` child, so the target reads the addressing and builds the answers, then passes
  // over the child without a Signal parser.
  write("unavailable", Node{"message",
                            {{"from", J("456:3@lid")}, {"id", "3EB0AA06"}, {"t", "1765000005"}},
                            Nodes{Node{"unavailable", {{"type", "view_once"}}, {}}}});
  // Names one message id in its own attribute and a second in the nested list, so both places a
  // receipt can carry ids are filled.
  write("receipt-read", Node{"receipt",
                             {{"from", J("456:3@lid")}, {"id", "3EB0AA01"}, {"type", "read"}, {"t", "1765000006"}},
                             Nodes{Node{"list", {}, Nodes{Node{"item", {{"id", "3EB0AA02"}}, {}}}}}});
  return out.Finish();
}
