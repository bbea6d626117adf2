#include "mc-core/platform/lockfile.h"

#include "mc-core/platform/error.h"
#include "mc-core/platform/owner_only-win32.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <memory>

namespace qm::platform {
namespace {

// The lock is taken on one byte far beyond anything the file holds: Windows locks keep other
// processes from reading the bytes they cover, and the contents must stay readable.
constexpr DWORD kLockOffsetHigh = 0x40000000;

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Error last_error(const char* what) {
  DWORD code = ::GetLastError();
  return Error{std::string(what) + " 失败（错误码 " + std::to_string(code) + "）"};
}

std::wstring wide_path(const std::filesystem::path& path) { return path.wstring(); }

}  // namespace

HeldLock::~HeldLock() {
  if (handle_ != kNoHandle) ::CloseHandle(as_handle(handle_));
}

Status HeldLock::replace_contents(std::string_view data) {
  HANDLE h = as_handle(handle_);
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(h))
    return last_error("emptying the lock file");
  DWORD written = 0;
  if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) || written != data.size())
    return last_error("writing the lock file");
  return ok_status();
}

Result<std::optional<HeldLock>> try_lock_file(const std::filesystem::path& path) {
  // Owner-only, as it holds the secret.
  OwnerOnly owner_only;
  if (!owner_only.build()) return last_error("reading the current user's account");
  // Readers may open it while it is held; the handle is not inherited (bInheritHandle FALSE).
  HANDLE h = ::CreateFileW(wide_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, owner_only.attributes(), OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error("opening the lock file");
  HeldLock lock(reinterpret_cast<std::intptr_t>(h));
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (::GetLastError() == ERROR_LOCK_VIOLATION || ::GetLastError() == ERROR_IO_PENDING)
      return std::optional<HeldLock>();
    return last_error("locking the lock file");
  }
  return std::optional<HeldLock>(std::move(lock));
}

Result<std::string> read_lock_file(const std::filesystem::path& path, uint64_t max_bytes) {
  // The holder has the file open for writing: the reader must share writing to open it.
  HANDLE h =
      ::CreateFileW(wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error("opening the lock file");
  std::unique_ptr<void, decltype(&::CloseHandle)> owned(h, &::CloseHandle);
  std::string out;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) return last_error("reading the lock file");
    if (n == 0) break;
    out.append(buffer, n);
    if (out.size() > max_bytes) return Error{"锁文件超过 " + std::to_string(max_bytes) + " 字节"};
  }
  return out;
}

}  // namespace qm::platform
