// A bot's message operations through the real executable: the host sends
// texts, replies, disappearing texts, forwards, images and videos, marks
// messages read and downloads media, against the simulated service whose
// relay hands every message to simulated devices that decrypt it. Messages
// the host received as "incoming_message" go back unchanged as quotes,
// forwards, read marks and downloads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "client/binary/attr_utility.h"
#include "client/media/media_crypto.h"
#include "client/proto/e2e.pb.h"
#include "common/bytes.h"
#include "sidecar/auth_storage.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/media_conn.h"
#include "testing/fakeservice/media_host.h"
#include "testing/fakeservice/messages.h"
#include "testing/fakeservice/phone.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/paired_device.h"
#include "testing/harness/sidecar_process.h"

namespace rw {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace media = client::media;
using client::JID;
using client::binary::Node;
using client::binary::Nodes;
using fakeservice::ChatConnection;
using fakeservice::ChatServer;
using fakeservice::Delivered;
using fakeservice::DirectoryUser;
using fakeservice::MediaHost;
using fakeservice::MessageRelay;
using fakeservice::UserDevice;
using fakeservice::UserDirectory;
using testing::SidecarProcess;
using E2E = WAWebProtobufsE2E::Message;
using namespace std::chrono_literals;

JID J(std::string_view text) { return client::ParseJID(text).value(); }
// Takes an int so that loop counters can be passed in, and narrows it to the 16-bit device field.
JID Dev(const JID& user, int device) {
  JID j = user;
  j.device = static_cast<std::uint16_t>(device);
  return j;
}

const JID kBotPN = J("5511999@s.whatsapp.net");
const JID kBotLID = J("777000@lid");
const JID kAlicePN = J("123@s.whatsapp.net");
const JID kAliceLID = J("456@lid");
// Device 0 acts as Alice's phone and does her sending. The others are there to show that each
// message of the bot reaches all of her devices.
constexpr int kAliceDevices = 4;

// The plain form of a text, with no context. Once a text carries a quote, a timer or a forwarding
// score, the tests expect the extended text form instead.
E2E Text(std::string text) {
  E2E m;
  m.set_conversation(std::move(text));
  return m;
}
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string B64(std::string_view s) { return Base64Encode(AsBytes(s)); }
// The value is passed on as written. The tests use "+123", "123" and full JIDs here, and the
// sidecar is expected to resolve or refuse each of them.
json::object Address(std::string value) { return json::object{{"kind", "phone"}, {"value", std::move(value)}}; }

// Two processes take part. The test process holds the simulated service and Alice's devices, and
// the sidecar runs as a child that is driven by request frames and watched through its events.
// They share the database file on disk, which PairBot fills before the sidecar is started.
class BotOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. A directory left behind under the
    // same name is removed before use.
    dir_ = fs::temp_directory_path() / ("rw-botops-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "auth.db").string();
    auto server = ChatServer::Start({.login = {.lid = kBotLID.String()}});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    auto host = MediaHost::Start();
    ASSERT_TRUE(host) << host.error().Text();
    media_ = std::move(*host);
    // Tells clients of the chat server where the media host is, which uploads and downloads depend
    // on.
    fakeservice::AnswerMediaConn(*server_, *media_);
    directory_ = UserDirectory::Install(*server_);
    // The relay looks up users in the directory, so the directory has to be installed first.
    relay_ = MessageRelay::Install(*server_, directory_);
    // Device 7 is the bot's sole entry, so there is no other device of its own that a sent message
    // would have to reach.
    directory_->AddUser(DirectoryUser{.pn = kBotPN, .lid = kBotLID, .devices = {7}});
    std::vector<int> devices;
    for (int d = 0; d < kAliceDevices; ++d) {
      devices.push_back(d);
      alice_.push_back(std::make_shared<UserDevice>(Dev(kAliceLID, d), Dev(kAlicePN, d)));
      // Registers the device's keys with the server as well, so that the sidecar can open a
      // session with it on the first send.
      relay_->AddDevice(alice_.back(), server_->prekeys().get());
    }
    // The device list must match the devices added to the relay, since the bot encrypts for the
    // devices listed here.
    directory_->AddUser(DirectoryUser{.pn = kAlicePN, .lid = kAliceLID, .devices = devices});
    PairBot();
  }
  void TearDown() override {
    // The connection belongs to the chat server and is released before it. The directory goes
    // last, once the servers are gone.
    conn_.reset();
    server_.reset();
    media_.reset();
    fs::remove_all(dir_);
  }

