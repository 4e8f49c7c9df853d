#ifndef RW_CLIENT_CORE_CONFIG_H_
#define RW_CLIENT_CORE_CONFIG_H_

// Where a client connects and what it trusts: the values the service defines
// (endpoints, the certificate root key) and the operator's settings (extra TLS
// roots, a proxy, a logger). One record per client, filled by whoever creates
// it (the sidecar from its command line); nothing reads a global for these.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/async_semaphore.h"
#include "common/error.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client {

// The Ed25519-style public key that signs the service's intermediate
// certificates (the Noise handshake checks the chain against it).
using NoiseRootKey = std::array<std::uint8_t, 32>;

// PLACEHOLDER, not the service's key. The real service signs its intermediate
// certificates with a key of its own that this tree does not ship; deployments
// supply it (the sidecar's --noise-root-key <hex>). All zero is a small-order
// point: no signature verifies under it, and a client refuses to connect while
// it is in force (kErrNoiseRootKeyPlaceholder).
inline constexpr NoiseRootKey kPlaceholderNoiseRootKey{};
// The built-in root key used when no override is given.
inline constexpr NoiseRootKey kDefaultNoiseRootKey = kPlaceholderNoiseRootKey;

// The service's own values.
inline constexpr std::string_view kDefaultChatURL = "wss://web.whatsapp.com/ws/chat";
inline constexpr std::string_view kDefaultOrigin = "https://web.whatsapp.com";
inline constexpr std::string_view kDefaultWebPageURL = "https://web.whatsapp.com/";
// The short-link host of the linked-devices deep link in QR codes.
inline constexpr std::string_view kDefaultQRLinkHost = "wa.me";

inline const Error kErrNoiseRootKeyPlaceholder = Error::New(
    "the service's certificate root key is not configured: pass it with --noise-root-key "
    "<64 hex digits>");

// The root key from its 64-digit hex form. Errors: "invalid noise root key:
// ..." for bad hex or a length other than 32 bytes.
Result<NoiseRootKey> ParseNoiseRootKey(std::string_view hex);

struct ClientConfig {
  std::string chat_url{kDefaultChatURL};        // ws:// or wss://
  std::string origin{kDefaultOrigin};           // the Origin header of the WebSocket
  std::string web_page_url{kDefaultWebPageURL}; // the page the latest version is read from
  std::string qr_link_host{kDefaultQRLinkHost};  // host of the QR strings' deep link
  NoiseRootKey noise_root_key = kDefaultNoiseRootKey;
  // PEM file of extra trusted TLS roots, on top of the system's, for every
  // HTTPS and WSS connection.
  std::string ca_file;
  // Proxy URL (http, https or socks5) for every connection; empty: direct.
  std::string proxy;
  // Media host ("host[:port]") tried after the hosts of the media connection
  // when a download fails on all of them; empty: none. The service has one,
  // which this tree does not ship.
  std::string media_fallback_host;
  // Runs work too large for the io thread (crypto over media blobs, bulk key
  // generation). Null: that work runs inline. Must outlive the client.
  asio::thread_pool* blocking_pool = nullptr;
  // Bounds the connection handshakes in flight across every client that
  // shares it (all the bots of a sidecar): a client takes a slot before it
  // dials and gives it back at the server's answer to its login, when the
  // connection ends, or after ClientTimings::login_answer. Null: no bound.
  // Lives on the clients' executor and outlives them.
  std::shared_ptr<AsyncSemaphore> handshake_slots;
  // The largest compression window (2^bits bytes) the WebSocket's deflate
  // offer asks the service to use, 9 to 15. The inflate window of every
  // connection is that size when the service agrees, and 32 KiB otherwise;
  // below 15 it saves memory per bot at some cost in compression.
  int server_window_bits = 15;
  // Where the client logs; null discards everything.
  std::shared_ptr<Logger> log;
};

}  // namespace rw::client

#endif  // RW_CLIENT_CORE_CONFIG_H_
