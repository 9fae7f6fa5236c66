/*
 * Chains the process user's SID into a one-entry ACL, that ACL into a descriptor and the
 * descriptor into the attributes, by pointers within one heap object, so its buffers must not be
 * resized once linked.
 */
#include "owner_only.h"

#include "error_text.h"
#include "fs_handle.h"

namespace ht::platform {
namespace {

// The process token's TOKEN_USER, or the failure's code.
DWORD readTokenUser(std::vector<BYTE>& user) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
  DWORD size = 0;
  DWORD err = 0;
  // The call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and set the size
  // needed; another code is a real failure.
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    err = GetLastError();
  } else {
    user.resize(size);
    if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) err = GetLastError();
  }
  // Closed on both paths, after err is saved, since CloseHandle may change the last error.
  CloseHandle(token);
  return err;
}

}  // namespace

Result<std::unique_ptr<OwnerOnlySecurity>> ownerOnlySecurity(const std::string& path) {
  auto security = std::make_unique<OwnerOnlySecurity>();
  if (const DWORD err = readTokenUser(security->user); err != 0) return winPathError("open", path, err);
  PSID sid = reinterpret_cast<TOKEN_USER*>(security->user.data())->User.Sid;
  // ACCESS_ALLOWED_ACE already counts the SID's first DWORD, hence the subtraction: a 28-byte SID
  // gives 8 + 12 - 4 + 28 = 44.
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  security->acl.resize(aclSize);
  auto* acl = reinterpret_cast<ACL*>(security->acl.data());
  SECURITY_DESCRIPTOR* descriptor = &security->descriptor;
  // Protected: the folder's inheritable entries (Users, Administrators, ...) are not added.
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return winPathError("open", path, GetLastError());
  }
  security->attributes = noInherit();
  security->attributes.lpSecurityDescriptor = descriptor;
  return security;
}

}  // namespace ht::platform