  // Bot 1 as pairing leaves it; Alice's phone holds a session with it.
  void PairBot() {
    // Opened in the test process and closed again at the end of this method, before the sidecar
    // opens the same file.
    auto storage = sidecar::AuthStorage::Open(Ctx::Background(), db_);
    ASSERT_TRUE(storage) << storage.error().Text();
    auto device = testing::SavePairedDevice(*(*storage)->Store(), Dev(kBotPN, 7).String());
    ASSERT_TRUE(device) << device.error().Text();
    (*device)->lid = Dev(kBotLID, 7);
    // The LID is set just above and has to be there before the save, or the stored device would
    // lack it.
    ASSERT_FALSE((*device)->Save(Ctx::Background()));
    // Links the bot's two identities, so that its phone number and its LID are known to be the
    // same user.
    ASSERT_FALSE((*device)->lids->PutLIDMapping(Ctx::Background(), kBotLID, kBotPN));
    // Binds the device to bot number 1, the number that later calls use to address it. Starting a
    // number without a bound device leads to a QR code instead, as bot 3 shows further down.
    ASSERT_FALSE((*storage)->BindBot(Ctx::Background(), 1, **device));
    // Alice's phone gets the bot's key bundle and starts a session from it. That lets her send the
    // first message, before the bot has written to her.
    auto bundle = fakeservice::BundleOf(Ctx::Background(), **device);
    ASSERT_TRUE(bundle) << bundle.error().Text();
    ASSERT_FALSE(alice_[0]->StartSession(Dev(kBotLID, 7), *bundle));
    ASSERT_FALSE((*storage)->Close());
  }

  // The sidecar with bot 1 connected, started with `params`.
  SidecarProcess StartBot(json::object params = {}) {
    std::string key;
    // The command line takes the root key as hex, two digits per byte, so a byte of 0x0a has to
    // become "0a" and not "a".
    for (std::uint8_t b : server_->RootKey()) key += fmt::format("{:02x}", b);
    auto p = SidecarProcess::Start({"--serve", "--database", db_, "--chat-url", server_->URL(),
                                    "--noise-root-key", key, "--ca-file", media_->ca_file()});
    // A process has to be returned, which rules out an ASSERT. The exception makes the test fail
    // instead.
    if (!p) throw std::runtime_error(p.error().Text());
    auto started = p->Call("start", 1, std::move(params));
    EXPECT_TRUE(started) << started.error().Text();
    // Events before connection_open are skipped. An empty object means that Event gave up, and it
    // must end the loop too, or a sidecar that never connects would hang the test.
    for (;;) {
      json::object e = Event(*p);
      if (e.empty() || e.at("type") == "connection_open") break;
    }
    auto conn = server_->NextConnection();
    EXPECT_TRUE(conn) << conn.error().Text();
    // Replaces the connection of an earlier start, so conn_ refers to the sidecar started last.
    if (conn) conn_ = *conn;
    return std::move(*p);
  }

  // Waits up to 15 seconds. On a timeout it records a failure with the sidecar's stderr and
  // returns an empty object, so callers test for empty before they look up a key.
  static json::object Event(SidecarProcess& p, std::int64_t bot = 1) {
    auto event = p.NextEvent(bot, 15s);
    EXPECT_TRUE(event) << event.error().Text() << "\n" << p.Stderr();
    return event ? *event : json::object{};
  }
  // Alice's phone sends `m` to the bot; the envelope the host gets.
  json::object Receive(SidecarProcess& p, std::string id, const E2E& m) {
    // Encrypts the message as device 0, sends it over the bot's connection and returns the
    // envelope the host gets. Other events that arrive in between are dropped, and an empty object
    // means that no envelope came.
    auto stanza = alice_[0]->DirectMessage(Dev(kBotLID, 7), std::move(id), m);
    EXPECT_TRUE(stanza) << stanza.error().Text();
    if (!stanza) return {};
    EXPECT_FALSE(conn_->Send(*stanza));
    for (;;) {
      json::object e = Event(p);
      if (e.empty()) return e;
      if (e.at("type") == "incoming_message") return e.at("envelope").as_object();
    }
  }
  // Sends with `params`; the response frame.
  static json::object Call(SidecarProcess& p, std::string_view method, json::object params,
                           std::int64_t bot = 1) {
    auto r = p.Call(method, bot, json::value(std::move(params)));
    // This checks that a response arrived at all. A refused request also gets a response, with
    // "ok" set to false, and the caller judges that.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->as_object() : json::object{};
  }
  // `content` sent to Alice; the message every device of hers decrypted.
  E2E SendToAlice(SidecarProcess& p, json::object content, json::object options = {}) {
    // Sends through the sidecar and then looks at the newest inbox entry of each of Alice's
    // devices. The entry must carry the returned message id, must have been decrypted and must be
    // the same on all devices. After a failure an empty message is returned.
    json::object r = Call(p, "send",
                          json::object{{"target", Address("+123")},
                                       {"content", std::move(content)},
                                       {"options", std::move(options)}});
    EXPECT_EQ(r.at("ok"), true) << json::serialize(r);
    if (r.at("ok") != true) return {};
    const std::string id(r.at("result").at("messageId").as_string());
    EXPECT_EQ(id.size(), 22u) << id;
    std::optional<E2E> got;
    for (const auto& device : alice_) {
      std::vector<Delivered> inbox = relay_->Inbox(device->lid());
      EXPECT_FALSE(inbox.empty()) << device->lid().String();
      if (inbox.empty()) continue;
      EXPECT_EQ(inbox.back().id, id);
      EXPECT_TRUE(inbox.back().message) << inbox.back().message.error().Text();
      if (!inbox.back().message) continue;
      if (got) {
        // Each device gets its own ciphertext, so equal serialized bytes show that the same
        // content was sealed for all of them.
        EXPECT_EQ(inbox.back().message->SerializeAsString(), got->SerializeAsString());
      }
      got = *inbox.back().message;
    }
    return got.value_or(E2E());
  }
  // The next read receipt the service got (delivery receipts are skipped).
  std::string NextReadReceipt() {
    for (;;) {
      auto n = conn_->NextNode(5s);
      if (!n) return "none";
      const auto* type = n->attrs.Find("type");
      // A receipt without a type is a delivery receipt. It is passed over like any other stanza,
      // until a read receipt comes or five seconds go by without a stanza.
      if (n->tag != "receipt" || !type || type->ToString() != "read") continue;
      return fmt::format("{} {} {}", type->ToString(), n->attrs.Find("id")->ToString(),
                         n->attrs.Find("to")->ToString());
    }
  }

