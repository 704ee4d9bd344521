/*
 * Turns the server's text into a key and value map, reads three-part version numbers, and decides
 * whether the records offer something newer than a given version. Parsing never fails outright:
 * bad records are left out and bad numbers read as 0, so NewerOffer() is where an unusable text is
 * turned down.
 */
#include "QuilUpdateVersion.h"

#include <cctype>
#include <climits>

#ifndef QUILLANE_APP_VERSION
#error "QUILLANE_APP_VERSION must be defined by the build"
#endif

namespace QuilUpdate {

namespace {

bool IsTrimmed(char c) { return c == '#' || c == '!' || c == ' ' || c == '\r' || c == '\n'; }

// Leading white space, an optional sign, then digits; saturates instead of overflowing.
long long IntegerValue(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const int digit = s[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. At 922337203685477580 a
        // further 7 still fits and gives LLONG_MAX exactly; an 8 saturates.
        if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace

std::string TrimUpdateValue(std::string_view value) {
    size_t b = 0, e = value.size();
    while (b < e && IsTrimmed(value[b])) ++b;
    while (e > b && IsTrimmed(value[e - 1])) --e;
    return std::string(value.substr(b, e - b));
}

std::map<std::string, std::string> ParseUpdateRecords(std::string_view text) {
    std::map<std::string, std::string> records;
    text = text.substr(0, text.find('\0'));  // the text ends at a zero byte
    // One byte above 0x7f rejects the whole text, so this runs before any record is stored.
    for (char c : text)
        if (static_cast<unsigned char>(c) > 0x7f) return records;
    size_t start = 0;
    // "VER:1.2$APP:x" gives the records at 0 to 7 and 8 to 13. After the last one, start is size +
    // 1, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('$', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view record = text.substr(start, end - start);
        const size_t colon = record.find(':');
        // A second colon drops the record, so "A:b:c" is skipped and a value can never contain a
        // colon.
        if (colon != std::string_view::npos && record.find(':', colon + 1) == std::string_view::npos)
            records[std::string(record.substr(0, colon))] = TrimUpdateValue(record.substr(colon + 1));
        start = end + 1;
    }
    return records;
}

QuilVersion QuilVersion::parse(std::string_view text) {
    QuilVersion v;
    size_t start = 0;
    for (size_t part = 0; part < 3 && start <= text.size(); ++part) {
        size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        v.parts[part] = IntegerValue(text.substr(start, end - start));
        start = end + 1;
    }
    return v;
}

std::string QuilVersion::label() const {
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::optional<QuilVersion> NewerOffer(const std::map<std::string, std::string>& records, const QuilVersion& own) {
    const auto ver = records.find("VER");
    const auto app = records.find("APP");
    const auto format = records.find("FORMAT");
    if (ver == records.end() || app == records.end() || format == records.end()) return std::nullopt;
    if (format->second != "1.0" || app->second.find("QuillaneLx") == std::string::npos) return std::nullopt;
    const QuilVersion offered = QuilVersion::parse(ver->second);
    // Parts compare as numbers from the left, so 10.0.0 is newer than 9.9.9; an equal version is
    // no offer.
    if (!(offered > own)) return std::nullopt;
    return offered;
}

QuilVersion OwnVersion() { return QuilVersion::parse(QUILLANE_APP_VERSION); }

}  // namespace QuilUpdate
