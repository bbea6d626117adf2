// Test-only stand-in for Windows' bcryptprimitives.dll, which wine 8.0 lacks: Go's runtime
// (and so frpc.exe) takes its random numbers from ProcessPrng and stops at once without it.
// Built by scripts/setup-windows.sh into the tests' wine prefix; never shipped.
#include <windows.h>
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG piece = size > 0x40000000 ? 0x40000000 : (ULONG)size;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
    data += piece;
    size -= piece;
  }
  return TRUE;  // like Windows' own, which never fails
}