  fs::path dir_;
  std::string db_;
  std::unique_ptr<ChatServer> server_;
  std::unique_ptr<MediaHost> media_;
  std::shared_ptr<UserDirectory> directory_;
  std::shared_ptr<MessageRelay> relay_;
  std::vector<std::shared_ptr<UserDevice>> alice_;
  std::shared_ptr<ChatConnection> conn_;
};

TEST_F(BotOperationsTest, ReceivedMessagesComeBackAsQuotesForwardsReadMarksAndDownloads) {
  SidecarProcess p = StartBot();

  E2E hello = SendToAlice(p, json::object{{"kind", "text"}, {"text", "hello"}});
  // With no options the message must be the plain conversation form, byte for byte, with no empty
  // context attached.
  EXPECT_EQ(hello.SerializeAsString(), Text("hello").SerializeAsString());

  // A quoted reply to a received message: the quote is that message itself.
  E2E question = Text("question?");
  json::object asked = Receive(p, "Q1", question);
  ASSERT_FALSE(asked.empty());
  // The host returns nativePayload exactly as it received it. The sidecar has to rebuild the
  // quoted message, its id and its sender from that value alone.
  E2E answer = SendToAlice(p, json::object{{"kind", "text"}, {"text", "answer"}},
                           json::object{{"quoted", asked.at("nativePayload")}});
  E2E want;
  want.mutable_extendedtextmessage()->set_text("answer");
  auto* quote = want.mutable_extendedtextmessage()->mutable_contextinfo();
  quote->set_stanzaid("Q1");
  // The participant is Alice's LID without a device number, although the message came from one
  // particular device.
  quote->set_participant("456@lid");
  *quote->mutable_quotedmessage() = question;
  // Comparing the serialized form also catches fields that were set without being expected, which
  // field-by-field checks would miss.
  EXPECT_EQ(answer.SerializeAsString(), want.SerializeAsString());

  // A disappearing text: the timer in the context, the message wrapped.
  E2E brief = SendToAlice(p, json::object{{"kind", "text"}, {"text", "brief"}},
                          json::object{{"ephemeralExpiration", 86400}});
  E2E brief_want;
  auto* inner = brief_want.mutable_ephemeralmessage()->mutable_message()->mutable_extendedtextmessage();
  inner->set_text("brief");
  inner->mutable_contextinfo()->set_expiration(86400);
  EXPECT_EQ(brief.SerializeAsString(), brief_want.SerializeAsString());

  // A forward of a message forwarded three times before, quote and all: the
  // score goes up, everything else of the old context goes.
  E2E news;
  news.mutable_extendedtextmessage()->set_text("news");
  news.mutable_extendedtextmessage()->mutable_contextinfo()->set_forwardingscore(3);
  news.mutable_extendedtextmessage()->mutable_contextinfo()->set_stanzaid("OLD");
  json::object got_news = Receive(p, "N1", news);
  ASSERT_FALSE(got_news.empty());
  // The score goes from 3 to 4 and the forwarded flag is set, while the old stanza id "OLD" must
  // be gone from the context.
  E2E forwarded = SendToAlice(p, json::object{{"kind", "native_forward"}, {"payload", got_news.at("nativePayload")}});
  E2E forward_want;
  forward_want.mutable_extendedtextmessage()->set_text("news");
  forward_want.mutable_extendedtextmessage()->mutable_contextinfo()->set_forwardingscore(4);
  forward_want.mutable_extendedtextmessage()->mutable_contextinfo()->set_isforwarded(true);
  EXPECT_EQ(forwarded.SerializeAsString(), forward_want.SerializeAsString());

  // mark_read takes the message from the payload, not from the reference's
  // own chat and id.
  json::object ref = asked.at("ref").as_object();
  // The visible id and chat are replaced, and the nativePayload inside the reference stays as it
  // was. The receipt below must still name Q1 and Alice's LID.
  ref["messageId"] = "SOMETHING-ELSE";
  ref["chat"] = Address("999@s.whatsapp.net");
  json::object read = Call(p, "mark_read", json::object{{"ref", ref}});
  EXPECT_EQ(read.at("ok"), true) << json::serialize(read);
  // Success without data: the response has no "result" key at all.
  EXPECT_FALSE(read.contains("result"));
  EXPECT_EQ(NextReadReceipt(), "read Q1 456@lid");

  // An image Alice sent, downloaded through its payload.
  const std::string photo(70000, 'p');
  Bytes key(32, 0x42);
  // The test seals the photo itself and puts the blob on the media host, so the download does not
  // depend on an upload by the sidecar.
  auto sealed = media::EncryptMedia(AsBytes(photo), key, media::MediaType::kImage);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  media_->Put("/v/t62/alice-photo?ccb=1", sealed->blob);
  E2E image;
  auto* im = image.mutable_imagemessage();
  // The query string is part of the path and must be kept when the sidecar asks for the blob.
  im->set_directpath("/v/t62/alice-photo?ccb=1");
  im->set_mediakey(Str(key));
  im->set_fileencsha256(Str(sealed->file_enc_sha256));
  im->set_filesha256(Str(sealed->file_sha256));
  // The length is that of the plain photo, 70000 bytes, not that of the sealed blob.
  im->set_filelength(photo.size());
  im->set_caption("look");
  json::object got_image = Receive(p, "I1", image);
  ASSERT_FALSE(got_image.empty());
  json::object downloaded = Call(p, "download_media", json::object{{"payload", got_image.at("nativePayload")}});
  ASSERT_EQ(downloaded.at("ok"), true) << json::serialize(downloaded);
  // The host gets the decrypted photo as base64, ready to use without the media key.
  EXPECT_EQ(downloaded.at("result").at("dataBase64").as_string(), B64(photo));

  // The image and a video sent by the host: Alice's devices fetch the blobs
  // and decrypt them.
  struct Media {
    const char* kind;
    std::string data;
    media::MediaType type;
  } sends[] = {{"image", std::string(50000, 'i'), media::MediaType::kImage},
               {"video", std::string(120000, 'v'), media::MediaType::kVideo}};
  for (const Media& m : sends) {
    // The same request shape serves both kinds. Binary fields travel as base64 in the JSON, and
    // the message must hold the decoded bytes, so the thumbnail is compared with "thumb" below.
    E2E sent = SendToAlice(p, json::object{{"kind", m.kind},
                                           {"dataBase64", B64(m.data)},
                                           {"caption", std::string("my ") + m.kind},
                                           {"mimetype", m.type == media::MediaType::kImage ? "image/jpeg" : "video/mp4"},
                                           {"jpegThumbnail", B64("thumb")}});
    const bool is_image = m.type == media::MediaType::kImage;
    ASSERT_TRUE(is_image ? sent.has_imagemessage() : sent.has_videomessage()) << m.kind;
    // Image and video messages are unrelated types with the same accessor names, so a generic
    // lambda checks both. An ASSERT inside it leaves the lambda and not the test.
    auto check = [&](const auto& msg) {
      EXPECT_EQ(msg.caption(), std::string("my ") + m.kind);
      EXPECT_EQ(msg.jpegthumbnail(), "thumb");
      EXPECT_EQ(msg.filelength(), m.data.size());
      EXPECT_FALSE(msg.url().empty());
      auto blob = media_->Blob(msg.directpath());
      ASSERT_TRUE(blob) << msg.directpath();
      // A copy, because decryption replaces the buffer with the plain bytes. The call also gets
      // both hashes from the message, so these must fit the uploaded blob.
      Bytes plain = *blob;
      ASSERT_FALSE(media::DecryptMedia(plain, AsBytes(msg.mediakey()), m.type, AsBytes(msg.fileencsha256()),
                                       AsBytes(msg.filesha256())));
      EXPECT_EQ(Str(plain), m.data);
    };
    if (is_image) {
      check(sent.imagemessage());
    } else {
      check(sent.videomessage());
    }
  }

  // A voice note and a sticker (stored as an image): their blobs decrypt, and
  // the stanza names their media type.
  auto mediatype_sent = [&] {
    // Looks through the newest stanza depth first and returns the first mediatype attribute found,
    // or an empty string if there is none. The attribute sits on a nested node, so checking the
    // top one would not be enough.
    std::vector<Node> stanzas = relay_->messages();
    // A std::function gives the lambda a name that it can call from its own body, which an auto
    // variable would not allow.
    std::function<std::string(const Node&)> find = [&](const Node& n) -> std::string {
      if (const auto* v = n.attrs.Find("mediatype")) return v->ToString();
      for (const Node& c : n.GetChildren()) {
        if (std::string found = find(c); !found.empty()) return found;
      }
      return {};
    };
    return stanzas.empty() ? std::string("<none>") : find(stanzas.back());
  };
  struct File {
    const char* kind;
    std::string data;
    const char* mimetype;
    // The sticker is listed with the image type, because its blob is sealed with the image key
    // derivation. Decrypting it as another type would fail.
    media::MediaType type;
    bool ptt;
    const char* mediatype;
  } files[] = {{"audio", std::string(30000, 'a'), "audio/ogg; codecs=opus", media::MediaType::kAudio,
                true, "ptt"},
               {"sticker", std::string(20000, 's'), "image/webp", media::MediaType::kImage, false,
                "sticker"}};
  for (const File& f : files) {
    E2E sent = SendToAlice(p, json::object{{"kind", f.kind},
                                           {"dataBase64", B64(f.data)},
                                           {"mimetype", f.mimetype},
                                           {"ptt", f.ptt}});
    auto check = [&](const auto& msg) {
      EXPECT_EQ(msg.mimetype(), f.mimetype);
      EXPECT_EQ(msg.filelength(), f.data.size());
      auto blob = media_->Blob(msg.directpath());
      ASSERT_TRUE(blob) << msg.directpath();
      Bytes plain = *blob;
      ASSERT_FALSE(media::DecryptMedia(plain, AsBytes(msg.mediakey()), f.type,
                                       AsBytes(msg.fileencsha256()), AsBytes(msg.filesha256())));
      EXPECT_EQ(Str(plain), f.data);
    };
    // The media type picks the message field to check: audio for the voice note, sticker for the
    // other.
    if (f.type == media::MediaType::kAudio) {
      ASSERT_TRUE(sent.has_audiomessage()) << f.kind;
      check(sent.audiomessage());
      EXPECT_TRUE(sent.audiomessage().ptt());
    } else {
      ASSERT_TRUE(sent.has_stickermessage()) << f.kind;
      check(sent.stickermessage());
    }
    // The stanza says "ptt" rather than "audio" for a voice note, and "sticker" although the blob
    // is sealed as an image.
    EXPECT_EQ(mediatype_sent(), f.mediatype) << f.kind;
  }

  // Closing its input is how the sidecar is told to stop. It has to exit with 0 within five
  // seconds, and a missing exit code becomes -1, which fails the comparison.
  p.CloseInput();
  EXPECT_EQ(p.Wait(5000ms).value_or(-1), 0) << p.Stderr();
}

