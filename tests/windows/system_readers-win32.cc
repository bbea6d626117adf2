/*
 * Reads what the tests check of an installed Windows program: system folders, registry values,
 * shortcuts, and the program file's own resources and headers. The functions share no state; each
 * opens what it needs, copies the result into standard types and closes its handles before
 * returning. Manifest and icon reads go through one resource loader, while the subsystem and the
 * import table are taken straight from the file's headers. Failure comes back as an empty result,
 * not an exception of the Windows calls. One function starts a program instead of reading it, and
 * gives back its exit code.
 */
#include "tests/windows/system_readers.h"

#include <fstream>
#include <iterator>

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <knownfolders.h>
// clang-format on

#include "mc-core/platform/text-win32.h"

namespace qm::test::win {
namespace {

using platform::to_utf16;
using platform::to_utf8;

// RT_MANIFEST and RT_GROUP_ICON, whose own macros are narrow without UNICODE.
const LPCWSTR kManifestType = MAKEINTRESOURCEW(24);
const LPCWSTR kIconGroupType = MAKEINTRESOURCEW(14);

// A module opened to read its resources alone: nothing of it runs.
struct ResourceFile {
  explicit ResourceFile(const std::filesystem::path& program)
      : module(::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~ResourceFile() {
    if (module) ::FreeLibrary(module);
  }
  // Takes the type before the name, the reverse of FindResourceW. The bytes are copied out by
  // their size, not up to a zero, because the loaded data belongs to the module and goes when the
  // destructor frees it. That copy lets callers use a temporary ResourceFile.
  std::optional<std::string> resource(LPCWSTR type, LPCWSTR name) const {
    if (!module) return std::nullopt;
    HRSRC found = ::FindResourceW(module, name, type);
    if (!found) return std::nullopt;
    HGLOBAL loaded = ::LoadResource(module, found);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    if (!data) return std::nullopt;
    return std::string(static_cast<const char*>(data), ::SizeofResource(module, found));
  }
  HMODULE module;
};

HKEY root_of(Hive hive) { return hive == Hive::user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// Splits the two packed halves of a version, highest part first: 0x00010002 and 0x00030004 give 1,
// 2, 3, 4.
std::array<uint16_t, 4> quad(DWORD ms, DWORD ls) { return {HIWORD(ms), LOWORD(ms), HIWORD(ls), LOWORD(ls)}; }

}  // namespace

std::filesystem::path known_folder(Folder folder) {
  const KNOWNFOLDERID* id = &FOLDERID_UserProgramFiles;
  if (folder == Folder::roaming_data) id = &FOLDERID_RoamingAppData;
  if (folder == Folder::start_menu) id = &FOLDERID_Programs;
  if (folder == Folder::machine_programs) id = &FOLDERID_ProgramFiles;
  PWSTR path = nullptr;
  std::filesystem::path out;
  // The shell allocates the string, so it is freed after the copy; CoTaskMemFree accepts the null
  // of a failed call.
  if (SUCCEEDED(::SHGetKnownFolderPath(*id, 0, nullptr, &path))) out = path;
  ::CoTaskMemFree(path);
  // Wine 8.0 knows no FOLDERID_UserProgramFiles; Windows defines it as %LOCALAPPDATA%\Programs.
  if (out.empty() && folder == Folder::user_programs) {
    // The pointer was freed just above; clearing it keeps the second free from getting the same
    // address.
    path = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)))
      out = path / std::filesystem::path(L"Programs");
    ::CoTaskMemFree(path);
  }
  return out;
}

// False means the key could not be opened for reading, which covers a refused access as well as a
// missing key.
bool registry_key_exists(Hive hive, const std::string& key) {
  HKEY opened;
  if (::RegOpenKeyExW(root_of(hive), to_utf16(key).c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  ::RegCloseKey(opened);
  return true;
}

std::optional<std::string> registry_string(Hive hive, const std::string& key, const std::string& name) {
  std::wstring k = to_utf16(key), n = to_utf16(name);
  DWORD bytes = 0;
  // The first call asks only for the size in bytes. RRF_RT_REG_SZ makes a value of another type
  // fail, so it reads as absent.
  if (::RegGetValueW(root_of(hive), k.c_str(), n.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  // The size counts the terminating zero, and one more character is spare. A reported 8 bytes for
  // "abc" gives 5 characters, which the resize below cuts back to 3.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (::RegGetValueW(root_of(hive), k.c_str(), n.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  value.resize(wcsnlen(value.c_str(), value.size()));
  return to_utf8(value);
}

std::optional<std::filesystem::path> shortcut_target(const std::filesystem::path& link) {
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::optional<std::filesystem::path> target;
  IShellLinkW* shell_link = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&shell_link)))) {
    IPersistFile* file = nullptr;
    // The link is one object with two interfaces: IPersistFile loads the .lnk file, then
    // IShellLinkW tells the path it holds. GetPath before Load would have nothing to report.
    if (SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      wchar_t path[MAX_PATH * 4] = {};
      if (SUCCEEDED(file->Load(link.c_str(), STGM_READ)) &&
          SUCCEEDED(shell_link->GetPath(path, static_cast<int>(std::size(path)), nullptr, SLGP_RAWPATH)))
        target = std::filesystem::path(path);
      file->Release();
    }
    shell_link->Release();
  }
  // Only a successful CoInitializeEx, S_FALSE included, may be balanced here. It fails when the
  // thread already has another threading model, and that earlier initialisation is not ours to
  // undo. Both interfaces are released before this point.
  if (SUCCEEDED(com)) ::CoUninitialize();
  return target;
}

