// Seeds of the four Signal wire-message fuzz targets, written by the library's
// own encoders against the fixed session and sender key the targets decrypt
// with (signal/testing/fixed_session.h), so that mutations start from
// messages that read, verify and decrypt. RW_SEED_KIND picks the target:
// 1 normal messages, 2 prekey messages, 3 sender-key messages, 4 distribution
// messages. Usage: <generator> <corpus directory>; files are named
// seed-<n>, so a second run replaces them.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "signal/groups/group_session_builder.h"
#include "signal/testing/fixed_session.h"

namespace {

using rw::Bytes;
using namespace rw::signal;

std::vector<Bytes> Seeds() {
  std::vector<Bytes> out;
  std::vector<protocol::PreKeySignalMessage> pairwise = testing::FixedAliceMessages(6);
  switch (RW_SEED_KIND) {
    case 1:
      for (const auto& m : pairwise) out.push_back(m.WhisperMessage().Serialize());
      break;
    case 2:
      for (const auto& m : pairwise) out.push_back(m.Serialize());
      break;
    case 3:
      for (const auto& m : testing::FixedGroupMessages(6)) out.push_back(m.SignedSerialize());
      break;
    case 4: {
      rw::Ctx ctx = rw::Ctx::Background();
      store::MemoryStore alice = testing::FixedGroupSender();
      out.push_back(groups::SessionBuilder(alice).Create(ctx, testing::kGroupName)->Serialize());
      out.push_back(protocol::NewSenderKeyDistributionMessage(
                        0x01020304, 9, groups::KeyBytes{}, testing::PairFromSeed(7).PublicKey())
                        .Serialize());
      out.push_back(protocol::NewSenderKeyDistributionMessage(
                        5, 0, groups::KeyBytes{}, testing::PairFromSeed(8).PublicKey())
                        .Serialize());
      break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  int status = 0;
  std::vector<Bytes> seeds = Seeds();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(seeds[i].data()),
               static_cast<std::streamsize>(seeds[i].size()));
    if (!file) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      status = 1;
    }
  }
  return status;
}
