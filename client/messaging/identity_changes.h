#ifndef RW_CLIENT_MESSAGING_IDENTITY_CHANGES_H_
#define RW_CLIENT_MESSAGING_IDENTITY_CHANGES_H_

// The "encrypt" notification row. From the server it reports how many of
// this device's one-time prekeys are left (a low count refills them); from a
// contact it says that the contact's identity changed: its identities and
// sessions (under its phone number and its LID) are deleted, the privacy
// token issued to it is issued again, and an IdentityChange event raised.
//
// One IdentityChanges belongs to one client, on the client's executor.

#include "client/binary/node.h"
#include "client/core/core.h"
#include "client/types/jid.h"
#include "common/async.h"

namespace rw::client {

class PreKeys;
class Tokens;

class IdentityChanges {
 public:
  // Registers the "encrypt" row (on a task of its own).
  IdentityChanges(Core& core, PreKeys& prekeys, Tokens& tokens);
  IdentityChanges(const IdentityChanges&) = delete;
  IdentityChanges& operator=(const IdentityChanges&) = delete;

 private:
  awaitable<void> HandleEncryptNotification(binary::Node node);
  awaitable<void> DeleteIdentityChangeState(Ctx ctx, JID person);

  Core& core_;
  PreKeys& prekeys_;
  Tokens& tokens_;
  Logger& log_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_IDENTITY_CHANGES_H_
