/*
 * Stores a device for tests that skip pairing: the container makes it, the id and an identity of
 * filler bytes are set, and PutDevice saves it before it is returned.
 */
#include "testing/harness/paired_device.h"

#include "client/types/jid.h"

namespace rw::testing {

Result<std::shared_ptr<client::store::Device>> SavePairedDevice(client::store::sqlstore::Container& container,
                                                                std::string_view jid) {
  auto id = client::ParseJID(jid);
  // A jid that does not parse returns here, before the container is touched.
  if (!id) return Unexpected(id.error());
  std::shared_ptr<client::store::Device> device = container.NewDevice();
  device->id = *id;
  device->account = client::store::SignedDeviceIdentity{
      .details = Bytes{1, 2, 3},
      .account_signature_key = Bytes(32, 0x0a),
      .account_signature = Bytes(64, 0x0b),
      .device_signature = Bytes(64, 0x0c),
  };
  device->platform = "test";
  if (Error err = container.PutDevice(Ctx::Background(), *device)) return Unexpected(err);
  return device;
}

}  // namespace rw::testing
