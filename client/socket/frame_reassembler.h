#ifndef RW_CLIENT_SOCKET_FRAME_REASSEMBLER_H_
#define RW_CLIENT_SOCKET_FRAME_REASSEMBLER_H_

#include <cstddef>
#include <vector>

#include "common/bytes.h"

namespace rw::client::socket {

// Bytes of the big-endian length in front of every frame.
inline constexpr std::size_t kFrameLengthSize = 3;

// Cuts the byte stream of received WebSocket messages back into frames. A
// message may hold several frames, and a frame (or even its 3-byte length) may
// span messages:
//
//   message: [len:3][frame] [len:3][frame] ... [len:3][start of a frame]
//   next:    [rest of that frame] [len:3][frame] ...
//
// Pure: no I/O. Owned by one socket's read task.
class FrameReassembler {
 public:
  struct Output {
    std::vector<Bytes> frames;      // complete frames, in order
    bool partial_header = false;    // 1 or 2 bytes of a length were kept for the next message
  };

  // Feeds the payload of one binary message.
  Output Feed(ByteView data);

  // True while a frame or a length is waiting for more bytes.
  bool Pending() const { return in_frame_ || !partial_header_.empty(); }

 private:
  Bytes partial_header_;
  bool in_frame_ = false;
  std::size_t incoming_length_ = 0;
  // Grows as bytes arrive instead of being allocated at the announced length,
  // so a 3-byte message cannot make us reserve 16 MiB up front.
  Bytes incoming_;
};

}  // namespace rw::client::socket

#endif  // RW_CLIENT_SOCKET_FRAME_REASSEMBLER_H_