// Every refusal with its text; none of them sends a message or uploads a blob.
TEST_F(BotOperationsTest, RefusalsSendAndUploadNothing) {
  SidecarProcess p = StartBot();
  // A genuine payload comes first. The broken ones below are copies with one field changed each,
  // so a refusal can be traced to that field.
  json::object got = Receive(p, "T1", Text("a text"));
  ASSERT_FALSE(got.empty());
  const json::value text_payload = got.at("nativePayload");
  json::value not_protobuf = text_payload;
  // Valid base64 this time, but each byte says that another one follows, so the first protobuf tag
  // never ends and parsing has to fail.
  not_protobuf.at("payload").as_object()["rawMessageBase64"] = B64("\xff\xff\xff");
  json::value not_base64 = text_payload;
  // This one fails a step earlier, because "@" is not in the base64 alphabet.
  not_base64.at("payload").as_object()["rawMessageBase64"] = "@@@@";
  json::value other_provider = text_payload;
  other_provider.as_object()["providerId"] = "elsewhere";
  json::value bad_sender = text_payload;
  // Three colons are more than a JID can hold. The mark_read case below expects the error to name
  // them.
  bad_sender.at("payload").as_object()["sender"] = "1:2:3:4@lid";
  json::object text{{"kind", "text"}, {"text", "x"}};
  auto to = [](json::value target, json::object content, json::object options = {}) {
    return json::object{{"target", std::move(target)}, {"content", std::move(content)}, {"options", std::move(options)}};
  };
  auto alice = [&](json::object content, json::object options = {}) {
    return to(Address("123"), std::move(content), std::move(options));
  };
  // 2 << 20 is 2097152 bytes, or 2 MiB. The refusal itself comes from the fault queued on the
  // media host, not from a limit in this test.
  const std::string big(2 << 20, 'b');
  // The media host refuses the next upload as too large.
  struct Case {
    const char* name;
    const char* method;
    json::object params;
    std::string error;  // the whole text, or its start when it ends with ": "
    bool upload_refused = false;
  } cases[] = {
      {"document", "send", alice(json::object{{"kind", "document"}, {"dataBase64", B64("pages")}}),
       R"(unsupported outbound content kind "document")"},
      {"media not base64", "send", alice(json::object{{"kind", "image"}, {"dataBase64", "not base64!"}}),
       "decode outbound media: "},
      {"thumbnail not base64", "send",
       alice(json::object{{"kind", "video"}, {"dataBase64", B64("v")}, {"jpegThumbnail", "%%"}}),
       "decode outbound thumbnail: "},
      {"oversized media", "send", alice(json::object{{"kind", "image"}, {"dataBase64", B64(big)}}),
       "upload failed with status code 413", true},
      {"forward without payload", "send", alice(json::object{{"kind", "native_forward"}}),
       "missing native forward payload"},
      {"forward not protobuf", "send", alice(json::object{{"kind", "native_forward"}, {"payload", not_protobuf}}),
       "unmarshal native message: "},
      {"forward other provider", "send",
       alice(json::object{{"kind", "native_forward"}, {"payload", other_provider}}),
       "incompatible Ravenwire native payload"},
      {"quote not base64", "send", alice(text, json::object{{"quoted", not_base64}}), "decode native message: "},
      {"empty address", "send", to(Address("  "), text), "empty WhatsApp address"},
      {"bad device", "send", to(Address("123:x@s.whatsapp.net"), text), "parse WhatsApp address: "},
      {"bad address", "send", to(Address("1.2.3.4@s.whatsapp.net"), text), "parse WhatsApp address: "},
      {"unknown server", "send", to(Address("123@example.com"), text), "can't send message to unknown server example.com"},
      {"read not protobuf", "mark_read",
       json::object{{"ref", json::object{{"chat", Address("123")}, {"messageId", "T1"}, {"participant", nullptr},
                                         {"nativePayload", not_protobuf}}}},
       "unmarshal native message: "},
      {"read bad sender", "mark_read",
       json::object{{"ref", json::object{{"chat", Address("123")}, {"messageId", "T1"}, {"participant", nullptr},
                                         {"nativePayload", bad_sender}}}},
       "unexpected number of colons in JID"},
      {"download a text", "download_media", json::object{{"payload", text_payload}},
       "didn't find any attachments in message"},
      {"download other provider", "download_media", json::object{{"payload", other_provider}},
       "incompatible Ravenwire native payload"},
  };
  // Counted after the set-up, so messages sent before this point do not disturb the comparison.
  const std::size_t sent_before = relay_->messages().size();
  for (Case& c : cases) {
    const std::size_t uploads = media_->Requests().size();
    // Queued right before the call that should meet it. The other cases send no request, so a
    // fault queued earlier would simply wait for this one.
    if (c.upload_refused) media_->PushFault(0, fakeservice::MediaFault::Status(413));
    json::object r = Call(p, c.method, c.params);
    ASSERT_EQ(r.at("ok"), false) << c.name << ": " << json::serialize(r);
    EXPECT_FALSE(r.contains("result")) << c.name;
    const std::string error(r.at("error").as_string());
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    // The oversized case reaches the media host once and is turned away with 413. For the others
    // the count must stay the same, which shows that bad input is refused before any upload or
    // download begins.
    EXPECT_EQ(media_->Requests().size(), uploads + (c.upload_refused ? 1 : 0)) << c.name;
  }
  EXPECT_EQ(relay_->messages().size(), sent_before);

  // A bot that is not logged in (it shows a QR code) and one never started.
  auto phone = fakeservice::Phone::Attach(*server_, {});
  // Bot 3 has no device bound to it, so starting it leads to a QR code. It exists as a session but
  // cannot send.
  ASSERT_TRUE(p.Call("start", 3, json::object{}));
  ASSERT_EQ(Event(p, 3).at("type"), "qr");
  // The two situations have different error texts: a session that exists but is not connected, and
  // a number without a session.
  struct Absent {
    std::int64_t bot;
    const char* error;
  } absent[] = {{3, "Ravenwire client is not connected"}, {9, "Ravenwire bot session 9 is not started"}};
  for (const Absent& a : absent) {
    // The parameters are ones that would be valid for bot 1, so the refusal can only come from the
    // state of the bot.
    for (auto [method, params] :
         {std::pair{"send", alice(text)}, std::pair{"mark_read", json::object{{"ref", got.at("ref")}}},
          std::pair{"download_media", json::object{{"payload", text_payload}}}}) {
      json::object r = Call(p, method, params, a.bot);
      EXPECT_EQ(r.at("ok"), false) << method;
      EXPECT_FALSE(r.contains("result")) << method;
      EXPECT_EQ(r.at("error"), a.error) << method;
    }
  }
  EXPECT_EQ(relay_->messages().size(), sent_before);

  p.CloseInput();
  EXPECT_EQ(p.Wait(5000ms).value_or(-1), 0) << p.Stderr();
}

