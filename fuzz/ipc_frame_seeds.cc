// Seeds of ipc_frame_fuzz: host requests as the sidecar reads them, framed by
// the sidecar's own EncodeFrame, with the parameters of every method that
// takes a record (the shared records are written by their own ToJson). One
// seed holds a whole session of requests back to back, one a frame larger than
// the reader's buffer, which takes the reader's separate large-frame path.

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seed_writer.h"
#include "sidecar/ipc_frame.h"
#include "sidecar/records.h"

namespace {

using namespace rw::sidecar;

// Passing std::nullopt leaves the "params" key out of the frame, while json::value(nullptr) writes
// it with a null value. The handshake and health seeds cover these two cases.
std::string Request(std::string_view id, std::string_view method, std::int64_t bot_id,
                    std::optional<json::value> params) {
  json::object frame{{"kind", "request"}, {"id", id}, {"method", method}, {"botId", bot_id}};
  // Tests whether the optional holds a value, not what the value is, so a JSON null still gets its
  // key.
  if (params) frame["params"] = std::move(*params);
  return EncodeFrame(json::serialize(frame));
}

// One payload serves everywhere a record embeds a native message: the quoted message and the
// forward of "send", the media download, and the reference of "mark_read".
NativeMessagePayload Payload() {
  NativeMessagePayload p;
  p.provider_id = "ravenwire";
  p.codec_version = 1;
  p.payload.raw_message_base64 = "CgVoZWxsbw==";
  p.payload.chat = "15551234567@s.whatsapp.net";
  p.payload.sender = "15551234567:3@s.whatsapp.net";
  p.payload.message_id = "3EB0C767D26A1D2F4A7B";
  p.payload.timestamp = 1700000000;
  p.payload.from_me = false;
  p.payload.is_group = false;
  return p;
}

// The form of the value follows the kind: a "phone" is a number with a leading plus, while "group"
// and "lid" take a full address with its server.
WaAddress Address(std::string kind, std::string value) {
  WaAddress a;
  a.kind = std::move(kind);
  a.value = std::move(value);
  return a;
}

// Holds a complete encoded frame, length prefix included, so it can be a seed by itself or be
// joined to others.
struct Seed {
  const char* name;
  std::string frame;
};

// Request ids run from 1 to 13 without repeats, because the frames also end up together in the
// session seed. The target decodes the params of each frame as all five of its record types
// whatever the method says, so a seed that fits one decoder also gives the others an object of the
// wrong shape. The "stop" request carries a key named "unknown" with mixed array elements.
std::vector<Seed> Requests() {
  const WaAddress phone = Address("phone", "+15551234567");
  const WaAddress group = Address("group", "120363025246125486@g.us");
  MessageRef ref;
  ref.chat = group;
  ref.message_id = "3EB0C767D26A1D2F4A7B";
  ref.participant = Address("lid", "98765432101234@lid");
  ref.native_payload = Payload();

  return {
      {"handshake", Request("1", "handshake", 0, std::nullopt)},
      {"health", Request("2", "health", 0, json::value(nullptr))},
      {"start", Request("3", "start", 7,
                        json::object{{"proxy", "socks5://127.0.0.1:1080"},
                                     {"version", json::array{2, 3000, 1015901307}}})},
      {"send-text", Request("4", "send", 7,
                            json::object{{"target", phone.ToJson()},
                                         {"content", json::object{{"kind", "text"}, {"text", "hi"}}},
                                         {"options", json::object{{"ephemeralExpiration", 604800},
                                                                  {"quoted", Payload().ToJson()}}}})},
      {"send-image", Request("5", "send", 7,
                             json::object{{"target", group.ToJson()},
                                          {"content", json::object{{"kind", "image"},
                                                                   {"dataBase64", "/9j/4AAQSkZJRg=="},
                                                                   {"caption", "a caption"},
                                                                   {"mimetype", "image/jpeg"},
                                                                   {"jpegThumbnail", "/9j/"}}},
                                          {"options", json::object{}}})},
      {"send-forward", Request("6", "send", 7,
                               json::object{{"target", phone.ToJson()},
                                            {"content", json::object{{"kind", "native_forward"},
                                                                     {"payload", Payload().ToJson()}}}})},
      {"mark-read", Request("7", "mark_read", 7, json::object{{"ref", ref.ToJson()}})},
      {"download-media", Request("8", "download_media", 7, json::object{{"payload", Payload().ToJson()}})},
      {"resolve-identity", Request("9", "resolve_identity", 7, json::object{{"address", phone.ToJson()}})},
      {"get-group", Request("10", "get_group", 7, json::object{{"groupId", "120363025246125486@g.us"}})},
      {"disappearing", Request("11", "fetch_disappearing_duration", 7,
                               json::object{{"address", group.ToJson()}})},
      {"snapshot", Request("12", "snapshot", 0, json::object{{"path", "/tmp/ravenwire-snapshot"}})},
      {"stop", Request("13", "stop", 7, json::object{{"unknown", json::array{1, "x", nullptr}}})},
  };
}

void WriteSeeds(rw::fuzz::SeedWriter& out) {
  std::string session;
  for (const Seed& seed : Requests()) {
    out.Write(seed.name, seed.frame);
    // No separator is needed: each frame starts with its own length, and the reader finds the next
    // one where the previous payload ends.
    session += seed.frame;
  }
  // Thirteen frames in one input make the reader carry its position from frame to frame, which the
  // single-frame seeds cannot do.
  out.Write("session", session);

  // Just over the reader's 64 KiB buffer.
  std::string data(66 * 1024, 'A');
  // The data alone is 66 * 1024 = 67584 characters, 2048 more than the 65536 of the buffer, before
  // the JSON around it is counted. That is a multiple of four, so it is also well-formed base64
  // without padding. The frame is complete, so the target's check for huge announced sizes does
  // not skip it.
  out.Write("large-frame",
            Request("14", "send", 7,
                    json::object{{"target", Address("phone", "+15551234567").ToJson()},
                                 {"content", json::object{{"kind", "image"}, {"dataBase64", data}}}}));
}

}  // namespace

// A failed write does not stop the seeds after it; it only turns the exit status into 1. A wrong
// argument count gives 2 before any file is written.
int main(int argc, char** argv) { return rw::fuzz::SeedMain(argc, argv, WriteSeeds); }
