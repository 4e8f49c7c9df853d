#include "signal/session/session_cipher.h"

#include <gtest/gtest.h>

#include <vector>

#include "signal/errors.h"
#include "signal/logger/logger.h"
#include "signal/serialize/session_json.h"
#include "signal/session/session_test_util.h"

namespace rw::signal::session {
namespace {

using protocol::CiphertextMessage;
using testing::Conversation;

class SessionCipherTest : public ::testing::Test {
 protected:
  // The cipher logs each state that fails; keep test output to the failures.
  void SetUp() override { logger::Install(NoopLogger()); }
  void TearDown() override { logger::Install(nullptr); }

  Conversation c;
};

const protocol::SignalMessage& Inner(const CiphertextMessage& m) {
  return m.AsSignalMessage() ? *m.AsSignalMessage() : m.AsPreKeySignalMessage()->WhisperMessage();
}

TEST_F(SessionCipherTest, ManyTurnsBothWays) {
  c.Start();
  bool alice_heard_back = false;
  int sent = 0;
  std::optional<ecc::DjbECPublicKey> bob_ratchet_key;
  int bob_sent_on_chain = 0;
  for (int turn = 0; turn < 12; ++turn) {
    // Alice sends one to three messages, then Bob answers with as many.
    int burst = 1 + turn % 3;
    std::vector<CiphertextMessage> from_alice;
    for (int i = 0; i < burst; ++i) {
      from_alice.push_back(Conversation::Send(c.AliceToBob(), "a" + std::to_string(sent++)));
      EXPECT_EQ(from_alice.back().Type(),
                alice_heard_back ? protocol::kWhisperType : protocol::kPreKeyType)
          << "turn " << turn;
    }
    // Within a burst: one ratchet key, counters 0, 1, 2, the same previous counter.
    for (int i = 1; i < burst; ++i) {
      EXPECT_EQ(Inner(from_alice[i]).SenderRatchetKey(), Inner(from_alice[0]).SenderRatchetKey());
      EXPECT_EQ(Inner(from_alice[i]).Counter(), Inner(from_alice[i - 1]).Counter() + 1);
      EXPECT_EQ(Inner(from_alice[i]).PreviousCounter(), Inner(from_alice[0]).PreviousCounter());
    }
    for (int i = 0; i < burst; ++i) {
      auto text = c.ToBob(from_alice[i]);
      ASSERT_TRUE(text.has_value()) << "turn " << turn << ": " << text.error().Text();
      EXPECT_EQ(*text, "a" + std::to_string(sent - burst + i));
    }
    for (int i = 0; i < burst; ++i) {
      CiphertextMessage reply = Conversation::Send(c.BobToAlice(), "b" + std::to_string(i));
      EXPECT_EQ(reply.Type(), protocol::kWhisperType);
      if (i == 0) {
        // A fresh sending chain after the peer's new ratchet key, whose previous
        // counter is the last one of the chain before (0 when none was sent).
        EXPECT_EQ(Inner(reply).Counter(), 0u);
        EXPECT_NE(Inner(reply).SenderRatchetKey(), bob_ratchet_key);
        EXPECT_EQ(Inner(reply).PreviousCounter(),
                  static_cast<std::uint32_t>(bob_sent_on_chain == 0 ? 0 : bob_sent_on_chain - 1));
        bob_ratchet_key = Inner(reply).SenderRatchetKey();
        bob_sent_on_chain = 0;
      }
      ++bob_sent_on_chain;
      auto text = c.ToAlice(reply);
      ASSERT_TRUE(text.has_value()) << "turn " << turn << ": " << text.error().Text();
      EXPECT_EQ(*text, "b" + std::to_string(i));
      alice_heard_back = true;
    }
  }
  // Bob's one-time prekey went once, when the first message decrypted.
  EXPECT_EQ(c.bob.store->removed_pre_keys, std::vector<std::uint32_t>{100});
  EXPECT_TRUE(c.BobRecord().PreviousSessionStates().empty());
  EXPECT_TRUE(c.AliceRecord().PreviousSessionStates().empty());
  EXPECT_EQ(*c.bob.store->Identity(c.alice.address), identity::Key(c.alice.identity.PublicKey()));
  EXPECT_EQ(*c.alice.store->Identity(c.bob.address), identity::Key(c.bob.identity.PublicKey()));
}

TEST_F(SessionCipherTest, PreKeyMessagesUntilTheFirstReply) {
  c.Start();
  std::vector<CiphertextMessage> early;
  for (int i = 0; i < 3; ++i) early.push_back(Conversation::Send(c.AliceToBob(), "early"));
  for (const CiphertextMessage& m : early) {
    ASSERT_EQ(m.Type(), protocol::kPreKeyType);
    // Every one repeats the same session data.
    EXPECT_EQ(m.AsPreKeySignalMessage()->BaseKey(), early[0].AsPreKeySignalMessage()->BaseKey());
    EXPECT_EQ(m.AsPreKeySignalMessage()->PreKeyID(), std::optional<std::uint32_t>(100));
    EXPECT_EQ(m.AsPreKeySignalMessage()->SignedPreKeyID(), 1u);
    EXPECT_EQ(m.AsPreKeySignalMessage()->RegistrationID(), 0x41u);
  }
  for (const CiphertextMessage& m : early) ASSERT_TRUE(c.ToBob(m).has_value());
  // The repeats found the session they started and built no other.
  EXPECT_TRUE(c.BobRecord().PreviousSessionStates().empty());
  EXPECT_EQ(c.bob.store->removed_pre_keys, std::vector<std::uint32_t>{100});

  // Still prekey messages: nothing from Bob has arrived.
  EXPECT_EQ(Conversation::Send(c.AliceToBob(), "more").Type(), protocol::kPreKeyType);
  ASSERT_TRUE(c.ToAlice(Conversation::Send(c.BobToAlice(), "reply")).has_value());
  EXPECT_FALSE(c.AliceRecord().SessionState().HasUnacknowledgedPreKeyMessage());
  EXPECT_EQ(Conversation::Send(c.AliceToBob(), "normal").Type(), protocol::kWhisperType);
}

TEST_F(SessionCipherTest, OutOfOrderThenReplay) {
  c.Start();
  ASSERT_TRUE(c.ToBob(Conversation::Send(c.AliceToBob(), "hello")).has_value());
  ASSERT_TRUE(c.ToAlice(Conversation::Send(c.BobToAlice(), "hi")).has_value());
  std::vector<CiphertextMessage> m;
  for (int i = 0; i < 3; ++i) m.push_back(Conversation::Send(c.AliceToBob(), std::to_string(i)));

  for (int i : {2, 0, 1}) {
    auto text = c.ToBob(m[i]);
    ASSERT_TRUE(text.has_value()) << i << ": " << text.error().Text();
    EXPECT_EQ(*text, std::to_string(i));
  }
  Bytes before = c.bob.store->SessionBytes(c.alice.address);
  int writes = c.bob.store->session_writes;
  auto replay = c.ToBob(m[1]);
  ASSERT_FALSE(replay.has_value());
  EXPECT_TRUE(replay.error().Is(kErrOldCounter)) << replay.error().Text();
  EXPECT_EQ(replay.error().Text(),
            "failed to get or create message keys: received message with old counter "
            "(index: 3, count: 1)");
  EXPECT_EQ(c.bob.store->SessionBytes(c.alice.address), before);
  EXPECT_EQ(c.bob.store->session_writes, writes);
}

TEST_F(SessionCipherTest, SkippedKeyLimit) {
  c.Start();
  ASSERT_TRUE(c.ToBob(Conversation::Send(c.AliceToBob(), "first")).has_value());
  ASSERT_TRUE(c.ToAlice(Conversation::Send(c.BobToAlice(), "reply")).has_value());
  // Bob's chain for Alice's next ratchet key starts at 0: counter 2001 is too far
  // ahead, counter 2000 holds back the 2000 keys before it.
  std::vector<CiphertextMessage> m;
  for (int i = 0; i <= 2001; ++i) m.push_back(Conversation::Send(c.AliceToBob(), std::to_string(i)));

  Bytes before = c.bob.store->SessionBytes(c.alice.address);
  auto too_far = c.ToBob(m[2001]);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_TRUE(too_far.error().Is(kErrNoValidSessions)) << too_far.error().Text();
  EXPECT_EQ(c.bob.store->SessionBytes(c.alice.address), before);
  auto direct = Cipher::DecryptWithState(c.BobRecord().SessionState(), *m[2001].AsSignalMessage());
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().Is(kErrTooFarIntoFuture)) << direct.error().Text();

