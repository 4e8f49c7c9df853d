#ifndef RW_SIGNAL_SESSION_SESSION_TEST_UTIL_H_
#define RW_SIGNAL_SESSION_SESSION_TEST_UTIL_H_

#include <string>

#include "common/result.h"
#include "signal/protocol/ciphertext_message.h"
#include "signal/session/session_cipher.h"
#include "signal/testing/parties.h"

// Two parties of a pairwise conversation for the session tests. Header-only.
namespace rw::signal::session::testing {

using signal::testing::Party;

struct Conversation {
  Party alice{"alice", 0x41};
  Party bob{"bob", 0x42};
  Ctx ctx = Ctx::Background();

  // Alice's cipher for Bob and Bob's for Alice.
  Cipher AliceToBob() { return Cipher(Builder(*alice.store, bob.address)); }
  Cipher BobToAlice() { return Cipher(Builder(*bob.store, alice.address)); }

  // Alice builds a session from Bob's bundle (one-time prekey `id` or none).
  void Start(std::optional<std::uint32_t> id = 100) {
    Error err = Builder(*alice.store, bob.address).ProcessBundle(ctx, bob.BundleWith(id));
    if (err) throw std::runtime_error(err.Text());
  }

  static protocol::CiphertextMessage Send(Cipher cipher, std::string_view text) {
    auto m = cipher.Encrypt(Ctx::Background(), AsBytes(text));
    if (!m) throw std::runtime_error(m.error().Text());
    return std::move(*m);
  }

  // Parses the wire bytes as the receiving client would and decrypts.
  static Result<std::string> Receive(Cipher cipher, const protocol::CiphertextMessage& m) {
    Result<Decrypted> out = Unexpected(Error::New("not decrypted"));
    if (m.Type() == protocol::kPreKeyType) {
      auto parsed = protocol::NewPreKeySignalMessageFromBytes(m.Serialize());
      if (!parsed) return Unexpected(parsed.error());
      out = cipher.DecryptMessageReturnKey(Ctx::Background(), *parsed);
    } else {
      auto parsed = protocol::NewSignalMessageFromBytes(m.Serialize());
      if (!parsed) return Unexpected(parsed.error());
      out = cipher.DecryptAndGetKey(Ctx::Background(), *parsed);
    }
    if (!out) return Unexpected(out.error());
    return std::string(AsString(out->plaintext));
  }

  Result<std::string> ToBob(const protocol::CiphertextMessage& m) { return Receive(BobToAlice(), m); }
  Result<std::string> ToAlice(const protocol::CiphertextMessage& m) {
    return Receive(AliceToBob(), m);
  }

  record::Session BobRecord() { return bob.store->LoadSession(ctx, alice.address).value(); }
  record::Session AliceRecord() { return alice.store->LoadSession(ctx, bob.address).value(); }
};

}  // namespace rw::signal::session::testing

#endif  // RW_SIGNAL_SESSION_SESSION_TEST_UTIL_H_
