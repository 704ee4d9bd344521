// FileStream: a data stream on one POSIX file descriptor (open, read, write, lseek). The
// path goes to open(2) as given; nothing in it is interpreted here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "runtime/Object.h"
#include "serialization/FileStream.h"

namespace Orvane::Tessary {

namespace {

// Turns the errno of a failed call into the HRESULT that the stream methods report. Several codes
// share one result: EACCES, EPERM and EROFS all give E_ACCESSDENIED, and a code not listed gives
// E_FAIL. Callers pass errno at once, before another library call can change it.
HRESULT StatusOfErrno(int error) {
    switch (error) {
        case ENOENT:
            return E_FILE_NOT_FOUND;
        case ENOTDIR:
            return E_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return E_ACCESSDENIED;
        case EEXIST:
            return E_FILE_EXISTS;
        case ENOMEM:
            return E_OUTOFMEMORY;
        case EINVAL:
        case EISDIR:
        case ENAMETOOLONG:
            return E_INVALIDARG;
        default:
            return E_FAIL;
    }
}

// One object serves one file: Create1 or Open1 sets fd_ and flags_ once, and Dispose ends its use
// for good. Public methods take mutex_, check the state and then work through the private helpers,
// whose failures leave as exceptions and become the returned HRESULT. Apart from OpenFile, which
// locks by itself, the helpers take no lock. Because std::mutex is not recursive, code that
// already holds it must call Size, Position or Seek, not GetSize, GetPosition or SetPosition.
class FileStream final
    : public TObject<IFileStream, IDisposable, CObjectNameImpl, TClassInfoImpl<FileStream>> {
public:
    static constexpr GUID kClassId = CLSID_FileStream;
    static constexpr const char* kClassName = "FileStream";

    ~FileStream() override { Close(); }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IFileStream), TESSARY_QI_ENTRY(IDataStream),
                                    TESSARY_QI_ENTRY(ISequentialDataStream), TESSARY_QI_ENTRY(IDisposable),
                                    TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IClassInfo)});
    }

    // IFileStream ----------------------------------------------------------------------

    HRESULT Create1(const char* fileName, int32_t mode) override {
        try {
            TESSARY_CHECK(fileName != nullptr, E_POINTER, "fileName");
            // Creation requires the write flag, because O_TRUNC below empties a file that already
            // exists. Adding the read flag selects O_RDWR, so the same stream can read back what
            // it wrote.
            TESSARY_CHECK(mode & DataStreamAccess_Write, E_INVALIDARG, "mode");
            const int access = (mode & DataStreamAccess_Read) ? O_RDWR : O_WRONLY;
            OpenFile(fileName, access | O_CREAT | O_TRUNC, mode, "Create1");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT Open1(const char* fileName, int32_t mode) override {
        try {
            TESSARY_CHECK(fileName != nullptr, E_POINTER, "fileName");
            TESSARY_CHECK(mode & (DataStreamAccess_Read | DataStreamAccess_Write), E_INVALIDARG, "mode");
            // The read-only view flag wins over the write flag. Read, write and view together open
            // the file with O_RDONLY, and the write bit is removed from the stored mode so that
            // CheckWritable refuses later writes.
            const bool write = (mode & DataStreamAccess_Write) && !(mode & DataStreamAccess_ReadOnlyView);
            const int access = !write ? O_RDONLY : (mode & DataStreamAccess_Read) ? O_RDWR : O_WRONLY;
            OpenFile(fileName, access, write ? mode : (mode & ~DataStreamAccess_Write), "Open1");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // ISequentialDataStream ----------------------------------------------------------

    HRESULT Read(void* pBuf, uint32_t count, uint32_t* read) override {
        try {
            std::lock_guard<std::mutex> guard(mutex_);
            TESSARY_CHECK(pBuf != nullptr, E_POINTER, "pBuf");
            CheckOpen();
            TESSARY_CHECK(flags_ & DataStreamAccess_Read, E_ACCESSDENIED, "Read not allowed");
            uint32_t done = 0;
            // read(2) may deliver fewer bytes than asked for without being at the end, so the loop
            // goes on until count is reached or a call returns 0.
            while (done < count) {
                const ssize_t n = ::read(fd_, static_cast<uint8_t*>(pBuf) + done, count - done);
                // EINTR means that a signal came before any byte was transferred, so the same
                // request is simply repeated.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) TESSARY_THROW(StatusOfErrno(errno), "read");
                if (n == 0) break;
                done += static_cast<uint32_t>(n);
            }
            if (read) *read = done;
            // With 10 bytes left and count 16, a caller that passed read gets S_FALSE and 10.
            // Without read the short count could not be reported, so the call fails with E_FAIL.
            // Nothing left gives E_NO_MORE_ITEMS, while a count of 0 gives S_OK.
            if (done == 0 && count > 0) return E_NO_MORE_ITEMS;
            if (done < count && !read) TESSARY_THROW(E_FAIL, "Wrong size");
            return done == count ? S_OK : S_FALSE;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT Write(const void* pBuf, uint32_t count, uint32_t* written) override {
        try {
            if (written) *written = 0;
            std::lock_guard<std::mutex> guard(mutex_);
            TESSARY_CHECK(pBuf != nullptr, E_POINTER, "pBuf");
            CheckOpen();
            CheckWritable();
            const uint32_t done = WriteAll(pBuf, count);
            if (written) *written = done;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IDataStream ----------------------------------------------------------------------

    HRESULT SetSize(int64_t size) override {
        try {
            std::lock_guard<std::mutex> guard(mutex_);
            CheckOpen();
            CheckWritable();
            TESSARY_CHECK(size >= 0, E_INVALIDARG, "size");
            if (::ftruncate(fd_, size) != 0) TESSARY_THROW(StatusOfErrno(errno), "SetSize");
            // ftruncate does not move the file offset. Pulling it back keeps the position within
            // the file after a shrink, the same rule that SetPosition enforces.
            if (Position() > size) Seek(size);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetSize(int64_t* pSize) override {
        try {
            std::lock_guard<std::mutex> guard(mutex_);
            TESSARY_CHECK(pSize != nullptr, E_POINTER, "pSize");
            CheckOpen();
            *pSize = Size();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT SetPosition(int64_t position) override {
        try {
            std::lock_guard<std::mutex> guard(mutex_);
            CheckOpen();
            // A position equal to the size is allowed: it is where appending starts.
            if (position < 0 || position > Size()) TESSARY_THROW(E_INVALIDARG, "");
            Seek(position);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetPosition(int64_t* pPos) override {
        try {
            std::lock_guard<std::mutex> guard(mutex_);
            TESSARY_CHECK(pPos != nullptr, E_POINTER, "pPos");
            CheckOpen();
            *pPos = Position();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Needs no open file: the result is 0 before the first successful open, and Dispose leaves the
    // last flags in place.
    HRESULT GetAccessFlags(int32_t* pFlags) override {
        try {
            std::lock_guard<std::mutex> guard(mutex_);
            TESSARY_CHECK(pFlags != nullptr, E_POINTER, "pFlags");
            *pFlags = flags_;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT CopyTo(void* pData, int64_t startIndex, int64_t size) override {
        try {
            std::lock_guard<std::mutex> guard(mutex_);
            CheckOpen();
            TESSARY_CHECK(flags_ & DataStreamAccess_Read, E_ACCESSDENIED, "Read not allowed");
            const int64_t length = Size();
            // Comparing size with length - startIndex avoids the overflow that startIndex + size
            // could have. For length 100 and startIndex 90, a size of 20 exceeds the remaining 10
            // and is refused.
            if (startIndex < 0 || size < 0 || startIndex > length || size > length - startIndex)
                TESSARY_THROW(E_INVALIDARG, "startIndex or/and size");
            TESSARY_CHECK(size == 0 || pData != nullptr, E_POINTER, "pData");
            int64_t done = 0;
            while (done < size) {
                // pread takes its own offset and leaves the descriptor's alone, so a failed copy
                // does not move the stream position. Only the Seek after the loop does.
                const ssize_t n = ::pread(fd_, static_cast<uint8_t*>(pData) + done, static_cast<size_t>(size - done),
                                          startIndex + done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) TESSARY_THROW(StatusOfErrno(errno), "CopyTo");
                // The range was checked against the size above, so an end of file here means that
                // the file became shorter in the meantime.
                if (n == 0) TESSARY_THROW(E_FAIL, "CopyTo");
                done += n;
            }
            Seek(startIndex + size);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT CopyFrom(const void* pData, int64_t startIndex, int64_t size, bool truncate) override {
        try {
            std::lock_guard<std::mutex> guard(mutex_);
            TESSARY_CHECK(pData != nullptr, E_POINTER, "pData");
            CheckOpen();
            CheckWritable();
            // The file size is no limit here, since writing may extend the file; only the end of
            // the range must fit into int64_t. A start past the end leaves a gap that reads as
            // zeros.
            if (startIndex < 0 || size < 0 || size > INT64_MAX - startIndex)
                TESSARY_THROW(E_INVALIDARG, "startIndex or/and size");
            int64_t done = 0;
            while (done < size) {
                const ssize_t n = ::pwrite(fd_, static_cast<const uint8_t*>(pData) + done,
                                           static_cast<size_t>(size - done), startIndex + done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) TESSARY_THROW(n < 0 ? StatusOfErrno(errno) : E_FAIL, "CopyFrom");
                done += n;
            }
            // Writing 20 bytes at 10 into a file of 100 leaves 30 bytes with truncate and 100
            // without. The position is 30 in both cases.
            if (truncate && ::ftruncate(fd_, startIndex + size) != 0) TESSARY_THROW(StatusOfErrno(errno), "CopyFrom");
            Seek(startIndex + size);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IDisposable ----------------------------------------------------------------------

    HRESULT Dispose() override {
        std::lock_guard<std::mutex> guard(mutex_);
        Close();
        disposed_ = true;
        return S_OK;
    }

    HRESULT IsDisposed() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return disposed_ ? S_OK : S_FALSE;
    }

private:
    void OpenFile(const char* fileName, int flags, int32_t mode, const char* operation) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (disposed_) TESSARY_THROW(E_OBJECT_DISPOSED, operation);
        if (fd_ >= 0) TESSARY_THROW(E_ACCESSDENIED, "Already created");
        int fd;
        do {
            // O_CLOEXEC keeps the descriptor from leaking into programs started by exec. The 0666
            // matters only when the file is created, and the process umask reduces it.
            fd = ::open(fileName, flags | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) TESSARY_THROW(StatusOfErrno(errno), operation);
        // fd_ is set only after success, so a failed open leaves the object unopened and it can be
        // tried again.
        fd_ = fd;
        flags_ = mode & (DataStreamAccess_Read | DataStreamAccess_Write | DataStreamAccess_ReadOnlyView);
    }

    // Takes no lock: Dispose already holds it, and the destructor runs when no one else uses the
    // object. Resetting fd_ keeps the destructor from closing the number again after Dispose, when
    // it may belong to another file.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Disposal is tested first, because a disposed stream also has no descriptor and would
    // otherwise be reported as not created.
    void CheckOpen() const {
        if (disposed_) TESSARY_THROW(E_OBJECT_DISPOSED, "FileStream");
        TESSARY_CHECK(fd_ >= 0, E_ACCESSDENIED, "Stream is not created");
    }
    void CheckWritable() const { TESSARY_CHECK(flags_ & DataStreamAccess_Write, E_ACCESSDENIED, "Write not allowed"); }

    int64_t Size() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) TESSARY_THROW(StatusOfErrno(errno), "GetSize");
        return st.st_size;
    }
    int64_t Position() const {
        const off_t p = ::lseek(fd_, 0, SEEK_CUR);
        if (p < 0) TESSARY_THROW(StatusOfErrno(errno), "GetPosition");
        return p;
    }
    void Seek(int64_t position) {
        if (::lseek(fd_, position, SEEK_SET) < 0) TESSARY_THROW(StatusOfErrno(errno), "SetPosition");
    }
    // Repeats write(2) after partial writes, so a normal return means that all count bytes were
    // accepted. A result of 0 is treated as a failure, which keeps the loop from spinning without
    // progress.
    uint32_t WriteAll(const void* data, uint32_t count) {
        uint32_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(fd_, static_cast<const uint8_t*>(data) + done, count - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) TESSARY_THROW(n < 0 ? StatusOfErrno(errno) : E_FAIL, "Write");
            done += static_cast<uint32_t>(n);
        }
        return done;
    }

    std::mutex mutex_;
    int fd_ = -1;
    int32_t flags_ = 0;
    bool disposed_ = false;
};

ClassRegistrationNode gbFileStreamNode{CLSID_FileStream, nullptr, &CreateObjectInstance<FileStream>, "FileStream"};

}  // namespace

void RegisterFileStreamClass() {
    static std::once_flag once;
    // The node is a single static object, so call_once makes sure it is pushed once even if
    // several threads register at the same time.
    std::call_once(once, [] { PushClassRegistration(&gbFileStreamNode); });
}

}  // namespace Orvane::Tessary
