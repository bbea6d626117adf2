#include "mc-core/platform/process.h"

#include <windows.h>

#include <memory>

#include "mc-core/platform/env.h"
#include "mc-core/platform/error.h"
#include "mc-core/platform/text-win32.h"
#include "mc-core/platform/command_line.h"

namespace qm::platform {
namespace {

HANDLE raw(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

Error last_error() { return os_error(static_cast<int>(GetLastError())); }

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset() {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }
};

// The null device, inheritable, for a child's standard streams.
HANDLE open_null(bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     OPEN_EXISTING, 0, nullptr);
}

// An inheritable copy of one of our own standard handles, or the null device when we have none
// (a windowed program has no console).
HANDLE inheritable_copy(DWORD which, bool for_writing) {
  HANDLE ours = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (ours != nullptr && ours != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return copy;
  return open_null(for_writing);
}

struct Started {
  HANDLE process = nullptr;
  DWORD id = 0;
};

// The job of the children that end with the program: it ends every process in it once its last
// handle is closed, which the system does when the program ends, however it ends. Made at the
// first such start and never closed; not inherited by any child.
Result<HANDLE> program_job() {
  static HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) return made;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(made);
      return HANDLE(nullptr);
    }
    return made;
  }();
  if (job == nullptr) return last_error();
  return job;
}

// Starts a child with exactly the three given handles as its standard streams and no other
// handle of ours. Every child gets CREATE_NO_WINDOW: a console program started by a windowed
// one otherwise gets a console window of its own, which for frpc would stay open, empty, and
// end the tunnel when closed. Given a job, the child is put in it before it runs a single
// instruction (it starts suspended); without one it is in none of ours: the tunnel outlives the
// program.
Result<Started> create_process(const wchar_t* application, std::wstring command_line, const wchar_t* directory,
                               HANDLE in, HANDLE out, HANDLE err, DWORD flags = 0, HANDLE job = nullptr) {
  if (job != nullptr) flags |= CREATE_SUSPENDED;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<unsigned char[]> storage(new unsigned char[size]);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_error();
  HANDLE inherited[3] = {in, out, err};
  size_t count = 3;
  if (err == out) count = 2;  // a handle may be listed once only
  bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                          count * sizeof(HANDLE), nullptr, nullptr);
  if (!listed) {
    Error e = last_error();
    DeleteProcThreadAttributeList(attributes);
    return e;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  BOOL ok = FALSE;
  Error failure;
  // ERROR_INTERNAL_ERROR: the new process ended before its start was complete, before the
  // program's own code ran (wine does this, rarely, under load). One more try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ok = CreateProcessW(application, command_line.data(), nullptr, nullptr, TRUE,
                        flags | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        directory, &startup.StartupInfo, &info);
    failure = ok ? Error{} : last_error();
    if (ok || failure.code.value() != ERROR_INTERNAL_ERROR) break;
  }
  DeleteProcThreadAttributeList(attributes);
  if (!ok) return failure;
  if (job != nullptr && (!AssignProcessToJobObject(job, info.hProcess) || ResumeThread(info.hThread) == DWORD(-1))) {
    Error e = last_error();
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return e;
  }
  CloseHandle(info.hThread);  // the process handle is all we keep
  return Started{info.hProcess, info.dwProcessId};
}

// The exit code of a process that has ended. The system would tell an adopted process's code
// too; it stays unknown as on POSIX, so that no caller relies on what one system alone gives.
Result<int> code_of_ended(HANDLE process, bool adopted) {
  if (adopted) return ChildProcess::kExitCodeUnknown;
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return last_error();
  return static_cast<int>(code);
}

std::wstring command_line_of(const std::string& program, const std::vector<std::string>& args) {
  return to_utf16(windows_command_line(program, args));
}

// A session of its own: a process group of its own, so that no Ctrl+C or Ctrl+Break meant for
// ours reaches it; and out of any job our process sits in (a launcher's or a terminal's job may
// end every process in it when it closes), where the job lets it go. A job that forbids that
// refuses the flag, and the child is started inside it.
template <class Start>
Result<Started> start_outliving(const Start& start) {
  BOOL in_job = FALSE;
  const bool leave_job = IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) && in_job;
  Result<Started> started = start(CREATE_NEW_PROCESS_GROUP | (leave_job ? CREATE_BREAKAWAY_FROM_JOB : 0), nullptr);
  if (!started && leave_job && started.error().code.value() == ERROR_ACCESS_DENIED)
    started = start(CREATE_NEW_PROCESS_GROUP, nullptr);
  return started;
}

// In the program's own job, and in its process group: it ends with the program.
template <class Start>
Result<Started> start_in_program_job(const Start& start) {
  Result<HANDLE> job = program_job();
  if (!job) return job.error();
  return start(0, *job);
}

}  // namespace

