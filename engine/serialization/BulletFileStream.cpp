// Opening and creating file streams through the class registered under CLSID_FileStream.
#include "runtime/ComServer.h"
#include "runtime/Exception.h"
#include "serialization/FileStream.h"

namespace Orvane::Tessary {

namespace {

using OpenStep = HRESULT (IFileStream::*)(const char*, int32_t);

// Common part of opening and creating; the member pointer decides which of the two is called on
// the new stream object. It throws on failure, so both callers wrap it in a try block.
HRESULT OpenWith(IFileStream** ppv, const char* fileName, int32_t mode, OpenStep step, const char* stepName) {
    TESSARY_CHECK(fileName != nullptr, E_POINTER, "fileName");
    TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
    ComPtr<IFileStream> stream;
    TESSARY_CHECK_HR(CreateClassObject(CLSID_FileStream, IID_IFileStream, stream.PutVoid()), "CreateFileStream");
    // The stream is handed out only after this step succeeds. On failure the local pointer
    // releases it and *ppv is not written.
    TESSARY_CHECK_HR(((*stream.Get()).*step)(fileName, mode), stepName);
    *ppv = stream.Detach();
    return S_OK;
}

}  // namespace

HRESULT OpenFileStream(IFileStream** ppv, const char* fileName, int32_t mode) {
    try {
        return OpenWith(ppv, fileName, mode, &IFileStream::Open1, "Open1");
    }
    TESSARY_CATCH_RETURN
}

HRESULT CreateFileStream(IFileStream** ppv, const char* fileName, int32_t mode) {
    try {
        return OpenWith(ppv, fileName, mode, &IFileStream::Create1, "Create1");
    }
    TESSARY_CATCH_RETURN
}

}  // namespace Orvane::Tessary
