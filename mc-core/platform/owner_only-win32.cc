#include "mc-core/platform/owner_only-win32.h"

namespace qm::platform {

bool OwnerOnly::build(Inherit inherit) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user_.resize(size);
  bool ok = GetTokenInformation(token, TokenUser, user_.data(), size, &size);
  CloseHandle(token);
  if (!ok) return false;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
  DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  acl_.resize(acl_size);
  auto* acl = reinterpret_cast<ACL*>(acl_.data());
  return InitializeAcl(acl, acl_size, ACL_REVISION) &&
         AddAccessAllowedAceEx(acl, ACL_REVISION,
                               inherit == Inherit::by_contents ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0,
                               GENERIC_ALL, sid) &&
         InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
         SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

SECURITY_ATTRIBUTES* OwnerOnly::attributes() {
  attributes_ = {sizeof attributes_, &descriptor_, FALSE};
  return &attributes_;
}

}  // namespace qm::platform
