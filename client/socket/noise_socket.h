#ifndef RW_CLIENT_SOCKET_NOISE_SOCKET_H_
#define RW_CLIENT_SOCKET_NOISE_SOCKET_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "client/socket/frame_reassembler.h"
#include "client/socket/frame_socket.h"
#include "client/socket/noise_handshake.h"
#include "client/util/gcmutil.h"
#include "common/async.h"
#include "common/async_mutex.h"
#include "common/bytes.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client::socket {

// The nonce counter of a direction reached 2^32: the next frame would reuse a
// nonce under the same key, so the connection is closed instead.
inline const Error kErrNonceExhausted = Error::New("noise nonce counter exhausted");

// The encrypted transport over a FrameSocket after the handshake: every frame
// is AES-256-GCM sealed with the direction's key and a nonce from the
// direction's 32-bit counter, without additional data.
//
// Runs on the frame socket's executor. There is no reader task: the owner
// pulls frames with ReceiveFrame, so a slow consumer holds the WebSocket read
// back instead of growing a queue.
class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  // Takes over `fs`: its disconnect callback now reaches `on_disconnect`.
  // Errors: bad key sizes.
  static Result<std::shared_ptr<NoiseSocket>> New(std::shared_ptr<FrameSocket> fs,
                                                  ByteView write_key, ByteView read_key,
                                                  DisconnectHandler on_disconnect);
  ~NoiseSocket();

  // Seals `plaintext` with the next write nonce and queues it as one frame;
  // nonces reach the wire in call order. The counter advances even when the
  // frame is not sent. Errors: ctx.Err() (before sealing, or while waiting for
  // room), kErrNonceExhausted (the socket is then closed), the frame socket's
  // errors.
  awaitable<Error> SendFrame(Ctx ctx, Bytes plaintext);

  // The next received frame, opened. A frame that fails to open is logged and
  // skipped (the read counter still advances, so the two sides stay in step)
  // and the connection stays up. One reader at a time. Errors: ctx.Err();
  // kErrSocketClosed once the socket has closed or been stopped;
  // kErrNonceExhausted (the socket is then closed).
  awaitable<Result<Bytes>> ReceiveFrame(Ctx ctx);

  // Runs once: later reads fail with kErrSocketClosed; unless keep_handler,
  // detaches the disconnect handler; if close_socket, closes the frame socket
  // with code 1000.
  void Stop(bool close_socket, bool keep_handler);

  bool IsConnected() const { return fs_->IsConnected(); }
  const std::shared_ptr<FrameSocket>& frame_socket() const { return fs_; }

  // Starts both counters at the given values; for tests of the exhaustion
  // rule, which would otherwise take 2^32 frames.
  void SetCountersForTest(std::uint64_t write, std::uint64_t read) {
    write_counter_ = write;
    read_counter_ = read;
  }

 private:
  NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::AESGCM write_key,
              gcmutil::AESGCM read_key);

  std::shared_ptr<FrameSocket> fs_;
  gcmutil::AESGCM write_key_;
  gcmutil::AESGCM read_key_;
  // 64 bits wide so that the end of the 32-bit nonce space is seen, not wrapped.
  std::uint64_t write_counter_ = 0;
  std::uint64_t read_counter_ = 0;  // the one reader's
  std::atomic<bool> stopped_{false};
};

}  // namespace rw::client::socket

#endif  // RW_CLIENT_SOCKET_NOISE_SOCKET_H_
