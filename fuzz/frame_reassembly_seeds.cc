// Seeds of frame_reassembly_fuzz, in its input layout:
//
//   [n: 1 byte, taken mod 16][n message lengths: 1 byte each][stream]
//
// where the stream is frames of [length: 3 bytes, big-endian][payload] and the
// lengths cut it into WebSocket messages (the last message takes the rest).
// Each seed puts a frame boundary somewhere the reassembler must carry state:
// a length split across messages, a payload spanning several, empty frames,
// and a stream that ends inside a frame.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "client/socket/frame_reassembler.h"
#include "fuzz/seed_writer.h"

namespace {

using rw::Bytes;

void AppendFrame(Bytes& stream, std::size_t size) {
  stream.push_back(static_cast<std::uint8_t>(size >> 16));
  stream.push_back(static_cast<std::uint8_t>(size >> 8));
  stream.push_back(static_cast<std::uint8_t>(size));
  for (std::size_t i = 0; i < size; ++i) stream.push_back(static_cast<std::uint8_t>(i * 31 + size));
}

// One input: the cuts, then frames of the given sizes, then `tail` extra bytes
// of an unfinished frame or length.
Bytes Input(std::initializer_list<std::uint8_t> cuts, std::initializer_list<std::size_t> frames,
            Bytes tail = {}) {
  static_assert(rw::client::socket::kFrameLengthSize == 3);
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(cuts.size()));
  out.insert(out.end(), cuts.begin(), cuts.end());
  for (std::size_t size : frames) AppendFrame(out, size);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

void WriteSeeds(rw::fuzz::SeedWriter& out) {
  out.Write("one-frame", Input({}, {10}));
  out.Write("frames-in-one-message", Input({}, {1, 0, 20, 5}));
  out.Write("message-per-frame", Input({13, 8, 23}, {10, 5, 20}));
  out.Write("length-split-1-2", Input({1, 12}, {10}));
  out.Write("length-split-2-1", Input({2, 1, 10}, {10}));
  out.Write("length-byte-by-byte", Input({1, 1, 1, 4, 4}, {8}));
  out.Write("payload-spans-messages", Input({50, 100, 100, 0, 53}, {300}));
  out.Write("empty-frames", Input({3, 3, 6}, {0, 0, 0, 0}));
  out.Write("empty-messages", Input({0, 5, 0, 0, 9}, {11}));
  out.Write("ends-inside-frame", Input({7}, {4}, Bytes{0, 0, 9, 1, 2}));
  out.Write("ends-inside-length", Input({}, {4}, Bytes{0, 1}));
  out.Write("fifteen-cuts",
            Input({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {3, 40, 0, 60, 7}));
}

}  // namespace

int main(int argc, char** argv) { return rw::fuzz::SeedMain(argc, argv, WriteSeeds); }
