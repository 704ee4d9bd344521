// Data streams on files, obtained by class id: the functions here create an object of
// CLSID_FileStream and open or create the file through it. The project's POSIX class for
// that id is not registered by the library; RegisterFileStreamClass registers it where a
// program needs files (tools, tests). It hands the path to open(2) unchanged.
#pragma once

#include <cstdint>

#include "serialization/DataStream.h"

namespace Orvane::Tessary {

class IFileStream : public IDataStream {
public:
    // Creates (or truncates) the file; mode: access flags, 3 for reading and writing.
    virtual HRESULT Create1(const char* fileName, int32_t mode) = 0;
    // Opens an existing file; mode: access flags, 0x11 for reading only.
    virtual HRESULT Open1(const char* fileName, int32_t mode) = 0;
};
TESSARY_INTERFACE_ID(IFileStream, "11B7C88A-BBB0-481F-9107-0487A1A74F6A");

inline constexpr GUID CLSID_FileStream = MakeGuid("56437A0A-5E22-4FDF-8C5A-262759C29CCE");

// Open modes.
inline constexpr int32_t FileStreamMode_ReadWrite = DataStreamAccess_Read | DataStreamAccess_Write;
inline constexpr int32_t FileStreamMode_ReadOnly = DataStreamAccess_Read | DataStreamAccess_ReadOnlyView;

// A file stream on an existing file / on a new file, with one reference for the caller.
HRESULT OpenFileStream(IFileStream** ppv, const char* fileName, int32_t mode);
HRESULT CreateFileStream(IFileStream** ppv, const char* fileName, int32_t mode);

// Registers the POSIX file-stream class under CLSID_FileStream; later calls do nothing.
void RegisterFileStreamClass();

}  // namespace Orvane::Tessary