// Alice's read receipt for two of the bot's messages and her typing reach
// the host only for a bot started with those event kinds; a bot started
// without them gets only the message that follows. The bot's own typing
// reaches the service as a chatstate stanza.
TEST_F(BotOperationsTest, ReceiptsAndTypingReachTheHostOnlyWhenAsked) {
  // The sidecar inherits it: event times are then in UTC.
  ::setenv("TZ", "UTC0", 1);
  // The sidecar is started afresh for each round on the same database, first without the event
  // kinds and then with them.
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    json::object params;
    if (asked) params["events"] = json::array{"message_receipt", "chat_presence"};
    SidecarProcess p = StartBot(std::move(params));
    // A single receipt covers two messages: B1 in its id attribute and B2 in the list. The host
    // must get them together as ["B1","B2"]. The time 1765000000 becomes 2025-12-06T05:46:40Z.
    Node receipt{"receipt",
                 {{"from", Dev(kAlicePN, 2)}, {"id", std::string("B1")}, {"type", std::string("read")},
                  {"t", std::string("1765000000")}},
                 Nodes{Node{"list", {}, Nodes{Node{"item", {{"id", std::string("B2")}}, {}}}}}};
    ASSERT_FALSE(conn_->Send(receipt));
    ASSERT_FALSE(conn_->Send(Node{"chatstate", {{"from", kAlicePN}},
                                  Nodes{Node{"composing", {{"media", std::string("audio")}}, {}}}}));
    // This message is sent last and marks the end. Once its event arrives, the receipt and the
    // typing before it have had their chance, so the round without them needs no fixed wait.
    auto stanza = alice_[0]->DirectMessage(Dev(kBotLID, 7), asked ? "A2" : "A1", Text("after"));
    ASSERT_TRUE(stanza) << stanza.error().Text();
    ASSERT_FALSE(conn_->Send(*stanza));
    std::vector<std::string> seen;
    for (;;) {
      json::object e = Event(p);
      if (e.empty()) break;
      const std::string type(e.at("type").as_string());
      if (type == "incoming_message") break;
      seen.push_back(json::serialize(e));
    }
    // The order in which the two events arrive is not part of the check. Sorted as text, both
    // start with the same chat, and then "media" comes before "messageIds", which puts the typing
    // first.
    std::sort(seen.begin(), seen.end());
    if (!asked) {
      EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(seen);
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{
                          R"({"chat":{"kind":"phone","value":"123@s.whatsapp.net"},"media":"audio",)"
                          R"("sender":{"kind":"phone","value":"123@s.whatsapp.net"},"state":"composing",)"
                          R"("type":"chat_presence"})",
                          R"({"chat":{"kind":"phone","value":"123@s.whatsapp.net"},)"
                          R"("messageIds":["B1","B2"],"occurredAt":"2025-12-06T05:46:40Z",)"
                          R"("receiptType":"read","sender":{"kind":"phone","value":"123:2@s.whatsapp.net"},)"
                          R"("type":"message_receipt"})"}));
      // And the bot's own typing goes out as a chatstate stanza.
      auto typing = p.Call("send_chat_presence", 1,
                           json::object{{"chat", Address("+123")}, {"state", "composing"},
                                        {"media", "audio"}});
      ASSERT_TRUE(typing) << typing.error().Text();
      EXPECT_EQ(typing->at("ok"), true) << json::serialize(*typing);
      std::string stanza_seen;
      for (;;) {
        // Receipts and other stanzas may come before the typing and are skipped. If no stanza
        // comes for five seconds the loop ends, and the empty string fails the comparison.
        auto n = conn_->NextNode(5s);
        if (!n) break;
        if (n->tag != "chatstate") continue;
        stanza_seen = n->String();
        break;
      }
      EXPECT_EQ(stanza_seen, R"(<chatstate to="123@s.whatsapp.net"><composing media="audio"/></chatstate>)");
      auto bad = p.Call("send_chat_presence", 1,
                        json::object{{"chat", Address("+123")}, {"state", "typing"}});
      // The call itself succeeds, because a response did arrive. The refusal is in its error text,
      // which names the two states that are accepted.
      ASSERT_TRUE(bad) << bad.error().Text();
      EXPECT_EQ(json::serialize(bad->at("error")),
                R"x("invalid request parameters: unknown chat state \"typing\" (want \"composing\" or \"paused\")")x");
    }
    p.CloseInput();
    EXPECT_EQ(p.Wait(5000ms).value_or(-1), 0) << p.Stderr();
  }
  ::unsetenv("TZ");
}

