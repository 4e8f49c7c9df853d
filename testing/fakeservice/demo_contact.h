#ifndef RW_TESTING_FAKESERVICE_DEMO_CONTACT_H_
#define RW_TESTING_FAKESERVICE_DEMO_CONTACT_H_

// One contact of the simulated service's own process (the demo, the process
// tests of the executable): a user with one device and its own Signal state
// who writes to the companion the phone linked last and reads what comes
// back through the message relay.
//
//   auto contact = DemoContact::Install(*server, phone);
//   ... the phone links a device, which logs in and uploads its prekeys ...
//   contact->Write("hello");          // a pkmsg first, msg once answered
//   contact->NextReceived(10s);       // the device's answer, decrypted
//
// The bot's account lists only the linked device, so that the bot's sends
// need no keys of the phone itself.
//
// Threads: the caller's; the relay and the directory take their own locks.

#include <chrono>
#include <memory>
#include <string>

#include "client/types/jid.h"
#include "common/result.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/messages.h"
#include "testing/fakeservice/phone.h"
#include "testing/fakeservice/user.h"

namespace rw::fakeservice {

class DemoContact {
 public:
  // Installs the directory and the relay on `server` (before any client
  // connects) and adds the contact to both.
  static std::unique_ptr<DemoContact> Install(ChatServer& server, std::shared_ptr<Phone> phone);

  const client::JID& pn() const { return device_->pn(); }

  // Sends `text` to the linked device; the message id. Errors: "no linked
  // device", "the linked device is not connected", the bundle's and the
  // send's errors.
  Result<std::string> Write(const std::string& text);
  // Sends a message whose ciphertext the device cannot decrypt (after a Write,
  // which set up the session); the message id.
  Result<std::string> WriteUndecryptable();
  // The next message the device sent us, in order. Error: kErrTimedOut.
  Result<Delivered> NextReceived(std::chrono::milliseconds limit);
  // Drops the linked device's connection, as a network failure would.
  Error DropConnection();

 private:
  DemoContact(ChatServer& server, std::shared_ptr<Phone> phone);
  // The linked device (its phone-number and LID addresses) with a session
  // from its uploaded keys.
  Result<std::pair<client::JID, client::JID>> Target();

  ChatServer& server_;
  std::shared_ptr<Phone> phone_;
  std::shared_ptr<UserDirectory> directory_;
  std::shared_ptr<MessageRelay> relay_;
  std::shared_ptr<UserDevice> device_;
  client::JID session_with_;  // the device our session is with, if any
  std::size_t received_ = 0;
  int next_id_ = 0;
};

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_DEMO_CONTACT_H_
