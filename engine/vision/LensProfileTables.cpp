/*
 * Keeps the fixed calibration data of the cameras and finds a row of it by name. Two builders
 * derive most rows from little more than a name and a frame size, while rows with values of their
 * own for centre, focal lengths and coefficients are written out in full. A look-up first turns
 * its index into one of the tables, then walks that table from the top, comparing names, until a
 * row matches or the closing entry with a null name is reached. The tables are constant and no
 * function here keeps state, so calls can come in any order, and a found row is handed out by
 * address, not copied.
 */
#include "vision/LensProfileTables.h"

namespace Orvane::Quillane {

namespace {

// The focal length of the default profile at 1920 columns.
constexpr double kNeutralFocal1920 = 2317.0;

// Scales the default focal length in proportion to the frame width. A width of 1280 gives 2317 *
// 1280 / 1920 = about 1544.67, and 3840 gives 4634. The height plays no part, so the 1920x1080 and
// 1920x1440 rows both get 2317. As width is a double, the division keeps its fraction;
// whole-number arithmetic would cut 1544.67 down to 1544.
constexpr double NeutralFocal(double width) { return kNeutralFocal1920 * width / 1920.0; }

// Builds a row for a camera without calibration from its frame size alone, so that the size is the
// one thing to get right when a row is added. For 1280x720 it yields the centre (640, 360), both
// focal lengths at about 1544.67 and six zero coefficients. Being constexpr, it lets the rows be
// constants worked out at compile time, so the tables do not depend on the order in which other
// static data is set up. The name is kept as a pointer, so it must outlive the table, as a string
// literal does.
constexpr LensProfile Neutral(const char* name, double width, double height, int32_t type) {
    // The values are matched to the fields by position: size, centre x and y, focal length x and
    // y, coefficients, name, a 0 that is the same in all filled rows, and the lens type. Most
    // neighbours are plain doubles, so swapping two of them would still compile and give a wrong
    // profile without any warning. The rows written out in full below follow the same order.
    return LensProfile{width,
                       height,
                       width / 2.0,
                       height / 2.0,
                       NeutralFocal(width),
                       NeutralFocal(width),
                       {0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
                       name,
                       0,
                       type};
}

// Builds a fisheye row from one focal length and one strength, the two values that differ between
// cameras once the size is known. The focal length is passed in rather than derived, because some
// rows have their own: "GoProHero96" passes 1143.79, while rows without one pass NeutralFocal of
// their width. That width is typed twice in such a row, and the two must agree; a 1280 row given
// NeutralFocal(1920) would get 2317 instead of about 1544.67.
constexpr LensProfile Fisheye(const char* name, double width, double height, double focal, double strength) {
    // The one focal value goes into both the x and the y field, and the centre is half the size,
    // so 3600x2025 gives (1800, 1012.5). The second coefficient is 1 even when the strength is 0,
    // so a neutral fisheye row is not all zeros as a neutral polynomial row is.
    return LensProfile{width, height, width / 2.0, height / 2.0, focal, focal, {strength, 1.0, 0.0, 0.0, 0.0, 0.0},
                       name,  0,      kLensTypeFisheye};
}

// Lowers the letters A to Z and returns every other byte unchanged: 'G' becomes 'g', while digits,
// spaces and '+' stay. It does not consult the locale, so a look-up gives the same answer under
// any language setting. The degree sign in some names (byte 0xB0) lies outside A to Z whether char
// is signed or not, so it passes through as it is and has to match exactly.
inline char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares two zero-terminated names byte by byte, ignoring only the case of ASCII letters. Spaces
// and punctuation count, so "goprohero96" equals "GoProHero96" but "GoPro Hero96" does not.
// Neither pointer may be null, since both are read at once; the look-up makes sure of that before
// it calls. A name given in UTF-8 fails on the rows with a degree sign, because there the sign
// takes two bytes, 0xC2 0xB0, against the single 0xB0 in the table.
bool SameName(const char* a, const char* b) {
    // The loop stops at the end of the shorter name, so neither string is read past its
    // terminator.
    for (; *a && *b; ++a, ++b) {
        if (FoldCase(*a) != FoldCase(*b)) return false;
    }
    // At least one string has ended here, so the two bytes are equal only if both have. This is
    // what keeps a prefix from matching: "GoPro Hero+" against "GoPro Hero" leaves '+' against the
    // terminator and gives false. Two empty names are equal.
    return *a == *b;
}

}  // namespace

// clang-format off
const LensProfile PolynomialLensProfiles[kPolynomialLensProfileCount + 1] = {
    {1920, 1080, 972.374, 555.831, 1144.1027, 1143.475, {-0.3286490059477493, 0.1579552477734861, -0.045590106269612886, 0, 8.029725716553098e-05, -0.00025578209553123307}, "GoProHero96", 0, kLensTypePolynomial},
    Neutral("GoPro Hero+", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero3 Medium", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero3 Wide", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero3+ Narrow", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero3+ Medium", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero3+ Wide", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero2 1080 wide", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero2 960 wide", 1280, 960, kLensTypePolynomial),
    Neutral("GoPro Hero2 720", 1280, 720, kLensTypePolynomial),
    Neutral("GoPro Hero3 (IN-Housing) 1440", 1920, 1440, kLensTypePolynomial),
    Neutral("GoPro Hero3 (IN-Housing) 1080", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero3 (IN-Housing) 960", 1280, 960, kLensTypePolynomial),
    Neutral("GoPro Hero3 (IN-Housing) 720", 1280, 720, kLensTypePolynomial),
    Neutral("GoPro Hero3 (IN-Housing) 4k Cin", 4096, 2160, kLensTypePolynomial),
    Neutral("GoPro Hero3 (IN-Housing) 4k", 3840, 2160, kLensTypePolynomial),
    Neutral("GoPro Hero3 (IN-Housing) 2.7k Cin", 2704, 1440, kLensTypePolynomial),
    Neutral("GoPro Hero3 (IN-Housing) 2.7k", 2704, 1524, kLensTypePolynomial),
    Neutral("GoPro Hero4 wide", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero4 medium", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero4 narrow", 1920, 1080, kLensTypePolynomial),
    {1920, 1080, 968.2478380218481, 512.9368040510154, 1398.5283385957161, 1386.1767678152848, {0.07752321892880863, -0.06868134175304519, -0.13602169787492047, 0, -0.0012819289490478703, -0.0007368059358957223}, "GoPro Hero4 44mm Flat Lens", 0, kLensTypePolynomial},
    Neutral("GoPro Hero4 Session 1080 Medium", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero4 Session 1080 Wide", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero4 Session 1440 Wide", 1920, 1440, kLensTypePolynomial),
    Neutral("GoPro Hero5 Black wide", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero5 Black wide 1440", 1920, 1440, kLensTypePolynomial),
    Neutral("GoPro Hero5 Black medium", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero5 Black narrow", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero5 Session wide", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero5 Session wide 1440", 1920, 1440, kLensTypePolynomial),
    Neutral("GoPro Hero5 Session medium", 1920, 1080, kLensTypePolynomial),
    Neutral("GoPro Hero5 Session narrow", 1920, 1080, kLensTypePolynomial),
    Neutral("DJI Phantom 2 Vision", 1920, 1080, kLensTypePolynomial),
    Neutral("DJI Phantom 2 Vision+", 1920, 1080, kLensTypePolynomial),
    {1920, 1080, 953.060827714749, 517.7506227517734, 1187.128674686456, 1160.9235064448717, {-0.007639607049857686, -0.005150387994483667, 0.014184468248724639, 0, -0.001082216015765101, 0.00015062287184711108}, "DJI Phantom 3", 0, kLensTypePolynomial},
    {1920, 1080, 953.060827714749, 517.7506227517734, 1187.128674686456, 1160.9235064448717, {-0.007639607049857686, -0.005150387994483667, 0.014184468248724639, 0, -0.001082216015765101, 0.00015062287184711108}, "DJI Phantom 4", 0, kLensTypePolynomial},
    {1920, 1080, 953.060827714749, 517.7506227517734, 1187.128674686456, 1160.9235064448717, {-0.007639607049857686, -0.005150387994483667, 0.014184468248724639, 0, -0.001082216015765101, 0.00015062287184711108}, "DJI Phantom 5", 0, kLensTypePolynomial},
    Neutral("Sony HDR AS10/AS15", 1920, 1080, kLensTypePolynomial),
    Neutral("Sony HDR AS10/AS15 (IN-Housing)", 1920, 1080, kLensTypePolynomial),
    Neutral("Sony AS100 V", 1920, 1080, kLensTypePolynomial),
    Neutral("Sony AS100 V (SteadyShot)", 1920, 1080, kLensTypePolynomial),
    Neutral("Sony HDR AZ1", 1920, 1080, kLensTypePolynomial),
    Neutral("Sony HDR AZ1 (SteadyShot)", 1920, 1080, kLensTypePolynomial),
    Neutral("Sony FDR X1000V", 1920, 1080, kLensTypePolynomial),
    Neutral("Sony FDR X1000V (SteadyShot)", 1920, 1080, kLensTypePolynomial),
    Neutral("Sony FDR AX-53", 1920, 1080, kLensTypePolynomial),
    Neutral("Sony FDR-X3000", 1920, 1080, kLensTypePolynomial),
    Neutral("Panasonic HX-A500 1080", 1920, 1080, kLensTypePolynomial),
    Neutral("Panasonic HX-A500 4k", 3840, 2160, kLensTypePolynomial),
    Neutral("Contour HD Mod1300", 1920, 1080, kLensTypePolynomial),
    Neutral("Contour +2 720", 1280, 720, kLensTypePolynomial),
    Neutral("Contour +2 1080", 1920, 1080, kLensTypePolynomial),
    Neutral("Contour ROAM3 170", 1280, 960, kLensTypePolynomial),
    Neutral("Contour ROAM3 125", 1920, 1080, kLensTypePolynomial),
    Neutral("Rollei Bullet HD", 1280, 720, kLensTypePolynomial),
    Neutral("Rollei Bullet S5", 1920, 1080, kLensTypePolynomial),
    Neutral("Rollei S30", 1920, 1080, kLensTypePolynomial),
    Neutral("Rollei S40", 1920, 1080, kLensTypePolynomial),
    Neutral("Rollei S7 wide", 1920, 1080, kLensTypePolynomial),
    Neutral("Rollei S7 medium", 1920, 1080, kLensTypePolynomial),
    Neutral("Rollei S7 narrow", 1920, 1080, kLensTypePolynomial),
    Neutral("Rollei S7 small", 1920, 1080, kLensTypePolynomial),
    Neutral("Rollei S7 2.7/4k", 2704, 1524, kLensTypePolynomial),
    Neutral("Canon LEGRIA mini X wide", 1920, 1080, kLensTypePolynomial),
    Neutral("Canon EOS C100", 1920, 1080, kLensTypePolynomial),
    Neutral("Drift Innovations HD170", 1280, 720, kLensTypePolynomial),
    Neutral("Drift Ghost-S 90", 1920, 1080, kLensTypePolynomial),
    Neutral("Drift Ghost-S 127", 1920, 1080, kLensTypePolynomial),
    Neutral("Drift Ghost-S 160", 1920, 1080, kLensTypePolynomial),
    Neutral("Drift Stealth", 1920, 1080, kLensTypePolynomial),
    Neutral("Somikon DV800 1080", 1920, 1080, kLensTypePolynomial),
    Neutral("Somikon DV800 720", 1280, 720, kLensTypePolynomial),
    Neutral("Somikon DV78.night 720", 1280, 720, kLensTypePolynomial),
    Neutral("Vivitar DVR 785HD 720", 1280, 720, kLensTypePolynomial),
    Neutral("HP ac200 1080", 1920, 1080, kLensTypePolynomial),
    Neutral("HP ac200 (IN-Housing) 1080", 1920, 1080, kLensTypePolynomial),
    Neutral("Ion Air Pro 720", 1280, 720, kLensTypePolynomial),
    Neutral("Ion Air Pro 1080", 1920, 1080, kLensTypePolynomial),
    Neutral("Garmin VIRB 1080", 1920, 1080, kLensTypePolynomial),
    Neutral("Toshiba X-Sports 1080", 1920, 1080, kLensTypePolynomial),
    Neutral("Braun Master / AEE S51 wide", 1920, 1080, kLensTypePolynomial),
    Neutral("Braun Master / AEE S51 medium", 1920, 1080, kLensTypePolynomial),
    Neutral("Braun Master / AEE S51 narrow", 1920, 1080, kLensTypePolynomial),
    Neutral("Braun Master / AEE S51 little", 1920, 1080, kLensTypePolynomial),
    Neutral("ActionPro X7 wide", 1920, 1080, kLensTypePolynomial),
    Neutral("ActionPro X7 medium", 1920, 1080, kLensTypePolynomial),
    Neutral("ActionPro X7 narrow", 1920, 1080, kLensTypePolynomial),
    Neutral("GoXtreme Wifi Control", 1920, 1080, kLensTypePolynomial),
    Neutral("Mobius A Wide", 1920, 1080, kLensTypePolynomial),
    Neutral("Mobius A Narrow 1080", 1920, 1080, kLensTypePolynomial),
    Neutral("Mobius B Wide", 1920, 1080, kLensTypePolynomial),
    Neutral("Mobius B Narrow 1080", 1920, 1080, kLensTypePolynomial),
    Neutral("Mobius C Wide", 1920, 1080, kLensTypePolynomial),
    Neutral("Mobius C Narrow 1080", 1920, 1080, kLensTypePolynomial),
    Neutral("Foxeer Legend 1 Narrow", 1920, 1080, kLensTypePolynomial),
    Neutral("Foxeer Legend 1 Medium", 1920, 1080, kLensTypePolynomial),
    Neutral("Foxeer Legend 1 Wide", 1920, 1080, kLensTypePolynomial),
    Neutral("SJcam 5000x 170\xB0", 1280, 720, kLensTypePolynomial),
    Neutral("SJcam SJ5000 Plus", 1920, 1080, kLensTypePolynomial),
    Neutral("SJcam M10/SJ4000", 1920, 1080, kLensTypePolynomial),
    Neutral("RunCam2", 1920, 1080, kLensTypePolynomial),
    Neutral("Eken H8R", 3600, 2025, kLensTypePolynomial),
    Neutral("YI 4K", 1920, 1080, kLensTypePolynomial),
    Neutral("Veho MUVI K Series 80\xB0", 1920, 1080, kLensTypePolynomial),
    Neutral("Veho MUVI K Series 100\xB0", 1920, 1080, kLensTypePolynomial),
    Neutral("Veho MUVI K Series 120\xB0", 1920, 1080, kLensTypePolynomial),
    Neutral("Veho MUVI K Series 140\xB0", 1920, 1080, kLensTypePolynomial),
    Neutral("Ollivan GIT2 120\xB0", 1920, 1080, kLensTypePolynomial),
    Neutral("Ollivan GIT2 170\xB0", 1920, 1080, kLensTypePolynomial),
    {},
};

// These rows use the first four coefficients and leave the last two at 0, whereas the calibrated
// polynomial rows leave the fourth at 0 and use the last two. The values therefore cannot be moved
// between the tables, even for "GoProHero96", whose centre and focal lengths are the same in both.
// Most names are also spelt differently here: "GoProHero3Wide1080" stands beside "GoPro Hero3
// Wide" in the other tables, so a name found there may give null here. All nine rows are for
// 1920x1080.
const LensProfile RadialLensProfiles[kRadialLensProfileCount + 1] = {
    {1920, 1080, 972.374, 555.831, 1144.1027, 1143.475, {-0.333782967626, 0.17538283755, -0.0692790067313, 0.0106135995217, 0, 0}, "GoProHero96", 0, kLensTypeRadial},
    {1920, 1080, 943.432138, 520.532749, 1140.48188, 1140.153924, {-0.395792836597, 0.443356135566, -0.400346386173, 0.140932835352, 0, 0}, "GoProHero3Medium1080", 0, kLensTypeRadial},
    {1920, 1080, 961.020972, 567.18068, 821.949865, 840.51606, {-0.307064194433, 0.137730342477, -0.0317575667626, 0.00178028371578, 0, 0}, "GoProHero3Wide1080", 0, kLensTypeRadial},
    {1920, 1080, 960, 540, 868, 868, {-0.190810691878, 0.02739738889, -0.00187982314, 4.6949604e-05, 0, 0}, "GoProHero3pWide1080", 0, kLensTypeRadial},
    {1920, 1080, 965.509165, 514.16662, 1126.383495, 1126.289682, {-0.283534168142, 0.154902239485, -0.0745127190247, 0.014680696354, 0, 0}, "GoProHero3pMedium1080", 0, kLensTypeRadial},
    {1920, 1080, 969.199525, 504.457238, 1688.2751, 1683.870674, {-0.302305453867, 0.238956994971, -0.193540135911, 0.0571124555741, 0, 0}, "GoProHero3pNarrow1080", 0, kLensTypeRadial},
    {1920, 1080, 959.80071, 559.85086, 1102.000796, 1109.07515, {-0.319535321263, 0.092626107215, -0.012066983843, 0.000622159474, 0, 0}, "DJIPhantomVisionFC200", 0, kLensTypeRadial},
    {1920, 1080, 1014.570399, 597.562741, 1083.70822, 1081.369351, {-0.314066236568, 0.13306844967, -0.037638611151, 0.00529003913197, 0, 0}, "Sony HDR AS10/AS15", 0, kLensTypeRadial},
    {1920, 1080, 1016.105544, 603.56342, 1137.888461, 1136.163501, {-0.314159133884, 0.132828512601, -0.0363935387746, 0.00434069071334, 0, 0}, "Sony HDR AS10/AS15 (IN-Housing)", 0, kLensTypeRadial},
    {},
};

// Only seven rows have a strength other than 0: "GoProHero96", "GoPro Hero4 44mm Flat Lens", the
// three DJI Phantom 3 to 5 rows, "Sony FDR AX-53" and "Rollei S30". The Phantoms and the S30
// combine theirs with the default focal length, so a focal length of 2317 does not by itself mark
// a row as neutral. A camera can be calibrated in one table and neutral in another: "Rollei S30"
// has a strength here but a neutral polynomial row. When a row is added, the count in the header
// must grow with it, or the closing entry no longer fits and the build fails.
const LensProfile FisheyeLensProfiles[kFisheyeLensProfileCount + 1] = {
    Fisheye("GoProHero96", 1920, 1080, 1143.79, 0.810618871128),
    Fisheye("GoPro Hero+", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero3 Medium", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero3 Wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero3+ Narrow", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero3+ Medium", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero3+ Wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero2 1080 wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero2 960 wide", 1280, 960, NeutralFocal(1280), 0.0),
    Fisheye("GoPro Hero2 720", 1280, 720, NeutralFocal(1280), 0.0),
    Fisheye("GoPro Hero3 (IN-Housing) 1440", 1920, 1440, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero3 (IN-Housing) 1080", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero3 (IN-Housing) 960", 1280, 960, NeutralFocal(1280), 0.0),
    Fisheye("GoPro Hero3 (IN-Housing) 720", 1280, 720, NeutralFocal(1280), 0.0),
    Fisheye("GoPro Hero3 (IN-Housing) 4k Cin", 4096, 2160, NeutralFocal(4096), 0.0),
    Fisheye("GoPro Hero3 (IN-Housing) 4k", 3840, 2160, NeutralFocal(3840), 0.0),
    Fisheye("GoPro Hero3 (IN-Housing) 2.7k Cin", 2704, 1440, NeutralFocal(2704), 0.0),
    Fisheye("GoPro Hero3 (IN-Housing) 2.7k", 2704, 1524, NeutralFocal(2704), 0.0),
    Fisheye("GoPro Hero4 wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero4 medium", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero4 narrow", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero4 44mm Flat Lens", 1920, 1080, 1392.34, -8.90050372491e-08),
    Fisheye("GoPro Hero4 Session 1080 Medium", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero4 Session 1080 Wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero4 Session 1440 Wide", 1920, 1440, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero5 Black wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero5 Black wide 1440", 1920, 1440, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero5 Black medium", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero5 Black narrow", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero5 Session wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero5 Session wide 1440", 1920, 1440, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero5 Session medium", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoPro Hero5 Session narrow", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("DJI Phantom 2 Vision", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("DJI Phantom 2 Vision+", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("DJI Phantom 3", 1920, 1080, NeutralFocal(1920), 0.15367080541),
    Fisheye("DJI Phantom 4", 1920, 1080, NeutralFocal(1920), 0.15367080541),
    Fisheye("DJI Phantom 5", 1920, 1080, NeutralFocal(1920), 0.15367080541),
    Fisheye("Sony HDR AS10/AS15", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Sony HDR AS10/AS15 (IN-Housing)", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Sony AS100 V", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Sony AS100 V (SteadyShot)", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Sony HDR AZ1", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Sony HDR AZ1 (SteadyShot)", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Sony FDR X1000V", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Sony FDR X1000V (SteadyShot)", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Sony FDR AX-53", 1920, 1080, 1140.66, 1.40426158719e-06),
    Fisheye("Sony FDR-X3000", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Panasonic HX-A500 1080", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Panasonic HX-A500 4k", 3840, 2160, NeutralFocal(3840), 0.0),
    Fisheye("Contour HD Mod1300", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Contour +2 720", 1280, 720, NeutralFocal(1280), 0.0),
    Fisheye("Contour +2 1080", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Contour ROAM3 170", 1280, 960, NeutralFocal(1280), 0.0),
    Fisheye("Contour ROAM3 125", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Rollei Bullet HD", 1280, 720, NeutralFocal(1280), 0.0),
    Fisheye("Rollei Bullet S5", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Rollei S30", 1920, 1080, NeutralFocal(1920), 0.944798402021),
    Fisheye("Rollei S40", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Rollei S7 wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Rollei S7 medium", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Rollei S7 narrow", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Rollei S7 small", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Rollei S7 2.7/4k", 2704, 1524, NeutralFocal(2704), 0.0),
    Fisheye("Canon LEGRIA mini X wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Canon EOS C100", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Drift Innovations HD170", 1280, 720, NeutralFocal(1280), 0.0),
    Fisheye("Drift Ghost-S 90", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Drift Ghost-S 127", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Drift Ghost-S 160", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Drift Stealth", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Somikon DV800 1080", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Somikon DV800 720", 1280, 720, NeutralFocal(1280), 0.0),
    Fisheye("Somikon DV78.night 720", 1280, 720, NeutralFocal(1280), 0.0),
    Fisheye("Vivitar DVR 785HD 720", 1280, 720, NeutralFocal(1280), 0.0),
    Fisheye("HP ac200 1080", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("HP ac200 (IN-Housing) 1080", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Ion Air Pro 720", 1280, 720, NeutralFocal(1280), 0.0),
    Fisheye("Ion Air Pro 1080", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Garmin VIRB 1080", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Toshiba X-Sports 1080", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Braun Master / AEE S51 wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Braun Master / AEE S51 medium", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Braun Master / AEE S51 narrow", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Braun Master / AEE S51 little", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("ActionPro X7 wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("ActionPro X7 medium", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("ActionPro X7 narrow", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("GoXtreme Wifi Control", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Mobius A Wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Mobius A Narrow 1080", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Mobius B Wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Mobius B Narrow 1080", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Mobius C Wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Mobius C Narrow 1080", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Foxeer Legend 1 Narrow", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Foxeer Legend 1 Medium", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Foxeer Legend 1 Wide", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("SJcam 5000x 170\xB0", 1280, 720, NeutralFocal(1280), 0.0),
    Fisheye("SJcam SJ5000 Plus", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("SJcam M10/SJ4000", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("RunCam2", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Eken H8R", 3600, 2025, NeutralFocal(3600), 0.0),
    Fisheye("YI 4K", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Veho MUVI K Series 80\xB0", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Veho MUVI K Series 100\xB0", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Veho MUVI K Series 120\xB0", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Veho MUVI K Series 140\xB0", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Ollivan GIT2 120\xB0", 1920, 1080, NeutralFocal(1920), 0.0),
    Fisheye("Ollivan GIT2 170\xB0", 1920, 1080, NeutralFocal(1920), 0.0),
    {},
};

// clang-format on

const LensProfile* LookupLensProfile(const char* name, int32_t table) {
    const LensProfile* rows = nullptr;
    // The index is settled before the name is looked at. An unknown index therefore gives the
    // default profile even for a null name, while a null name with index 0, 1 or 2 gives null.
    switch (table) {
        case 0:
            rows = PolynomialLensProfiles;
            break;
        case 1:
            rows = RadialLensProfiles;
            break;
        case 2:
            rows = FisheyeLensProfiles;
            break;
        default:
            // Reached for values such as -1 or 3. The caller gets a usable profile rather than
            // null, so a non-null answer does not prove that the name was found.
            return &DefaultLensProfile;
    }
    // Without this test a null name would reach SameName, which reads its first byte straight
    // away.
    if (!name) return nullptr;
    // The closing entry ends the walk, not the row count, so the loop is the same for tables of
    // 110 and of 9 rows. A table without that entry would be read past its end.
    for (; rows->name; ++rows) {
        // The first match wins, so a second row with the same name, or one that differs only in
        // letter case, could never be reached. The address stays valid for the whole run and must
        // not be freed.
        if (SameName(rows->name, name)) return rows;
    }
    // No row has an empty name, so an empty string also ends here.
    return nullptr;
}

}  // namespace Orvane::Quillane