  ASSERT_EQ(*c.ToBob(m[2000]), "2000");
  record::Session bob = c.BobRecord();
  auto [chain, position] =
      bob.SessionState().ReceiverChain(Inner(m[2000]).SenderRatchetKey());
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->message_keys.size(), 2000u);
  EXPECT_EQ(chain->chain_key.Index(), 2001u);
  // Held-back keys open the skipped messages, in any order.
  EXPECT_EQ(*c.ToBob(m[1999]), "1999");
  EXPECT_EQ(*c.ToBob(m[0]), "0");
  EXPECT_EQ(*c.ToBob(m[2001]), "2001");
}

TEST_F(SessionCipherTest, ArchivedStateDecryptsAndIsPromoted) {
  c.Start();
  ASSERT_TRUE(c.ToBob(Conversation::Send(c.AliceToBob(), "hello")).has_value());
  ASSERT_TRUE(c.ToAlice(Conversation::Send(c.BobToAlice(), "hi")).has_value());
  // A message of the first session that arrives late, after a new one.
  CiphertextMessage late = Conversation::Send(c.AliceToBob(), "late");
  ASSERT_EQ(late.Type(), protocol::kWhisperType);

  // Alice rebuilds the session; Bob's old state is archived by the new prekey message.
  c.Start(101);
  ASSERT_EQ(*c.ToBob(Conversation::Send(c.AliceToBob(), "again")), "again");
  record::Session bob = c.BobRecord();
  ASSERT_EQ(bob.PreviousSessionStates().size(), 1u);
  EXPECT_EQ(c.bob.store->removed_pre_keys, (std::vector<std::uint32_t>{100, 101}));
  Bytes new_state = serialize::SerializeState(bob.SessionState());
  Bytes old_state = serialize::SerializeState(bob.PreviousSessionStates()[0]);

  // The late message fails on the new state (its ratchet key is unknown there and
  // the MAC does not match) and decrypts with the archived one, which becomes
  // current. The new state goes to the archive exactly as it was: trying it ran
  // no ratchet step on the message's unauthenticated key.
  ASSERT_EQ(*c.ToBob(late), "late");
  bob = c.BobRecord();
  ASSERT_EQ(bob.PreviousSessionStates().size(), 1u);
  EXPECT_EQ(serialize::SerializeState(bob.PreviousSessionStates()[0]), new_state);
  EXPECT_NE(serialize::SerializeState(bob.SessionState()), old_state);  // it moved on
  EXPECT_EQ(bob.SessionState().SenderBaseKey(),
            serialize::DeserializeState(old_state)->SenderBaseKey());
}

