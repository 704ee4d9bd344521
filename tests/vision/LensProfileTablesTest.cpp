// The built-in lens-profile tables and the look-up by name.
#include <cstring>
#include <string>

#include "TessaryTest.h"
#include "vision/LensProfileTables.h"

using namespace Orvane::Quillane;

namespace {

class LensProfileTablesTest : public TessaryTesting::TessaryTest {};

// Relies on the closing entry with a null name; a table without one would be read past its end.
int Rows(const LensProfile* table) {
    int n = 0;
    while (table[n].name) ++n;
    return n;
}

// Exact, case-sensitive search that returns the table's own row rather than a copy, so its address
// can be compared with the pointer from LookupLensProfile.
const LensProfile& Row(const LensProfile* table, const char* name) {
    for (const LensProfile* p = table; p->name; ++p) {
        if (std::strcmp(p->name, name) == 0) return *p;
    }
    // Static, because a reference to it is returned. ADD_FAILURE records the miss and carries on;
    // the fatal macros contain a bare return and do not compile in a function that returns a
    // value.
    static const LensProfile none{};
    ADD_FAILURE() << "no row " << name;
    return none;
}

TEST_F(LensProfileTablesTest, TablesHaveTheirRowsAndClosingEntries) {
    EXPECT_EQ(Rows(PolynomialLensProfiles), kPolynomialLensProfileCount);
    EXPECT_EQ(Rows(RadialLensProfiles), kRadialLensProfileCount);
    EXPECT_EQ(Rows(FisheyeLensProfiles), kFisheyeLensProfileCount);
    for (const LensProfile* table : {PolynomialLensProfiles, RadialLensProfiles, FisheyeLensProfiles}) {
        const LensProfile& end = table[Rows(table)];
        EXPECT_EQ(end.width, 0.0);
        EXPECT_EQ(end.fx, 0.0);
    }
    // The polynomial and fisheye tables run in parallel: row i has the same name and frame size in
    // both. A row added to or moved in one needs the same change in the other, along with the
    // count constants.
    for (int i = 0; i < kPolynomialLensProfileCount; ++i) {
        SCOPED_TRACE(PolynomialLensProfiles[i].name);
        const LensProfile& p = PolynomialLensProfiles[i];
        const LensProfile& f = FisheyeLensProfiles[i];
        EXPECT_STREQ(f.name, p.name);
        EXPECT_EQ(f.width, p.width);
        EXPECT_EQ(f.height, p.height);
        EXPECT_EQ(p.LensType, kLensTypePolynomial);
        EXPECT_EQ(f.LensType, kLensTypeFisheye);
        EXPECT_EQ(p.keepFocal | f.keepFocal, 0);
        // Fisheye rows are centred, square, (s, 1, 0, 0, 0, 0).
        EXPECT_EQ(f.cx, f.width / 2);
        EXPECT_EQ(f.cy, f.height / 2);
        EXPECT_EQ(f.fx, f.fy);
        EXPECT_EQ(f.coef[1], 1.0);
        EXPECT_EQ(f.coef[2] + f.coef[3] + f.coef[4] + f.coef[5], 0.0);
    }
    for (int i = 0; i < kRadialLensProfileCount; ++i) {
        EXPECT_EQ(RadialLensProfiles[i].LensType, kLensTypeRadial);
        EXPECT_EQ(RadialLensProfiles[i].coef[4] + RadialLensProfiles[i].coef[5], 0.0);
    }
}

TEST_F(LensProfileTablesTest, GivenRowsAreExact) {
    // The literals are compared without tolerance, since the same decimal text always gives the
    // same double; a single altered digit in a table that changes the value shows up.
    const LensProfile& hero96 = Row(PolynomialLensProfiles, "GoProHero96");
    EXPECT_EQ(hero96.cx, 972.374);
    EXPECT_EQ(hero96.fy, 1143.475);
    EXPECT_EQ(hero96.coef[0], -0.3286490059477493);
    EXPECT_EQ(hero96.coef[5], -0.00025578209553123307);
    const LensProfile& flat = Row(PolynomialLensProfiles, "GoPro Hero4 44mm Flat Lens");
    EXPECT_EQ(flat.coef[0], 0.07752321892880863);
    EXPECT_EQ(flat.fx, 1398.5283385957161);
    for (const char* dji : {"DJI Phantom 3", "DJI Phantom 4", "DJI Phantom 5"}) {
        const LensProfile& p = Row(PolynomialLensProfiles, dji);
        EXPECT_EQ(p.cx, 953.060827714749);
        EXPECT_EQ(p.coef[2], 0.014184468248724639);
        EXPECT_EQ(p.coef[5], 0.00015062287184711108);
    }
    const LensProfile& fish96 = Row(FisheyeLensProfiles, "GoProHero96");
    EXPECT_EQ(fish96.fx, 1143.79);
    EXPECT_EQ(fish96.coef[0], 0.810618871128);
    EXPECT_EQ(Row(FisheyeLensProfiles, "Sony FDR AX-53").coef[0], 1.40426158719e-06);
    EXPECT_EQ(Row(FisheyeLensProfiles, "GoPro Hero4 44mm Flat Lens").fx, 1392.34);
    const LensProfile& sony = Row(RadialLensProfiles, "Sony HDR AS10/AS15 (IN-Housing)");
    EXPECT_EQ(sony.cy, 603.56342);
    EXPECT_EQ(sony.coef[3], 0.00434069071334);
    EXPECT_EQ(Row(RadialLensProfiles, "GoProHero3pWide1080").fx, 868.0);
    // Sizes other than 1080p, and a neutral row.
    const LensProfile& eken = Row(PolynomialLensProfiles, "Eken H8R");
    EXPECT_EQ(eken.width, 3600.0);
    EXPECT_EQ(eken.height, 2025.0);
    EXPECT_EQ(eken.cx, 1800.0);
    // The neutral focal length of 2317 belongs to a width of 1920 and grows with the frame: 2317 *
    // 3600 / 1920 = 4344.375.
    EXPECT_DOUBLE_EQ(eken.fx, 2317.0 * 3600.0 / 1920.0);
    EXPECT_EQ(eken.coef[0], 0.0);
    // The name ends in the single byte B0, the Latin-1 degree sign. The search compares bytes, so
    // saving the table as UTF-8, where the sign takes two bytes, would lose the row.
    EXPECT_EQ(Row(FisheyeLensProfiles, "SJcam 5000x 170\xB0").width, 1280.0);
    EXPECT_EQ(Row(PolynomialLensProfiles, "GoPro Hero3 (IN-Housing) 2.7k").height, 1524.0);
}

TEST_F(LensProfileTablesTest, LookUpByName) {
    // The second argument picks the table: 0 polynomial, 1 radial, 2 fisheye. Letter case is
    // ignored, but the result carries the spelling of the table.
    const LensProfile* p = LookupLensProfile("gOPRO hERO4 WIDE", 2);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "GoPro Hero4 wide");
    EXPECT_EQ(p->LensType, kLensTypeFisheye);
    EXPECT_EQ(LookupLensProfile("GoPro Hero4 wide", 0), &Row(PolynomialLensProfiles, "GoPro Hero4 wide"));
    // Pins the row's position as well, so inserting a row before index 6 of the radial table means
    // adjusting this line.
    EXPECT_EQ(LookupLensProfile("djiphantomvisionfc200", 1), &RadialLensProfiles[6]);
    // An index outside 0 to 2 yields the "Zero" profile even though the name exists, whereas an
    // unknown name in a valid table yields null. Callers have to expect both outcomes.
    for (int32_t index : {3, -1}) {
        const LensProfile* d = LookupLensProfile("GoPro Hero4 wide", index);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, "Zero");
    }
    // The whole name must match: one letter short or one trailing space is already a miss.
    EXPECT_EQ(LookupLensProfile("GoPro Hero4 wid", 2), nullptr);
    EXPECT_EQ(LookupLensProfile("GoPro Hero4 wide ", 2), nullptr);
    EXPECT_EQ(LookupLensProfile("", 0), nullptr);
    EXPECT_EQ(LookupLensProfile(nullptr, 1), nullptr);
}

}  // namespace
