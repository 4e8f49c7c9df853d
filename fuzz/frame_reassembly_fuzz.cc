// Feeds arbitrary WebSocket message sequences to the frame reassembler. The
// input is cut into messages by its own first bytes; the frames that come out
// must be exactly those of the concatenated stream, whatever the cuts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/socket/frame_reassembler.h"

using rw::Bytes;
using rw::ByteView;
using rw::client::socket::FrameReassembler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: how many cut points follow (each one byte, a message length).
  std::size_t cuts = data[0] % 16;
  if (size < 1 + cuts) return 0;
  ByteView cut_bytes(data + 1, cuts);
  ByteView stream(data + 1 + cuts, size - 1 - cuts);

  FrameReassembler reassembler;
  std::vector<Bytes> got;
  std::size_t pos = 0;
  for (std::size_t i = 0; i <= cuts && pos <= stream.size(); ++i) {
    std::size_t len = i < cuts ? std::min<std::size_t>(cut_bytes[i], stream.size() - pos)
                               : stream.size() - pos;
    FrameReassembler::Output out = reassembler.Feed(stream.subspan(pos, len));
    for (Bytes& f : out.frames) got.push_back(std::move(f));
    pos += len;
  }

  // The reference: parse the whole stream at once.
  std::vector<Bytes> want;
  std::size_t at = 0;
  while (stream.size() - at >= 3) {
    std::size_t n = (std::size_t{stream[at]} << 16) | (std::size_t{stream[at + 1]} << 8) |
                    stream[at + 2];
    if (stream.size() - at - 3 < n) break;
    want.emplace_back(stream.begin() + at + 3, stream.begin() + at + 3 + n);
    at += 3 + n;
  }
  if (got != want) std::abort();
  if (reassembler.Pending() != (at != stream.size())) std::abort();
  return 0;
}
