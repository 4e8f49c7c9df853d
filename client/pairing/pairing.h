#ifndef RW_CLIENT_PAIRING_PAIRING_H_
#define RW_CLIENT_PAIRING_PAIRING_H_

// Linking this device by QR code: the server's pair-device (the QR codes,
// raised as a QR event) and pair-success (the phone's signed identity for
// this device, checked, stored and confirmed). The checks are pure, in
// pair_nodes.h; the host drains the codes through the QR channel
// (qr_channel.h).
//
// Three notification rows belong here too. The client never starts a
// phone-number or passkey linking of its own, so a phone-code registration
// and a passkey continuation always end in their fixed failures; a passkey
// prologue from the server gives the QR codes a new ADV secret and asks the
// host for a passkey assertion.
//
// One Pairing belongs to one client and lives as long as it, on the client's
// executor.

#include <string>

#include "client/binary/node.h"
#include "client/core/core.h"
#include "client/pairing/pair_nodes.h"
#include "common/async.h"

namespace rw::client {

class Pairing {
 public:
  // Registers the handler of server-initiated `iq` stanzas and the rows
  // "link_code_companion_reg", "crsc_continuation" (each on a task of its
  // own) and "passkey_prologue_request" (on the handler task).
  explicit Pairing(Core& core);
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

 private:
  // `iq`s from the server with one child: pair-device or pair-success.
  awaitable<void> HandleIQ(binary::Node node);
  awaitable<void> HandlePairDevice(binary::Node node);
  awaitable<void> HandlePairSuccess(binary::Node node);
  // Checks, stores and confirms the pairing, then raises PairSuccess or
  // PairError; on its own task, so that the handler queue goes on (the
  // confirmation's answer and the stream end that follows come through it).
  awaitable<void> PairTask(PairRequest request);
  awaitable<Error> Pair(const PairRequest& request);
  awaitable<void> SendPairError(std::string id, int code, std::string text);

  // Errors: the element-missing error of "link_code_companion_reg",
  // kErrNoPendingCodePairing.
  Error HandleCodePairNotification(const binary::Node& node);
  awaitable<void> HandlePasskeyPrologue(binary::Node node);
  awaitable<void> HandlePasskeyContinuation(binary::Node node);
  // The options fetched with an info query. Errors: the query's, those of
  // ParsePasskeyOptions.
  awaitable<Result<events::WebAuthnPublicKey>> GetPasskeyRequestOptions(Ctx ctx);

  Core& core_;
  Logger& log_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_PAIRING_PAIRING_H_
