/*
 * Turns the outcome of a handshake into an encrypted frame transport. Finish derives the two
 * transport keys and passes them to New, which builds one cipher per direction and routes the
 * frame socket's disconnect callback to the owner. SendFrame and ReceiveFrame each keep their own
 * counter, whose value is the nonce of the next frame, so both ends must count the same frames in
 * the same order. Stop sets a flag that the read loop checks around its wait.
 */
#include "client/socket/noise_socket.h"

namespace rw::client::socket {

namespace {
// The first counter value that no longer fits in 32 bits; 0 to 4294967295 can be used as nonces.
constexpr std::uint64_t kNonceSpace = std::uint64_t{1} << 32;
}  // namespace

Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(std::shared_ptr<FrameSocket> fs,
                                                            DisconnectHandler on_disconnect) {
  Result<TransportKeys> keys = FinishKeys();
  if (!keys) return Unexpected(keys.error());
  Result<std::shared_ptr<NoiseSocket>> ns =
      NoiseSocket::New(std::move(fs), keys->write_key, keys->read_key, std::move(on_disconnect));
  // The ciphers are built by now, and the result is checked only by the caller, so the local key
  // copies are wiped on success and failure alike.
  SecureWipe(keys->write_key.data(), keys->write_key.size());
  SecureWipe(keys->read_key.data(), keys->read_key.size());
  return ns;
}

Result<std::shared_ptr<NoiseSocket>> NoiseSocket::New(std::shared_ptr<FrameSocket> fs,
                                                      ByteView write_key, ByteView read_key,
                                                      DisconnectHandler on_disconnect) {
  Result<gcmutil::AESGCM> write = gcmutil::Prepare(write_key);
  if (!write) return Unexpected(Errorf("failed to create final write cipher: {}", write.error()));
  Result<gcmutil::AESGCM> read = gcmutil::Prepare(read_key);
  if (!read) return Unexpected(Errorf("failed to create final read cipher: {}", read.error()));
  // The constructor is private, which rules out make_shared. fs is copied, not moved, because the
  // callback is set on it below.
  std::shared_ptr<NoiseSocket> ns(new NoiseSocket(fs, std::move(*write), std::move(*read)));
  // Weak: the frame socket must not keep its owner alive.
  std::weak_ptr<NoiseSocket> weak = ns;
  fs->SetOnDisconnect([weak, on_disconnect](Ctx dctx, bool remote) {
    if (auto self = weak.lock(); self && on_disconnect) on_disconnect(dctx, self, remote);
  });
  return ns;
}

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::AESGCM write_key,
                         gcmutil::AESGCM read_key)
    : fs_(std::move(fs)),
      write_key_(std::move(write_key)),
      read_key_(std::move(read_key)) {}

NoiseSocket::~NoiseSocket() = default;

awaitable<Error> NoiseSocket::SendFrame(Ctx ctx, Bytes plaintext) {
  // Keeps the object alive while the coroutine is suspended, even if the caller drops its last
  // reference.
  auto self = shared_from_this();
  if (Error err = ctx.Err()) co_return err;
  // Checked before the cast below, which would turn 2^32 into 0 and so repeat the first nonce.
  if (write_counter_ >= kNonceSpace) {
    fs_->Close(0);
    co_return kErrNonceExhausted;
  }
  // Sealed straight behind the room for the frame length. The nonce is taken
  // and the frame queued before this coroutine first waits, so nonces reach
  // the queue, and the wire, in order without a lock.
  auto iv = NonceFromCounter(static_cast<std::uint32_t>(write_counter_++));
  Bytes message;
  message.reserve(kFrameLengthSize + plaintext.size() + gcmutil::kTagSize);
  message.resize(kFrameLengthSize);
  if (Error err = write_key_.SealAppend(iv, plaintext, {}, message)) {
    co_return Errorf("failed to seal frame: {}", err);
  }
  co_return co_await fs_->SendPrefixed(ctx, std::move(message));
}

awaitable<Result<Bytes>> NoiseSocket::ReceiveFrame(Ctx ctx) {
  auto self = shared_from_this();
  for (;;) {
    if (stopped_) co_return Unexpected(kErrSocketClosed);
    Result<Bytes> frame = co_await fs_->ReceiveFrame(ctx);
    if (!frame) co_return frame;
    // Stop may have run during the wait, so a frame that arrived meanwhile is not handed out.
    if (stopped_) co_return Unexpected(kErrSocketClosed);
    if (read_counter_ >= kNonceSpace) {
      fs_->Close(0);
      co_return Unexpected(kErrNonceExhausted);
    }
    auto iv = NonceFromCounter(static_cast<std::uint32_t>(read_counter_++));
    Result<Bytes> plaintext = read_key_.Open(iv, *frame, {});
    if (plaintext) co_return plaintext;
    fs_->log()->Warnf("Failed to decrypt frame: {}", plaintext.error());
  }
}

void NoiseSocket::Stop(bool close_socket, bool keep_handler) {
  if (stopped_.exchange(true)) return;
  // Detached before Close, so that the close made here does not reach the handler.
  if (!keep_handler) fs_->SetOnDisconnect(nullptr);
  if (close_socket) fs_->Close(1000);
}

}  // namespace rw::client::socket