std::optional<VersionInfo> version_info(const std::filesystem::path& program) {
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(program.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::string block(size, '\0');
  if (!::GetFileVersionInfoW(program.c_str(), 0, size, block.data())) return std::nullopt;
  VersionInfo info;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The pointers VerQueryValueW hands out lie inside block, so they are valid only while it lives
  // and are never freed.
  if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed) return std::nullopt;
  info.file_version = quad(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  info.product_version = quad(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  struct Translation {
    WORD language, code_page;
  }* translation = nullptr;
  // Without a translation there is no string table to look up: the result still carries the two
  // fixed versions, with an empty map.
  if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof(Translation))
    return info;
  wchar_t prefix[64];
  // Language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\, to which each string's
  // name is appended.
  swprintf(prefix, std::size(prefix), L"\\StringFileInfo\\%04x%04x\\", translation->language, translation->code_page);
  for (const char* name : {"CompanyName", "FileDescription", "Comments", "FileVersion", "InternalName",
                           "OriginalFilename", "ProductName", "ProductVersion", "LegalCopyright"}) {
    wchar_t* value = nullptr;
    std::wstring query = prefix + to_utf16(name);
    // A name the resource lacks gets no entry in the map. For strings length counts characters,
    // and wcsnlen drops the terminating zero.
    if (::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) && value)
      info.strings[name] = to_utf8(std::wstring_view(value, wcsnlen(value, length)));
  }
  return info;
}

std::optional<std::string> embedded_manifest(const std::filesystem::path& program) {
  return ResourceFile(program).resource(kManifestType, MAKEINTRESOURCEW(1));
}

std::vector<int> icon_sizes(const std::filesystem::path& program) {
  // A group icon: a 6-byte header (reserved, type, count) and 14 bytes per image, whose first
  // byte is its width (0 for 256).
  std::optional<std::string> group = ResourceFile(program).resource(kIconGroupType, MAKEINTRESOURCEW(1));
  std::vector<int> sizes;
  if (!group || group->size() < 6) return sizes;
  size_t count = static_cast<uint8_t>((*group)[4]) | static_cast<uint8_t>((*group)[5]) << 8;
  // The size check stops at the last whole entry, whatever count claims: with 34 bytes and a count
  // of 3, the entries ending at 20 and 34 are read and the third, ending at 48, is not.
  for (size_t i = 0; i < count && 6 + 14 * (i + 1) <= group->size(); ++i) {
    int width = static_cast<uint8_t>((*group)[6 + 14 * i]);
    sizes.push_back(width == 0 ? 256 : width);
  }
  return sizes;
}

std::optional<int> subsystem(const std::filesystem::path& program) {
  std::ifstream in(program, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.size() < 0x40) return std::nullopt;
  // Little-endian, byte by byte. The uint8_t casts keep bytes from 0x80 up from being
  // sign-extended into the upper bits.
  auto word_at = [&](size_t at) { return static_cast<uint8_t>(head[at]) | static_cast<uint8_t>(head[at + 1]) << 8; };
  size_t pe = word_at(0x3c) | static_cast<size_t>(word_at(0x3e)) << 16;
  // "PE\0\0", the 20-byte file header, then the optional header with its subsystem at 68.
  if (pe + 24 + 70 > head.size() || head.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return std::nullopt;
  return word_at(pe + 24 + 68);
}

std::optional<std::vector<std::string>> imported_libraries(const std::filesystem::path& program) {
  // Mapped as an image (its sections where they run, nothing loaded for it): an RVA is an offset.
  HMODULE image = ::LoadLibraryExW(program.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (image == nullptr) return std::nullopt;
  const auto* base = reinterpret_cast<const unsigned char*>(image);
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<std::string> names;
  // A program without an import table gives an empty list, unlike the nothing of a failed load.
  // The table ends at an entry whose Name is 0, and the names are copied before the image is
  // unmapped.
  if (imports.VirtualAddress != 0) {
    for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry)
      names.emplace_back(reinterpret_cast<const char*>(base + entry->Name));
  }
  ::FreeLibrary(image);
  return names;
}

std::optional<int> run_with_error_to(const std::filesystem::path& program, const std::filesystem::path& error_file,
                                     std::chrono::milliseconds limit) {
  // Makes both handles inheritable; with the TRUE given to CreateProcessW this is what lets the
  // child use them.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
  // CREATE_ALWAYS empties a file left from an earlier run, and FILE_SHARE_READ lets it be read
  // while the program writes.
  HANDLE err = ::CreateFileW(error_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  std::optional<int> code;
  if (null != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = null;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into its command line, hence a mutable string; the quotes keep a
    // path with spaces as one argument.
    std::wstring command = L"\"" + program.wstring() + L"\"";
    if (::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                         &process)) {
      DWORD exit_code = 0;
      // A time-out or a failed wait ends the program and leaves code empty. Exit codes above
      // 0x7fffffff come out negative: 0xC0000005 is -1073741819.
      if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0 &&
          ::GetExitCodeProcess(process.hProcess, &exit_code))
        code = static_cast<int>(exit_code);
      else
        ::TerminateProcess(process.hProcess, 1);
      ::CloseHandle(process.hThread);
      ::CloseHandle(process.hProcess);
    }
  }
  if (null != INVALID_HANDLE_VALUE) ::CloseHandle(null);
  if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
  return code;
}

unsigned active_code_page() { return ::GetACP(); }

}  // namespace qm::test::win
