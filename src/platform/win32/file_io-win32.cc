// Positioned reads and private files on Windows.

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/win32/win32_util.h"

#include <winternl.h>

// The system's own positioned read, which <winternl.h> does not declare.
extern "C" NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                                     PIO_STATUS_BLOCK io, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
                                     PULONG key);

namespace pvx {
namespace {

using win32::Handle;

constexpr NTSTATUS kEndOfFile = static_cast<NTSTATUS>(0xC0000011L);  // STATUS_END_OF_FILE

// Writes all of data at the file position.
Status writeAll(HANDLE h, const void* data, size_t size) {
  const auto* in = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD put = 0;
    if (!WriteFile(h, in, chunk, &put, nullptr)) return fail(win32::win32Error(GetLastError()));
    in += put;
    size -= put;
  }
  return ok();
}

class Win32PositionedFile : public PositionedFile {
 public:
  Win32PositionedFile(HANDLE h, uint64_t size) : h_(h), size_(size) {}
  uint64_t size() const override { return size_; }
  Status readAt(uint64_t offset, void* data, size_t size) const override {
    auto* out = static_cast<char*>(data);
    while (size > 0) {
      // A read at an offset on a synchronous handle, without an event or a
      // completion to signal: ReadFile with an OVERLAPPED would ask Wine's
      // server for one or the other on every read.
      LARGE_INTEGER at;
      at.QuadPart = static_cast<LONGLONG>(offset);
      IO_STATUS_BLOCK io{};
      ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
      const NTSTATUS status = NtReadFile(h_.get(), nullptr, nullptr, nullptr, &io, out, chunk, &at, nullptr);
      if (status == kEndOfFile) return fail("read: unexpected end of file");
      if (status < 0) return fail(win32::win32Error(RtlNtStatusToDosError(status)));
      const size_t got = io.Information;
      if (got == 0) return fail("read: unexpected end of file");
      out += got;
      size -= got;
      offset += got;
    }
    return ok();
  }

 private:
  Handle h_;
  uint64_t size_;
};

class Win32PrivateFile : public PrivateFile {
 public:
  explicit Win32PrivateFile(HANDLE h) : h_(h) {}
  Status write(const void* data, size_t size) override { return writeAll(h_.get(), data, size); }
  Status reserve(uint64_t size) override {
    // The end of the file moves out and back: the file position stays at the
    // start, and the system has the whole extent to place.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(h_.get(), FileEndOfFileInfo, &end, sizeof end))
      return fail(win32::win32Error(GetLastError()));
    return ok();
  }
  Status setTimes(int64_t unixSeconds) override {
    const FILETIME ft = win32::fileTimeOf(unixSeconds);
    if (!SetFileTime(h_.get(), nullptr, &ft, &ft)) return fail(win32::win32Error(GetLastError()));
    return ok();
  }
  Status close() override {
    if (h_ && !CloseHandle(h_.release())) return fail(win32::win32Error(GetLastError()));
    return ok();
  }
  Status closeInPlaceOf(const std::filesystem::path& to) override {
    auto target = win32::systemPath(to);
    if (!target) {
      (void)close();
      return fail(target.error());
    }
    // Renamed through the handle (which was opened with DELETE access for
    // this): one call instead of opening the file again by name. Within one
    // volume a rename is one step; the name is taken with its terminating zero.
    const size_t nameBytes = target->size() * sizeof(wchar_t);
    std::vector<char> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(rename->FileName, target->c_str(), nameBytes + sizeof(wchar_t));
    if (!SetFileInformationByHandle(h_.get(), FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) {
      const DWORD code = GetLastError();
      (void)close();
      return fail(win32::win32Error(code));
    }
    // The file is in place: its data reached the system with each write, and
    // closing a valid handle does not fail.
    (void)close();
    return ok();
  }

 private:
  Handle h_;
};

class Win32ScratchFile : public ScratchFile {
 public:
  explicit Win32ScratchFile(HANDLE h) : h_(h) {}
  Status write(const void* data, size_t size) override {
    auto s = writeAll(h_.get(), data, size);
    if (s) written_ += size;
    return s;
  }
  std::unique_ptr<PositionedFile> finishWriting() override {
    return std::make_unique<Win32PositionedFile>(h_.release(), written_);
  }

 private:
  Handle h_;
  uint64_t written_ = 0;
};

}  // namespace

Result<std::unique_ptr<PositionedFile>> openPositionedFile(const std::filesystem::path& path) {
  auto name = win32::systemPath(path);
  if (!name) return fail(name.error());
  Handle h(CreateFileW(name->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win32::win32Error(GetLastError()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return fail(win32::win32Error(GetLastError()));
  return std::make_unique<Win32PositionedFile>(h.release(), static_cast<uint64_t>(size.QuadPart));
}

Result<std::unique_ptr<PrivateFile>> createPrivateFile(const std::filesystem::path& path) {
  // CREATE_NEW never opens an existing file; no sharing while it is written.
  // The file inherits the folder's ACL: the user's temporary folder is the
  // user's own.
  auto name = win32::systemPath(path);
  if (!name) return fail(name.error());
  // DELETE lets closeInPlaceOf rename it through this handle.
  HANDLE h = CreateFileW(name->c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::win32Error(GetLastError()));
  return std::make_unique<Win32PrivateFile>(h);
}

Result<std::unique_ptr<PrivateFile>> createNewFile(const std::filesystem::path& path) {
  return createPrivateFile(path);
}

namespace {

class Win32DurableLog : public DurableLog {
 public:
  explicit Win32DurableLog(HANDLE h) : h_(h) {}
  Status append(std::string_view data) override {
    if (auto s = writeAll(h_.get(), data.data(), data.size()); !s) return s;
    if (!FlushFileBuffers(h_.get())) return fail(win32::win32Error(GetLastError()));
    return ok();
  }

 private:
  Handle h_;
};

}  // namespace

Result<std::unique_ptr<DurableLog>> openDurableLog(const std::filesystem::path& path) {
  auto name = win32::systemPath(path);
  if (!name) return fail(name.error());
  // Appends only; readers may look at it meanwhile. The file inherits the
  // folder's ACL.
  HANDLE h = CreateFileW(name->c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::win32Error(GetLastError()));
  return std::make_unique<Win32DurableLog>(h);
}

Result<std::unique_ptr<ScratchFile>> createScratchFile(const std::filesystem::path& path) {
  // Windows deletes the file when its last handle closes, also when the
  // process is killed; nobody else may open it meanwhile.
  auto name = win32::systemPath(path);
  if (!name) return fail(name.error());
  HANDLE h = CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::win32Error(GetLastError()));
  return std::make_unique<Win32ScratchFile>(h);
}

}  // namespace pvx
