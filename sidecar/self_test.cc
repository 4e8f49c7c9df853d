/*
 * Exercises the auth storage on a throwaway database and returns the first error met. TempDir owns
 * the directory; RunSelfTest works inside it and closes the storage before validating the
 * snapshot.
 */
#include "sidecar/self_test.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "sidecar/auth_storage.h"

namespace rw::sidecar {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A temporary directory removed with everything in it when this goes away.
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return Unexpected(Errorf("create temporary directory: {}", ec.message()));
    std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the X's in place, so templ must be writable and holds the real path only
    // afterwards.
    if (::mkdtemp(templ.data()) == nullptr) {
      return Unexpected(Errorf("create temporary directory: {}", std::strerror(errno)));
    }
    return TempDir(fs::path(templ));
  }
  // Without the clear, the temporary that Create moves into its Result could delete the directory
  // when destroyed.
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

}  // namespace

Error RunSelfTest() {
  auto dir = TempDir::Create("mossharbor-ravenwire-self-test-");
  if (!dir) return dir.error();
  // One limit shared by all the steps, not 30 seconds for each.
  Ctx ctx = Ctx::Background().WithTimeout(30s);

  auto storage = AuthStorage::Open(ctx, (dir->path() / "whatsapp-ravenwire.db").string());
  if (!storage) return storage.error();
  if (auto device = (*storage)->DeviceForBot(ctx, 1); !device) {
    (void)(*storage)->Close();
    return device.error();
  }
  std::string snapshot = (dir->path() / "snapshot.db").string();
  if (Error err = (*storage)->Snapshot(ctx, snapshot)) {
    (void)(*storage)->Close();
    return err;
  }
  // Here a failed close is the result; the earlier paths drop it to keep the error that came
  // first.
  if (Error err = (*storage)->Close()) return err;
  return ValidateAuthDatabase(ctx, snapshot);
}

}  // namespace rw::sidecar
