#ifndef RW_CLIENT_MESSAGING_PREKEY_NODES_H_
#define RW_CLIENT_MESSAGING_PREKEY_NODES_H_

// Prekey stanzas: the nodes a prekey upload carries and the bundles a prekey
// fetch returns. Pure: no client, no clock, no I/O; the client's upload and
// fetch (prekeys.cc) and the simulated service both build on these.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "client/binary/node.h"
#include "client/types/jid.h"
#include "client/util/keys.h"
#include "common/result.h"
#include "signal/keys/prekey/bundle.h"

namespace rw::client {

// Keys per refill upload, and the server count at which a recent upload is
// not repeated.
inline constexpr int kWantedPreKeyCount = 50;
// Keys in the first upload of a new device.
inline constexpr int kInitialPreKeyCount = 812;
// Below this (on the server or in the database) a refill starts.
inline constexpr int kMinPreKeyCount = 5;

// <key><id>3 bytes</id><value>32 bytes</value></key>; a key with a signature
// is <skey> with a third child <signature>64 bytes</signature>. Only the low
// 24 bits of the id travel, most significant byte first.
binary::Node PreKeyToNode(const keys::PreKey& key);
binary::Nodes PreKeysToNodes(std::span<const keys::PreKey> keys);

// The upload request's children, in order: <registration>4 bytes BE</registration>,
// <type>0x05</type>, <identity>32 bytes</identity>, <list>key nodes</list>,
// the signed prekey's <skey>.
binary::Nodes PreKeyUploadContent(std::uint32_t registration_id, const keys::KeyBytes& identity,
                                  std::span<const keys::PreKey> keys,
                                  const keys::PreKey& signed_pre_key);

// A prekey read back from a <key> or <skey> node (public half only; the
// signature is required for <skey>). Errors: "prekey node doesn't contain ID
// tag", "prekey ID has unexpected content (%T)", "prekey ID has unexpected
// number of bytes (%d, expected 3)", the same three for value (32 bytes) and
// for signature (64 bytes).
Result<keys::PreKey> NodeToPreKey(const binary::Node& node);

// One device's bundle from its <user> node. Errors, checked in this order:
// "got error getting prekeys: <error node>", "invalid registration ID in
// prekey response", "invalid identity key in prekey response", "invalid
// prekey in prekey response: ...", "invalid signed prekey in prekey response:
// ...". Without a <key> child the bundle has no one-time prekey.
Result<signal::prekey::Bundle> NodeToPreKeyBundle(std::uint32_t device_id, const binary::Node& node);

// The fetch request's single child: <key> with one <user jid=.. reason="identity"/>
// per device.
binary::Node PreKeyFetchRequest(std::span<const JID> devices);

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_PREKEY_NODES_H_
