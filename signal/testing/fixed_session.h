#ifndef RW_SIGNAL_TESTING_FIXED_SESSION_H_
#define RW_SIGNAL_TESTING_FIXED_SESSION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "signal/groups/group_cipher.h"
#include "signal/groups/group_session_builder.h"
#include "signal/groups/sender_key_record.h"
#include "signal/ratchet/ratchet.h"
#include "signal/session/session_cipher.h"
#include "signal/testing/parties.h"

// A pairwise session and a group sender key built from fixed keys, for the
// fuzz targets and their seed generators: the messages Alice encrypts are the
// same bytes in every process (the session's keys and IVs are fixed; group
// signatures draw random bytes but verify under the fixed key), so seeds
// written by one run decrypt in the next. Header-only test support.
namespace rw::signal::testing {

inline const protocol::SignalAddress kAliceAddress("alice", 1);
inline const protocol::SignalAddress kBobAddress("bob", 1);
inline const protocol::SenderKeyName kGroupName("120363@g.us", kAliceAddress);

// Alice's side after building a session from Bob's bundle (with one-time
// prekey 100), with fixed keys where the builder would draw random ones.
inline store::MemoryStore FixedAlice() {
  ecc::ECKeyPair alice_identity = PairFromSeed(1), base = PairFromSeed(4), ratchet = PairFromSeed(5);
  ecc::ECKeyPair bob_identity = PairFromSeed(2), bob_signed = PairFromSeed(3);
  ecc::ECKeyPair bob_one_time = PairFromSeed(6);
  ratchet::SenderParameters p{IdentityOf(alice_identity), base,
                              identity::Key(bob_identity.PublicKey()), bob_signed.PublicKey(),
                              bob_one_time.PublicKey(), bob_signed.PublicKey()};
  ratchet::SessionKeys initial = ratchet::CalculateSenderSession(p).value();
  auto sending = initial.root_key.CreateChain(bob_signed.PublicKey(), ratchet).value();
  record::State s;
  s.SetSessionVersion(record::kCurrentSessionVersion);
  s.SetRemoteIdentityPublic(identity::Key(bob_identity.PublicKey()));
  s.SetLocalIdentityPublic(identity::Key(alice_identity.PublicKey()));
  s.AddReceiverChain(bob_signed.PublicKey(), initial.chain_key);
  s.SetSenderChain(ratchet, sending.second);
  s.SetRootKey(sending.first);
  s.SetUnacknowledgedPreKeyMessage(100, 1, base.PublicKey());
  s.SetLocalRegistrationID(0x41);
  s.SetRemoteRegistrationID(0x42);
  s.SetSenderBaseKey(base.PublicKey());
  store::MemoryStore alice(IdentityOf(alice_identity), 0x41, true);
  record::Session session;
  session.SessionState() = std::move(s);
  (void)alice.StoreSession(Ctx::Background(), kBobAddress, session);
  return alice;
}

// The first `count` prekey messages Alice sends to Bob.
inline std::vector<protocol::PreKeySignalMessage> FixedAliceMessages(int count) {
  store::MemoryStore alice = FixedAlice();
  std::vector<protocol::PreKeySignalMessage> out;
  for (int i = 0; i < count; ++i) {
    auto m = session::Cipher(session::Builder(alice, kBobAddress))
                 .Encrypt(Ctx::Background(), AsBytes("message " + std::to_string(i)));
    out.push_back(*m->AsPreKeySignalMessage());
  }
  return out;
}

// Bob's side with his signed prekey 1 and one-time prekey 100, after Alice's
// messages 0, 2 and 3 (message 1's keys held back).
inline store::MemoryStore FixedBob() {
  ecc::ECKeyPair bob_identity = PairFromSeed(2);
  store::MemoryStore bob(IdentityOf(bob_identity), 0x42, true);
  Ctx ctx = Ctx::Background();
  ecc::ECKeyPair bob_signed = PairFromSeed(3);
  (void)bob.StoreSignedPreKey(
      ctx, 1,
      record::SignedPreKey(1, 0, bob_signed,
                           ecc::CalculateSignature(*bob_identity.PrivateKey(),
                                                   bob_signed.PublicKey().Serialize())));
  (void)bob.StorePreKey(ctx, 100, record::PreKey(100, PairFromSeed(6)));
  std::vector<protocol::PreKeySignalMessage> sent = FixedAliceMessages(4);
  for (int i : {0, 2, 3}) {
    (void)session::Cipher(session::Builder(bob, kAliceAddress)).DecryptMessageReturnKey(ctx, sent[i]);
  }
  bob.removed_pre_keys.clear();
  bob.session_writes = 0;
  return bob;
}

// Alice's own sender key for kGroupName: key ID 0x01020304, a fixed chain key
// at iteration 0, the signing key of seed 7.
inline store::MemoryStore FixedGroupSender() {
  store::MemoryStore alice(IdentityOf(PairFromSeed(1)), 0x41, true);
  groups::KeyBytes chain{};
  chain.fill(0x6B);
  groups::SenderKeyRecord record;
  record.SetState(groups::SenderKeyState(0x01020304, groups::SenderChainKey(0, chain),
                                         PairFromSeed(7)));
  (void)alice.StoreSenderKey(Ctx::Background(), kGroupName, record);
  return alice;
}

inline std::vector<protocol::SenderKeyMessage> FixedGroupMessages(int count) {
  store::MemoryStore alice = FixedGroupSender();
  std::vector<protocol::SenderKeyMessage> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(*groups::GroupCipher(kGroupName, alice)
                       .Encrypt(Ctx::Background(), AsBytes("group " + std::to_string(i))));
  }
  return out;
}

// A receiver of Alice's sender key after group messages 0, 2 and 3.
inline store::MemoryStore FixedGroupReceiver() {
  store::MemoryStore bob(IdentityOf(PairFromSeed(2)), 0x42, true);
  Ctx ctx = Ctx::Background();
  store::MemoryStore alice = FixedGroupSender();
  auto dist = groups::SessionBuilder(alice).Create(ctx, kGroupName);
  (void)groups::SessionBuilder(bob).Process(ctx, kGroupName, *dist);
  std::vector<protocol::SenderKeyMessage> sent = FixedGroupMessages(4);
  for (int i : {0, 2, 3}) (void)groups::GroupCipher(kGroupName, bob).Decrypt(ctx, sent[i]);
  bob.sender_key_writes = 0;
  return bob;
}

}  // namespace rw::signal::testing

#endif  // RW_SIGNAL_TESTING_FIXED_SESSION_H_