TEST_F(SessionCipherTest, FailedDecryptionsChangeNothing) {
  c.Start();
  ASSERT_TRUE(c.ToBob(Conversation::Send(c.AliceToBob(), "hello")).has_value());
  ASSERT_TRUE(c.ToAlice(Conversation::Send(c.BobToAlice(), "hi")).has_value());
  // Alice's next message carries a new ratchet key: on Bob's side it would cause a
  // ratchet step, and its counter skips three keys.
  for (int i = 0; i < 3; ++i) Conversation::Send(c.AliceToBob(), "skipped");
  CiphertextMessage good = Conversation::Send(c.AliceToBob(), "good");
  const Bytes& wire = good.Serialize();

  struct Case {
    const char* name;
    std::size_t byte;  // from the end
    const Error* direct;
  } cases[] = {
      {"MAC", 1, &kErrMismatchingMac},
      {"ciphertext", 9, &kErrMismatchingMac},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes tampered = wire;
    tampered[tampered.size() - k.byte] ^= 0x01;
    auto parsed = protocol::NewSignalMessageFromBytes(tampered);
    ASSERT_TRUE(parsed.has_value());

    Bytes before = c.bob.store->SessionBytes(c.alice.address);
    int writes = c.bob.store->session_writes;
    auto out = c.BobToAlice().DecryptAndGetKey(c.ctx, *parsed);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Is(kErrNoValidSessions)) << out.error().Text();
    EXPECT_EQ(c.bob.store->SessionBytes(c.alice.address), before);
    EXPECT_EQ(c.bob.store->session_writes, writes);

    record::State state = c.BobRecord().SessionState();
    Bytes state_before = serialize::SerializeState(state);
    auto direct = Cipher::DecryptWithState(state, *parsed);
    ASSERT_FALSE(direct.has_value());
    EXPECT_TRUE(direct.error().Is(*k.direct)) << direct.error().Text();
    EXPECT_EQ(serialize::SerializeState(state), state_before);
  }
  EXPECT_EQ(*c.ToBob(good), "good");
}

