// rw-fakeservice: the simulated chat service as a process of its own, for the
// demo and the benchmarks that run the real sidecar against it.
//
//   rw-fakeservice [--media] [--phone]
//
// On start it prints one JSON line on standard output:
//   {"chatUrl":"ws://127.0.0.1:<port>/ws/chat","noiseRootKey":"<64 hex digits>"}
// with "mediaHost" and "caFile" added under --media. Without --phone every
// login succeeds; with it the simulated phone answers logins, so that new
// devices get QR codes and only devices it linked log in. Then it reads
// commands, one per line, from standard input, and answers each with one
// JSON line:
//   connections        {"connections":<logins so far>}
//   scan <qr string>   {"scanned":true} once the phone linked the device that
//                      showed the code, or {"error":"..."} (needs --phone)
// and, with --phone, a contact (a user with its own Signal state) who talks
// to the device the phone linked last:
//   write <text>       {"sent":"<message id>"}: the contact writes to it
//   write-undecryptable  {"sent":"<message id>"}: a message it cannot decrypt
//   received           {"received":{"id","text","quotedId"}}: the next message
//                      it sent the contact, decrypted (waits up to 20 s)
//   drop               {"dropped":true}: its connection breaks
// Every failure is {"error":"..."}.
// It ends on end of input, "quit", SIGINT or SIGTERM.

#include <signal.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "client/proto/e2e.pb.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/demo_contact.h"
#include "testing/fakeservice/media_host.h"
#include "testing/fakeservice/phone.h"

namespace {

namespace json = boost::json;
using rw::fakeservice::ChatServer;
using rw::fakeservice::DemoContact;
using rw::fakeservice::MediaHost;
using rw::fakeservice::Phone;
using rw::Error;
using rw::Result;

void PrintLine(const json::object& o) {
  std::string line = json::serialize(o);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int Run(bool with_media, bool with_phone) {
  ChatServer::Options options;
  options.keep_for_test = false;
  auto server = ChatServer::Start(std::move(options));
  if (!server) {
    fmt::print(stderr, "rw-fakeservice: {}\n", server.error().Text());
    return 1;
  }
  std::unique_ptr<MediaHost> media;
  std::string key;
  for (std::uint8_t b : (*server)->RootKey()) key += fmt::format("{:02x}", b);
  json::object ready{{"chatUrl", (*server)->URL()}, {"noiseRootKey", key}};
  if (with_media) {
    auto host = MediaHost::Start();
    if (!host) {
      fmt::print(stderr, "rw-fakeservice: media host: {}\n", host.error().Text());
      return 1;
    }
    media = std::move(*host);
    ready.emplace("mediaHost", media->host());
    ready.emplace("caFile", media->ca_file());
  }
  std::shared_ptr<Phone> phone;
  std::unique_ptr<DemoContact> contact;
  if (with_phone) {
    phone = Phone::Attach(**server, Phone::Options{});
    contact = DemoContact::Install(**server, phone);
  }
  PrintLine(ready);
  auto sent = [](const Result<std::string>& id) {
    PrintLine(id ? json::object{{"sent", *id}} : json::object{{"error", id.error().Text()}});
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::string_view command = line;
    if (command == "quit") break;
    if (command == "connections") {
      PrintLine(json::object{{"connections", (*server)->connections()}});
    } else if (command.starts_with("scan ")) {
      if (!phone) {
        PrintLine(json::object{{"error", "no phone: start with --phone"}});
        continue;
      }
      Error err = phone->Scan(std::string(command.substr(5)));
      Result<Phone::Confirmation> paired;
      if (!err) paired = phone->WaitPaired();
      if (err || !paired) {
        PrintLine(json::object{{"error", (err ? err : paired.error()).Text()}});
      } else {
        PrintLine(json::object{{"scanned", true}, {"device", paired->device.String()}});
      }
    } else if (!contact && (command.starts_with("write") || command == "received" || command == "drop")) {
      PrintLine(json::object{{"error", "no contact: start with --phone"}});
    } else if (command.starts_with("write ")) {
      sent(contact->Write(std::string(command.substr(6))));
    } else if (command == "write-undecryptable") {
      sent(contact->WriteUndecryptable());
    } else if (command == "received") {
      auto got = contact->NextReceived(std::chrono::seconds(20));
      if (got && !got->message) got = Unexpected(got->message.error());
      if (!got) {
        PrintLine(json::object{{"error", got.error().Text()}});
        continue;
      }
      const auto& m = *got->message;
      std::string text = m.has_extendedtextmessage() ? m.extendedtextmessage().text() : m.conversation();
      std::string quoted = m.extendedtextmessage().contextinfo().stanzaid();
      PrintLine(json::object{{"received", json::object{{"id", got->id}, {"text", text}, {"quotedId", quoted}}}});
    } else if (command == "drop") {
      Error err = contact->DropConnection();
      PrintLine(err ? json::object{{"error", err.Text()}} : json::object{{"dropped", true}});
    } else if (!command.empty()) {
      PrintLine(json::object{{"error", fmt::format("unknown command \"{}\"", line)}});
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A host that dies leaves a broken pipe: end quietly instead of by signal.
  ::signal(SIGPIPE, SIG_IGN);
  bool with_media = false;
  bool with_phone = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--media" || arg == "-media") {
      with_media = true;
    } else if (arg == "--phone" || arg == "-phone") {
      with_phone = true;
    } else {
      fmt::print(stderr, "usage: rw-fakeservice [--media] [--phone]\n");
      return 2;
    }
  }
  return Run(with_media, with_phone);
}
