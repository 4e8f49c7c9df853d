// The auth storage of a build without the client store: it opens, closes and
// fails every other operation with kErrAuthStorageUnavailable, so that the
// process serves the methods that need no storage.
#include "sidecar/auth_storage.h"

namespace rw::sidecar {

Result<std::unique_ptr<AuthStorage>> AuthStorage::Open(Ctx, std::string) {
  return std::unique_ptr<AuthStorage>(new AuthStorage());
}

bool AuthStorage::Available() { return false; }

AuthStorage::~AuthStorage() = default;

Error AuthStorage::Close() {
  closed_ = true;
  return {};
}

Result<std::shared_ptr<client::store::Device>> AuthStorage::DeviceForBot(Ctx, std::int64_t) {
  return Unexpected(kErrAuthStorageUnavailable);
}

Error AuthStorage::BindBot(Ctx, std::int64_t, const client::store::Device&) {
  return kErrAuthStorageUnavailable;
}

Error AuthStorage::DeleteBot(Ctx, std::int64_t, std::shared_ptr<client::store::Device>) {
  return kErrAuthStorageUnavailable;
}

Error AuthStorage::Snapshot(Ctx, const std::string&) { return kErrAuthStorageUnavailable; }

Error ValidateAuthDatabase(Ctx, const std::string&) { return kErrAuthStorageUnavailable; }

}  // namespace rw::sidecar
