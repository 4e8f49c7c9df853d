#include "client/socket/noise_socket.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "client/socket/task.h"

namespace rw::client::socket {

namespace {
using boost::system::error_code;
using Channel = asio::experimental::channel<void(error_code)>;
}  // namespace

struct NoiseSocket::State {
  State(asio::any_io_executor executor, gcmutil::AESGCM write, gcmutil::AESGCM read)
      : write_key(std::move(write)), read_key(std::move(read)), write_lock(executor, 1) {}
  gcmutil::AESGCM write_key;
  gcmutil::AESGCM read_key;
  std::uint32_t write_counter = 0;  // under write_lock
  std::uint32_t read_counter = 0;   // reader task only
  // Held for a whole SendFrame: orders nonces with frames on the wire.
  Channel write_lock;
};

Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(
    Ctx ctx, std::shared_ptr<FrameSocket> fs, FrameHandler on_frame,
    DisconnectHandler on_disconnect) {
  Result<TransportKeys> keys = FinishKeys();
  if (!keys) return Unexpected(keys.error());
  Result<std::shared_ptr<NoiseSocket>> ns =
      NoiseSocket::New(std::move(ctx), std::move(fs), keys->write_key, keys->read_key,
                       std::move(on_frame), std::move(on_disconnect));
  SecureWipe(keys->write_key.data(), keys->write_key.size());
  SecureWipe(keys->read_key.data(), keys->read_key.size());
  if (!ns) return Unexpected(Errorf("failed to create noise socket: {}", ns.error()));
  return ns;
}

Result<std::shared_ptr<NoiseSocket>> NoiseSocket::New(Ctx ctx, std::shared_ptr<FrameSocket> fs,
                                                      ByteView write_key, ByteView read_key,
                                                      FrameHandler on_frame,
                                                      DisconnectHandler on_disconnect) {
  Result<gcmutil::AESGCM> write = gcmutil::Prepare(write_key);
  if (!write) return Unexpected(Errorf("failed to create final write cipher: {}", write.error()));
  Result<gcmutil::AESGCM> read = gcmutil::Prepare(read_key);
  if (!read) return Unexpected(Errorf("failed to create final read cipher: {}", read.error()));
  Ctx stop_ctx = ctx.WithCancel();
  std::shared_ptr<NoiseSocket> ns(new NoiseSocket(fs, std::move(*write), std::move(*read),
                                                  std::move(on_frame), stop_ctx));
  // Weak: the frame socket must not keep its owner alive.
  std::weak_ptr<NoiseSocket> weak = ns;
  fs->SetOnDisconnect([weak, on_disconnect](Ctx dctx, bool remote) {
    if (auto self = weak.lock(); self && on_disconnect) on_disconnect(dctx, self, remote);
  });
  asio::co_spawn(fs->executor(), ReadLoop(weak, fs, stop_ctx, ctx),
                 LogTaskFailure(fs->log(), "noise reader"));
  return ns;
}

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::AESGCM write_key,
                         gcmutil::AESGCM read_key, FrameHandler on_frame, Ctx stop_ctx)
    : fs_(std::move(fs)),
      on_frame_(std::move(on_frame)),
      state_(std::make_unique<State>(fs_->executor(), std::move(write_key), std::move(read_key))),
      stop_ctx_(std::move(stop_ctx)) {}

NoiseSocket::~NoiseSocket() = default;

awaitable<Error> NoiseSocket::SendFrame(Ctx ctx, Bytes plaintext) {
  auto self = shared_from_this();
  co_await state_->write_lock.async_send(error_code(), kUseAwaitable);
  struct Unlock {
    Channel& lock;
    ~Unlock() { lock.try_receive([](error_code) {}); }
  } unlock{state_->write_lock};
  if (Error err = ctx.Err()) co_return err;
  auto iv = NonceFromCounter(state_->write_counter++);
  Result<Bytes> sealed = state_->write_key.Seal(iv, plaintext, {});
  if (!sealed) co_return Errorf("failed to seal frame: {}", sealed.error());
  co_return co_await fs_->SendFrame(ctx, std::move(*sealed));
}

awaitable<void> NoiseSocket::ReadLoop(std::weak_ptr<NoiseSocket> weak,
                                      std::shared_ptr<FrameSocket> fs, Ctx stop, Ctx ctx) {
  // Holds only a weak reference between frames, so dropping the last owner
  // (after Stop) lets the socket go.
  auto log = fs->log();
  for (;;) {
    Result<Bytes> frame = co_await fs->ReceiveFrame(stop);
    if (!frame) break;  // stopped, ctx ended, or the socket closed
    auto self = weak.lock();
    if (!self) break;
    State& st = *self->state_;
    auto iv = NonceFromCounter(st.read_counter++);
    Result<Bytes> plaintext = st.read_key.Open(iv, *frame, {});
    if (!plaintext) {
      log->Warnf("Failed to decrypt frame: {}", plaintext.error());
      continue;
    }
    if (self->on_frame_) self->on_frame_(ctx, std::move(*plaintext));
  }
}

void NoiseSocket::Stop(bool close_socket, bool keep_handler) {
  if (destroyed_.exchange(true)) return;
  stop_ctx_.Cancel();
  if (!keep_handler) fs_->SetOnDisconnect(nullptr);
  if (close_socket) fs_->Close(1000);
}

}  // namespace rw::client::socket
