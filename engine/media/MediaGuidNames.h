// Readable names of the media GUIDs and of the audio channel positions, for diagnostics.
// The tables are built at load and read-only afterwards; every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/MediaGuids.h"

namespace Orvane::Media {

struct MediaGuidName {
    GUID Guid;
    const char* Name;
};

// Audio channel positions (code = position in the channel-position table).
enum LayoutB : int32_t {
    LayoutB_Null = 0,
    LayoutB_FrontLeft,
    LayoutB_FrontRight,
    LayoutB_FrontCenter,
    LayoutB_LowFrequency,
    LayoutB_BackLeft,
    LayoutB_BackRight,
    LayoutB_BackCenter,
    LayoutB_FrontLeftOfCenter,
    LayoutB_FrontRightOfCenter,
    LayoutB_SideLeft,
    LayoutB_SideRight,
    LayoutB_TopCenter,
    LayoutB_TopFrontLeft,
    LayoutB_TopFrontRight,
    LayoutB_TopFrontCenter,
    LayoutB_TopBackLeft,
    LayoutB_TopBackRight,
    LayoutB_TopBackCenter,
};
inline constexpr int32_t kLayoutBCount = 19;

// The media table's name of guid. Any other GUID gets NameFromGuid's answer: the core table's
// name of a well-known GUID, else the dashed upper-case text written into buffer when
// bufferSize is 38 or more (buffer is returned), else null.
const char* GetMediaGuidName(const GUID& guid, char* buffer, size_t bufferSize);

// The name of a channel position, null for an unknown code.
const char* GetLayoutBName(int32_t code);

// Builds the sorted indexes of both tables; runs at load and on first use, later calls do
// nothing.
void InitMediaGuidNameTables();

// The media name table in the byte order of its GUIDs: position 0 .. count - 1; null outside.
int32_t GetMediaGuidNameCount();
const MediaGuidName* GetMediaGuidNameAt(int32_t position);

}  // namespace Orvane::Media