void ChildProcess::release() {
  if (handle_ != kNoHandle) CloseHandle(raw(handle_));  // the process runs on
  handle_ = kNoHandle;
  pid_ = -1;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_code_) return std::optional<int>(*exit_code_);
  if (handle_ == kNoHandle) return os_error(ERROR_INVALID_HANDLE);
  DWORD rc = WaitForSingleObject(raw(handle_), 0);
  if (rc == WAIT_TIMEOUT) return std::optional<int>();
  if (rc != WAIT_OBJECT_0) return last_error();
  Result<int> code = code_of_ended(raw(handle_), adopted_);
  if (!code) return code.error();
  exit_code_ = *code;
  return std::optional<int>(*exit_code_);
}

Result<ProcessWatch> ChildProcess::watch() const {
  if (handle_ == kNoHandle) return os_error(ERROR_INVALID_HANDLE);
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), raw(handle_), GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0))
    return last_error();
  return ProcessWatch(reinterpret_cast<NativeHandle>(copy));
}

ProcessWatch::~ProcessWatch() {
  if (handle_ != kNoHandle) CloseHandle(raw(handle_));
}

void ProcessWatch::wait_for_end() { (void)WaitForSingleObject(raw(handle_), INFINITE); }

Status ChildProcess::terminate() {
  if (exit_code_ || handle_ == kNoHandle) return os_error(ERROR_INVALID_HANDLE);
  // The handle keeps the process object alive, so its id cannot have been reused meanwhile.
  if (!TerminateProcess(raw(handle_), 1)) return last_error();
  return ok_status();
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (handle_ == kNoHandle) return os_error(ERROR_INVALID_HANDLE);
  if (WaitForSingleObject(raw(handle_), INFINITE) != WAIT_OBJECT_0) return last_error();
  Result<int> code = code_of_ended(raw(handle_), adopted_);
  if (!code) return code.error();
  exit_code_ = *code;
  return *exit_code_;
}

bool working_folder_fits(const std::filesystem::path& folder) {
  std::wstring text = folder.native();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  return text.size() <= kLongestWorkingFolder;
}

Result<ChildProcess> start_process(const StartOptions& options) {
  // Checked before the start: a longer one is refused by Windows and crashes the caller under wine.
  if (options.working_dir && !working_folder_fits(*options.working_dir))
    return Error{
        "工作文件夹超过 " + std::to_string(kLongestWorkingFolder) + " 个字符：" + path_to_utf8(*options.working_dir),
        std::make_error_code(std::errc::filename_too_long)};
  OwnedHandle in(open_null(false));
  OwnedHandle out(options.output_to_null ? open_null(true) : inheritable_copy(STD_OUTPUT_HANDLE, true));
  OwnedHandle err(options.output_to_null ? open_null(true) : inheritable_copy(STD_ERROR_HANDLE, true));
  if (!in.h || !out.h || !err.h) return last_error();
  std::wstring program = options.program.native();
  std::wstring directory = options.working_dir ? options.working_dir->native() : std::wstring();
  auto start = [&](DWORD flags, HANDLE job = nullptr) {
    return create_process(program.c_str(), command_line_of(path_to_utf8(options.program), options.args),
                          options.working_dir ? directory.c_str() : nullptr, in.h, out.h, err.h, flags, job);
  };
  Result<Started> started =
      options.lifetime == ChildLifetime::ends_with_program ? start_in_program_job(start) : start_outliving(start);
  // The system looks at the working folder first; a program that is not there is the news, as on POSIX.
  if (!started && started.error().code.value() == ERROR_DIRECTORY &&
      GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES)
    return last_error();
  if (!started) return started.error();
  ChildProcess child;
  child.pid_ = static_cast<int>(started->id);
  child.handle_ = reinterpret_cast<NativeHandle>(started->process);
  return child;
}

Result<ChildProcess> adopt_process(uint32_t process_id) {
  if (process_id == 0) return os_error(ERROR_INVALID_PARAMETER);  // the idle process
  // Enough to watch it, end it and name its program; the handle keeps its id from being reused.
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (h == nullptr) return last_error();
  // A process that has ended stays open to whoever still holds a handle to it; it is no longer
  // there to take over (wine keeps ended processes open a while longer as well).
  if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
    CloseHandle(h);
    return os_error(ERROR_INVALID_PARAMETER);  // what the system says of an id that names nobody
  }
  ChildProcess process;
  process.pid_ = static_cast<int>(process_id);
  process.handle_ = reinterpret_cast<NativeHandle>(h);
  process.adopted_ = true;
  return process;
}

std::optional<std::string> run_and_capture(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
  OwnedHandle reader(read_end), writer(write_end);
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);  // only the writing end goes to the child
  OwnedHandle in(open_null(false)), err(open_null(true));
  if (!in.h || !err.h) return std::nullopt;
  // No application name: the system finds the program by name (and adds ".exe").
  Result<Started> started = create_process(nullptr, command_line_of(program, args), nullptr, in.h, writer.h, err.h);
  writer.reset();  // the child holds the only writing end now: its exit ends our reads
  if (!started) return std::nullopt;
  OwnedHandle process(started->process);
  std::string captured;
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(reader.h, buffer, sizeof buffer, &n, nullptr) && n > 0) captured.append(buffer, n);
  WaitForSingleObject(process.h, INFINITE);
  return captured;
}

}  // namespace qm::platform