TEST_F(SessionCipherTest, SessionErrors) {
  // Nothing built yet.
  auto encrypt = c.AliceToBob().Encrypt(c.ctx, AsBytes("x"));
  ASSERT_FALSE(encrypt.has_value());
  EXPECT_TRUE(encrypt.error().Is(kErrUninitializedSession));

  c.Start();
  CiphertextMessage first = Conversation::Send(c.AliceToBob(), "hello");
  auto no_session = c.BobToAlice().DecryptAndGetKey(c.ctx, Inner(first));
  ASSERT_FALSE(no_session.has_value());
  EXPECT_TRUE(no_session.error().Is(kErrNoSessionForUser));
  EXPECT_EQ(no_session.error().Text(), "no session found for user alice:1");

  ASSERT_TRUE(c.ToBob(first).has_value());
  // An identity the store no longer trusts stops both directions, storing nothing.
  c.bob.store->distrust_all = true;
  Bytes before = c.bob.store->SessionBytes(c.alice.address);
  auto untrusted = c.ToBob(Conversation::Send(c.AliceToBob(), "again"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().Is(kErrUntrustedIdentity)) << untrusted.error().Text();
  auto untrusted_send = c.BobToAlice().Encrypt(c.ctx, AsBytes("x"));
  ASSERT_FALSE(untrusted_send.has_value());
  EXPECT_TRUE(untrusted_send.error().Is(kErrUntrustedIdentity));
  EXPECT_EQ(c.bob.store->SessionBytes(c.alice.address), before);
}

TEST_F(SessionCipherTest, WrongVersionAndUninitializedState) {
  c.Start();
  CiphertextMessage m = Conversation::Send(c.AliceToBob(), "hello");
  ASSERT_TRUE(c.ToBob(m).has_value());
  record::State state = c.BobRecord().SessionState();
  state.SetSessionVersion(2);
  auto wrong = Cipher::DecryptWithState(state, Inner(m));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(kErrWrongMessageVersion));

  record::State empty;
  auto uninitialized = Cipher::DecryptWithState(empty, Inner(m));
  ASSERT_FALSE(uninitialized.has_value());
  EXPECT_TRUE(uninitialized.error().Is(kErrUninitializedSession));
}

}  // namespace
}  // namespace rw::signal::session