// A reaction to a received message reaches every device of the sender with
// the message's key; an empty emoji takes it back. Both go out as the send
// rules say for reactions (type "reaction"; the removal with edit "7").
TEST_F(BotOperationsTest, AReactionNamesTheMessageAndAnEmptyOneTakesItBack) {
  SidecarProcess p = StartBot();
  json::object envelope = Receive(p, "R1", Text("react to me"));
  ASSERT_FALSE(envelope.empty());
  auto stanza_attr = [&](std::string_view key) {
    std::vector<Node> sent = relay_->messages();
    if (sent.empty()) return std::string("<none>");
    return std::string(sent.back().AttrGetter().OptionalString(key));
  };

  // The target inside the content is the message reacted to, given as the reference from its
  // envelope. The chat to send to is a separate target, which SendToAlice adds.
  E2E liked = SendToAlice(p, json::object{{"kind", "reaction"},
                                          {"target", envelope.at("ref")},
                                          {"emoji", "\xF0\x9F\x91\x8D"}});
  ASSERT_TRUE(liked.has_reactionmessage()) << liked.DebugString();
  EXPECT_EQ(liked.reactionmessage().key().id(), "R1");
  // Alice wrote R1, so the key must not claim it as the bot's own. The edit test below expects the
  // opposite for a message of the bot.
  EXPECT_FALSE(liked.reactionmessage().key().fromme());
  EXPECT_EQ(liked.reactionmessage().key().remotejid(),
            std::string(envelope.at("chat").at("value").as_string()));
  EXPECT_EQ(liked.reactionmessage().text(), "\xF0\x9F\x91\x8D");
  EXPECT_GT(liked.reactionmessage().sendertimestampms(), 0);
  EXPECT_EQ(stanza_attr("type"), "reaction");
  // An empty string here means that a new reaction carries no edit attribute. The removal below
  // carries "7".
  EXPECT_EQ(stanza_attr("edit"), "");

  E2E removed = SendToAlice(p, json::object{{"kind", "reaction"},
                                            {"target", envelope.at("ref")},
                                            {"emoji", ""}});
  // Taking a reaction back is again a reaction message, with empty text. An empty emoji must
  // therefore not be treated as a missing field.
  ASSERT_TRUE(removed.has_reactionmessage());
  EXPECT_EQ(removed.reactionmessage().text(), "");
  EXPECT_EQ(stanza_attr("edit"), "7");

  // An emoji without a target. The request is refused as invalid, since there is no message that
  // the reaction could name.
  json::object refused = Call(p, "send",
                              json::object{{"target", Address("+123")},
                                           {"content", json::object{{"kind", "reaction"},
                                                                    {"emoji", "x"}}}});
  EXPECT_EQ(json::serialize(refused.at("error")),
            R"("invalid request parameters: missing reaction target")");
  p.CloseInput();
  EXPECT_EQ(p.Wait(5000ms).value_or(-1), 0) << p.Stderr();
}

