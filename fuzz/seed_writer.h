#ifndef RW_FUZZ_SEED_WRITER_H_
#define RW_FUZZ_SEED_WRITER_H_

// What the seed generators (fuzz/<name>_seeds.cc) share. A generator builds
// valid inputs of its target with the project's own encoders and writes each
// one as a file of the directory named on its command line. Names are fixed
// ("seed-<name>"), so a second run replaces its files instead of adding copies
// next to them. scripts/fuzz.sh points it at the target's working corpus.

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.h"

namespace rw::fuzz {

class SeedWriter {
 public:
  explicit SeedWriter(std::string dir) : dir_(std::move(dir)) {}

  // Writes <dir>/seed-<name>. A failure is remembered for Finish().
  void Write(std::string_view name, ByteView bytes) {
    std::string path = dir_ + "/seed-" + std::string(name);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      std::fprintf(stderr, "seed writer: cannot write %s\n", path.c_str());
      failed_ = true;
    }
  }
  void Write(std::string_view name, std::string_view text) { Write(name, AsBytes(text)); }

  // The exit status of the generator: 0 when every file was written.
  int Finish() const { return failed_ ? 1 : 0; }

 private:
  std::string dir_;
  bool failed_ = false;
};

// The whole main of a generator: `fill(SeedWriter&)` writes the seeds.
template <class Fill>
int SeedMain(int argc, char** argv, Fill fill) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  SeedWriter out(argv[1]);
  fill(out);
  return out.Finish();
}

}  // namespace rw::fuzz

#endif  // RW_FUZZ_SEED_WRITER_H_
