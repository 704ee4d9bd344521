// The update server's version text and version numbers. The text is a list of "$"-separated
// records "KEY:VALUE"; keys are compared as they stand, values lose "#", "!", spaces, CR and LF
// at both ends. A version is read as up to three decimal parts and compared part by part.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace QuilUpdate {

// The records of a version text; the last record of a key wins. Records that do not split
// into exactly a key and a value are skipped; text that is not ASCII gives no records.
std::map<std::string, std::string> ParseUpdateRecords(std::string_view text);

// Trims "#", "!", space, CR and LF at both ends.
std::string TrimUpdateValue(std::string_view value);

// The first three "."-separated parts of a version text, each read like a leading integer
// (white space skipped, an optional sign, then digits; 0 without digits); a missing part is 0.
struct QuilVersion {
    std::array<long long, 3> parts{0, 0, 0};
    static QuilVersion parse(std::string_view text);
    // "first.second.third".
    std::string label() const;
    friend auto operator<=>(const QuilVersion&, const QuilVersion&) = default;
};

// The offered version when the records name this application in format "1.0" and offer a
// version newer than `own`; nothing otherwise.
std::optional<QuilVersion> NewerOffer(const std::map<std::string, std::string>& records, const QuilVersion& own);

// The application's own version, from the build.
QuilVersion OwnVersion();

}  // namespace QuilUpdate
