// Reading back who a file's DACL lets in, for the Windows tests of owner-only files.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

inline std::vector<unsigned char> current_user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  auto* bytes = static_cast<unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

inline std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::wstring wide(text);
  LocalFree(text);
  return std::string(wide.begin(), wide.end());  // a SID is ASCII
}

// The accounts that a file's DACL lets in, as SID texts.
inline std::vector<std::string> allowed_accounts(const std::filesystem::path& path, bool* protected_dacl) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return {"unreadable"};
  std::vector<std::string> accounts;
  if (dacl == nullptr) accounts.push_back("everybody: no DACL");
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(dacl, i, &ace);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) accounts.push_back(sid_text(&allowed->SidStart));
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  *protected_dacl = control & SE_DACL_PROTECTED;
  LocalFree(descriptor);
  return accounts;
}

// The SYSTEM account, which wine 8.0 lets into every file it describes from the mode bits.
inline const char* kSystemAccount = "S-1-5-18";

}  // namespace qm::test
