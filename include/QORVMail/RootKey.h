/// @file
/// QORV::RootKey, the product's registry key.
#ifndef QORVMAIL_ROOTKEY_H_
#define QORVMAIL_ROOTKEY_H_

#include "QORVMail/Export.h"
#include "ZKUtil/Registry.h"

namespace QORV {

/// QORV::RootKey names the product's own registry key: "QORV2" under the
/// maker's root key in HKEY_LOCAL_MACHINE. Everything it does beyond naming
/// (open, close, query, delete) it inherits from Registry::Subkey unchanged;
/// it holds nothing but that base. The library itself never makes one.
///
/// Thread safety: as Registry::Subkey.
struct QORVMAIL_API RootKey : public Registry::Subkey {
  /// The key "QORV2" under ZKReg::LocalMachineRoot(); on no parent (a key
  /// that exists nowhere) when that gives null.
  RootKey();
  /// Names the same key as `other`; as every Subkey copy, it starts closed.
  RootKey(const RootKey& other);
  RootKey& operator=(const RootKey& other) = delete;
  ~RootKey() override;
};

}  // namespace QORV

#endif  // QORVMAIL_ROOTKEY_H_
