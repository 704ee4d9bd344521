// The version text's records and the version order.
#include <gtest/gtest.h>

#include "update/QuilUpdateVersion.h"

namespace QuilUpdate {
namespace {

using Records = std::map<std::string, std::string>;

TEST(UpdateVersionTest, RecordsOfVersionTexts) {
    const struct {
        std::string_view text;
        Records expected;
    } cases[] = {
        {"FORMAT:1.0$APP:QuillaneLx$VER:10.2.0", {{"FORMAT", "1.0"}, {"APP", "QuillaneLx"}, {"VER", "10.2.0"}}},
        // A key after a line feed keeps the line feed and so is another key.
        {"FORMAT:1.0$\nVER:10.2.0", {{"FORMAT", "1.0"}, {"\nVER", "10.2.0"}}},
        // Two colons: the record is skipped, whatever its key; no colon likewise.
        {"VER:10:2$APP:QuillaneLx$VER", {{"APP", "QuillaneLx"}}},
        // The last record of a key wins.
        {"VER:1.0.0$VER:2.0.0$VER:3.0.0", {{"VER", "3.0.0"}}},
        // Values lose "#", "!", spaces, CR and LF at both ends, not inside.
        {"VER: #!10.2.0!# \r\n$APP:\r\n Quillane Lx#", {{"VER", "10.2.0"}, {"APP", "Quillane Lx"}}},
        {"VER:#!#", {{"VER", ""}}},
        // Keys are compared as they stand.
        {" VER:1$ver:2", {{" VER", "1"}, {"ver", "2"}}},
        // Text that is not ASCII gives no records at all.
        {"FORMAT:1.0$APP:QuillaneLx\xc3\xa9$VER:10.2.0", {}},
        {"", {}},
        // The text ends at a zero byte.
        {std::string_view("VER:10.2.0$APP:QuillaneLx\0$FORMAT:1.0", 37), {{"VER", "10.2.0"}, {"APP", "QuillaneLx"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseUpdateRecords(c.text), c.expected) << "text: " << c.text;
}

TEST(UpdateVersionTest, VersionsCompareByPartsInOrder) {
    const struct {
        const char* a;
        const char* b;
        int order;  // sign of a <=> b
    } cases[] = {
        {"2.0.0", "1.10.0", 1},  // not first*100 + second*10 + third
        {"1.10.0", "1.9.99", 1},
        {"10.1", "10.1.0", 0},
        {"10", "10.0.0", 0},
        {"10.2.0.7", "10.2.0", 0},  // parts beyond the third are ignored
        {"4.10.101.1", "4.10.101", 0},
        {" 4.+10.101abc", "4.10.101", 0},  // leading spaces, a sign, trailing non-digits
        {"x.y.z", "0.0.0", 0},
        {"", "0", 0},
        {"1.-1.0", "1.0.0", -1},
        {"99999999999999999999999", "9223372036854775806", 1},  // saturates, never wraps
    };
    for (const auto& c : cases) {
        const auto cmp = QuilVersion::parse(c.a) <=> QuilVersion::parse(c.b);
        const int order = cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
        EXPECT_EQ(order, c.order) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(QuilVersion::parse("10.2").label(), "10.2.0");
    EXPECT_EQ(OwnVersion().label(), "4.10.101");
}

TEST(UpdateVersionTest, OfferNeedsFormatAppAndANewerVersion) {
    const Records good{{"FORMAT", "1.0"}, {"APP", "QuillaneLx 10"}, {"VER", "10.2.0"}};
    auto with = [&](const char* key, const char* value) {
        Records r = good;
        if (value)
            r[key] = value;
        else
            r.erase(key);
        return r;
    };
    const QuilVersion own = QuilVersion::parse("4.10.101");
    const struct {
        Records records;
        QuilVersion own;
        bool offered;
    } cases[] = {
        {good, own, true},
        {with("FORMAT", "1.1"), own, false},
        {with("FORMAT", "1.0.0"), own, false},
        {with("FORMAT", nullptr), own, false},
        {with("APP", "Quillane"), own, false},
        {with("APP", "quillanelx"), own, false},
        {with("APP", nullptr), own, false},
        {with("VER", nullptr), own, false},
        {with("VER", "4.10.101"), own, false},  // equal
        {with("VER", "4.9.999"), own, false},   // older
        {with("VER", "5.0.0"), own, true},      // 500 < 601 under a weighted sum, still newer
        {with("VER", "4.10.102"), own, true},
        // An own version with fewer parts counts the missing ones as 0.
        {with("VER", "10.1.1"), QuilVersion::parse("10.1"), true},
        {with("VER", "10.1.0"), QuilVersion::parse("10.1"), false},
    };
    for (const auto& c : cases) {
        const auto offer = NewerOffer(c.records, c.own);
        EXPECT_EQ(offer.has_value(), c.offered) << c.records.count("VER") << " own " << c.own.label();
        if (offer) {
            EXPECT_EQ(*offer, QuilVersion::parse(c.records.at("VER")));
        }
    }
}

}  // namespace
}  // namespace QuilUpdate
