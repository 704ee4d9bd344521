/*
 * Maps a status code to a readable text by scanning a fixed table; a code without an entry is
 * formatted as hex instead. The caller gets a non-null pointer either way and must not free it.
 */
#include "runtime/Status.h"

#include <cstdio>

namespace Orvane::Tessary {

namespace {
struct StatusText {
    uint32_t code;
    const char* text;
};

// Codes are unsigned so that literals with the top bit set fit without narrowing; as no code
// repeats, the order affects only how soon the scan ends.
constexpr StatusText kStatusTexts[] = {
    {0x00000000, "Ok"},
    {0x00000001, "False"},
    {0x8000000A, "The data necessary to complete this operation is not yet available"},
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Fail; Unspecified error"},
    {0x8000FFFF, "Catastrophic failure"},
    {0x80070002, "The system cannot find the file specified"},
    {0x80070003, "The system cannot find the path specified"},
    {0x80070005, "General access denied error"},
    {0x8007000E, "Ran out of memory"},
    {0x80070050, "The file exists"},
    {0x80070057, "One or more arguments are invalid"},
    {0x800C0005, "INET_E_RESOURCE_NOT_FOUND"},
    {0x800C0006, "INET_E_OBJECT_NOT_FOUND"},
    {0x80500001, "Not Found"},
    {0x80500002, "Not supported by this instance"},
    {0x80500003, "An operation is performed on a disposed object"},
    {0x80500004, "No more items available"},
    {0x80500005, "The component has been disabled"},
    {0x80500006, "Need to start the object to perform this operation"},
    {0x80500007, "The operation was canceled"},
};
}  // namespace

const char* GetStatusText(HRESULT code) {
    for (const StatusText& s : kStatusTexts) {
        // The cast compares bit patterns: E_FAIL is negative as an HRESULT but matches 0x80004005
        // here.
        if (s.code == static_cast<uint32_t>(code)) return s.text;
    }
    // One buffer per thread: a text stays valid until this thread formats the next one.
    thread_local char buffer[19];
    // Ten characters and the terminator fit; E_SYS_BADSIZE has no entry and becomes "0x80000003".
    std::snprintf(buffer, sizeof buffer, "0x%08x", static_cast<unsigned>(code));
    return buffer;
}

}  // namespace Orvane::Tessary