// An edit and a revoke of the bot's own message reach every device of the
// chat as the protocol messages the send rules give (edit "1" and "7"); an
// id that is not a message id is refused before anything is sent.
TEST_F(BotOperationsTest, EditAndRevokeOfTheBotsOwnMessage) {
  SidecarProcess p = StartBot();
  E2E hello = SendToAlice(p, json::object{{"kind", "text"}, {"text", "helo"}});
  ASSERT_EQ(hello.conversation(), "helo");
  // SendToAlice returns the message but not its id, so the id is taken from the newest entry in
  // the phone's inbox.
  const std::string id = relay_->Inbox(alice_[0]->lid()).back().id;
  auto last_edit_attr = [&] {
    std::vector<Node> sent = relay_->messages();
    return sent.empty() ? std::string("<none>")
                        : std::string(sent.back().AttrGetter().OptionalString("edit"));
  };
  // Each device's newest delivery, which must decrypt.
  auto received = [&](std::string_view what) {
    // Goes over all devices and keeps the last message that could be read. If none could, the
    // empty message makes the checks that follow fail.
    std::optional<E2E> got;
    for (const auto& device : alice_) {
      std::vector<Delivered> inbox = relay_->Inbox(device->lid());
      EXPECT_FALSE(inbox.empty()) << what;
      if (inbox.empty() || !inbox.back().message) continue;
      got = *inbox.back().message;
    }
    return got.value_or(E2E());
  };

  json::object edited = Call(p, "edit_message",
                             json::object{{"chat", Address("+123")}, {"messageId", id},
                                          {"text", "hello"}});
  ASSERT_EQ(edited.at("ok"), true) << json::serialize(edited);
  E2E edit = received("edit");
  EXPECT_EQ(edit.protocolmessage().type(), WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  // The edit travels as a new message with an id of its own. Its key points to the original, and
  // the new text is nested inside as a message.
  EXPECT_EQ(edit.protocolmessage().key().id(), id);
  EXPECT_TRUE(edit.protocolmessage().key().fromme());
  EXPECT_EQ(edit.protocolmessage().editedmessage().conversation(), "hello");
  EXPECT_EQ(last_edit_attr(), "1");

  json::object revoked =
      Call(p, "revoke_message", json::object{{"chat", Address("+123")}, {"messageId", id}});
  ASSERT_EQ(revoked.at("ok"), true) << json::serialize(revoked);
  E2E revoke = received("revoke");
  EXPECT_EQ(revoke.protocolmessage().type(), WAWebProtobufsE2E::ProtocolMessage::REVOKE);
  EXPECT_EQ(revoke.protocolmessage().key().id(), id);
  EXPECT_EQ(last_edit_attr(), "7");

  // Taken after the edit and the revoke, so the equal count below covers the refused request
  // alone.
  const std::size_t before = relay_->messages().size();
  json::object refused = Call(p, "revoke_message",
                              json::object{{"chat", Address("+123")}, {"messageId", "not an id"}});
  // Serializing the error adds the outer quotes and escapes the inner ones, which is why the
  // expected text has backslashes.
  EXPECT_EQ(json::serialize(refused.at("error")),
            R"("invalid request parameters: \"not an id\" is not a message id")");
  EXPECT_EQ(relay_->messages().size(), before);
  p.CloseInput();
  EXPECT_EQ(p.Wait(5000ms).value_or(-1), 0) << p.Stderr();
}

}  // namespace
}  // namespace rw
