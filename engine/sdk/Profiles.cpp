// Built-in presets and camera intrinsics, and the functions behind their exports. None of
// them needs the library start.
#include "sdk/Profiles.h"

#include <cstring>

#include "runtime/Guid.h"
#include "sdk/EngineBase.h"

namespace Orvane::Quillane {

using Tessary::GUID;
using Tessary::MakeGuid;

// The ID getter copies sizeof(T_QuillaneGuid) bytes out of a GUID, and the GUID search compares
// the two types through their addresses. Both need equal sizes. The assertion catches a change of
// size but not a change in the order of the fields, so the two layouts must be kept in step by
// hand.
static_assert(sizeof(T_QuillaneGuid) == sizeof(GUID));

// Holds the same numbers as row 0 of the camera table, so a change to one should be weighed
// against the other. The fifth and sixth values are the middle of the picture: 1920 / 2 = 960 and
// 1080 / 2 = 540.
const T_CameraIntrinsic kDefaultCameraIntrinsic{1920, 1080, 800.0f, 800.0f, 960.0f, 540.0f, 1, 0, {0, 0, 0, 0}, {0, 0}};

// Tells whether a record can serve as a camera model at all. A zero-filled record fails at the
// first test. The principal point and the distortion coefficients are not looked at, so true says
// nothing about them.
bool IsUsableCameraIntrinsic(const T_CameraIntrinsic& c) {
    // Written as "at least" tests on purpose of the result for odd floats: a NaN focal length
    // compares false and is refused, as is 0.5. There is no upper limit, so an infinite focal
    // length passes.
    return c.Width >= 1 && c.Height >= 1 && c.Fx >= 1.0f && c.Fy >= 1.0f && c.Projection != 0;
}

namespace {

// Presets 35..48.
constexpr T_SettingsB kBuiltInProfiles[kProfileCount - kFirstBuiltInProfile] = {
    // ViewScale CompKnd ScanFlags ScanAlgo TransFac BorderParam ViewFlags ZoomFac ZRotationFac XRotationFac YRotationFac DynScaleFac
    {0x4CCC, 0xB, 0x1, 0x9, 0x6666, 0x6, 0x1100, 0x3333, 0x8000, 0x6666, 0x6666, 0x4000},   // 35
    {0x4CCC, 0xB, 0x11, 0x9, 0x6666, 0x6, 0x1000, 0x3333, 0x8000, 0x6666, 0x6666, 0x4000},  // 36
    {0x4CCC, 0xB, 0x9, 0x9, 0x6666, 0x6, 0x1000, 0x3333, 0x4CCC, 0x6666, 0x6666, 0x4000},   // 37
    {0x4CCC, 0xB, 0x4D, 0x9, 0x6666, 0x6, 0x1100, 0x3333, 0x8000, 0x6666, 0x6666, 0x4000},  // 38
    {0x3333, 0xB, 0x1, 0x9, 0xF333, 0x2, 0x0, 0x8000, 0xF333, 0x6666, 0x6666, 0xCCC},       // 39
    {0x3333, 0xB, 0x49, 0x9, 0x10000, 0x2, 0x100, 0x8000, 0xFAE1, 0x6666, 0x6666, 0xCCC},   // 40
    {0x0, 0xB, 0x4D, 0x9, 0x6666, 0x2, 0x0, 0x3333, 0x8000, 0x6666, 0x6666, 0x4000},        // 41
    {0x6666, 0xB, 0x81, 0x9, 0x6666, 0x6, 0x1100, 0x3333, 0x8000, 0x6666, 0x6666, 0x4000},  // 42
    {0x6666, 0xB, 0x91, 0x9, 0x6666, 0x6, 0x1000, 0x3333, 0x8000, 0x6666, 0x6666, 0x4000},  // 43
    {0x1999, 0xB, 0x1, 0x9, 0x3851, 0x6, 0x1100, 0x1EB8, 0x3851, 0x2666, 0x2666, 0xD999},   // 44
    {0x8000, 0xB, 0x1, 0x9, 0x8000, 0x6, 0x1000, 0x3333, 0x8000, 0x6666, 0x6666, 0xCCCC},   // 45
    {0x9999, 0xB, 0x1, 0x9, 0xCCCC, 0x6, 0x1000, 0x3333, 0xCCCC, 0x6666, 0x6666, 0x9999},   // 46
    {0xB333, 0xB, 0x1, 0x9, 0xB333, 0x3, 0x1000, 0x3333, 0xB333, 0x6666, 0x6666, 0x4000},   // 47
    {0xB333, 0xB, 0x1, 0x9, 0xB333, 0x7, 0x1000, 0x3333, 0xB333, 0x6666, 0x6666, 0x4000},   // 48
};

// One camera of the table. The row's position is the index that callers pass, so inserting or
// moving a row renumbers the ones after it, while Id and Enum stay with the camera. Enum is
// neither the index nor unique: row 22 has Enum 1, and rows 1 and 2 both have 2.
// kStaticCameraCount must match the rows written. Too many rows do not compile, but a missing one
// would be filled with zeros and leave a null Name, which NameLength reads through.
struct StaticCameraRow {
    GUID Id;
    const char32_t* Name;
    int64_t Enum;
    T_CameraIntrinsic Intrinsic;
};

// Rows 3..110 are fisheye: principal point at the centre, Fx = Fy, K = (s, 1, 0, 0).
const StaticCameraRow kStaticCameraTable[kStaticCameraCount] = {
    {MakeGuid("00000000-0000-0000-0000-000000000000"), U"Non", 0,
     {1920, 1080, 800.0f, 800.0f, 960.0f, 540.0f, 1, 0, {0, 0, 0, 0}, {0, 0}}},
    {MakeGuid("7CEA7792-DDB6-458A-8A81-7A5509DF2B3C"), U"GoPro Hero3+ Wide (old polynomial)", 2,
     {1920, 1080, 860.61566f, 878.86041f, 963.36597f, 520.68738f, 1, 0,
      {-0.24570713432737862, 0.07210251525678087, -0.010279130278853063, 0},
      {-0.00018475017848238316, 3.364653786339117e-05}}},
    {MakeGuid("808B4FDD-A68B-497D-9097-4AD1552D13F9"), U"GoPro Hero3+ Wide (old polynomial B)", 2,
     {1920, 1080, 868.0f, 868.0f, 960.0f, 540.0f, 1, 0, {-0.190810691878, 0.02739738889, -0.00187982314, 4.6949604e-05}, {0, 0}}},
    {MakeGuid("FD8A8479-2FEC-47AE-ABE1-E2B45CDEA465"), U"GoPro Hero4 Wide", 19,
     {1920, 1080, 878.40198f, 878.40198f, 960.0f, 540.0f, 2, 0, {0.723259870177, 1, 0, 0}, {0, 0}}},
    {MakeGuid("7ED20A68-94F6-42C1-9946-7344EEC2AB35"), U"GoPro Hero4 Medium", 20,
     {1920, 1080, 1150.0f, 1150.0f, 960.0f, 540.0f, 2, 0, {0.79, 1, 0, 0}, {0, 0}}},
    {MakeGuid("0EBD4CBE-72D3-4920-9F1F-32848333EB1F"), U"GoPro Hero4 Narrow", 21,
     {1920, 1080, 1510.0f, 1510.0f, 960.0f, 540.0f, 2, 0, {0.8624, 1, 0, 0}, {0, 0}}},
    {MakeGuid("15C7DCD2-DDE7-4F0D-8678-DDCC52CDD96F"), U"GoPro Hero3+ Wide", 3,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7157, 1, 0, 0}, {0, 0}}},
    {MakeGuid("46A42F52-1F2C-4D57-840E-3F23D2166F02"), U"GoPro Hero3+ Medium", 4,
     {1920, 1080, 1150.0f, 1150.0f, 960.0f, 540.0f, 2, 0, {0.7931, 1, 0, 0}, {0, 0}}},
    {MakeGuid("B09E71A2-7568-4E1E-BAF4-D7C8C8EC4EA0"), U"GoPro Hero3+ Narrow", 5,
     {1920, 1080, 1510.0f, 1510.0f, 960.0f, 540.0f, 2, 0, {0.8655, 1, 0, 0}, {0, 0}}},
    {MakeGuid("C85D0225-B492-4265-97F8-215B9170ECE8"), U"GoPro Hero3 Medium", 6,
     {1920, 1080, 1150.0f, 1150.0f, 960.0f, 540.0f, 2, 0, {0.7838, 1, 0, 0}, {0, 0}}},
    {MakeGuid("427E6533-35C2-4717-898E-84982845343D"), U"GoPro Hero3 Wide", 7,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7312, 1, 0, 0}, {0, 0}}},
    {MakeGuid("473B8425-AECB-4F56-9645-B96E1E2DBB59"), U"GoPro Hero3 (IN-Housing) 1440", 8,
     {1920, 1440, 872.0f, 872.0f, 960.0f, 720.0f, 2, 0, {0.7095, 1, 0, 0}, {0, 0}}},
    {MakeGuid("9354F3AD-6345-434B-AF0E-145D9176F468"), U"GoPro Hero3 (IN-Housing) 1080", 9,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7219, 1, 0, 0}, {0, 0}}},
    {MakeGuid("1C782CF2-4464-4F5D-B1B6-3B3C30EDB6B6"), U"GoPro Hero3 (IN-Housing) 960", 10,
     {1280, 960, 581.33f, 581.33f, 640.0f, 480.0f, 2, 0, {0.7343, 1, 0, 0}, {0, 0}}},
    {MakeGuid("CA0E7E01-03C0-4958-8F15-A2B984F25046"), U"GoPro Hero3 (IN-Housing) 720", 11,
     {1280, 720, 581.33f, 581.33f, 640.0f, 360.0f, 2, 0, {0.7126, 1, 0, 0}, {0, 0}}},
    {MakeGuid("DD780846-F183-4963-9A76-E26E045384C7"), U"GoPro Hero3 (IN-Housing) 4k Cin", 12,
     {4096, 2160, 1763.78f, 1763.78f, 2048.0f, 1080.0f, 2, 0, {0.777178119598, 1, 0, 0}, {0, 0}}},
    {MakeGuid("BE15D9B1-0702-4B68-AAEF-459CB3449356"), U"GoPro Hero3 (IN-Housing) 4k", 13,
     {3840, 2160, 1744.0f, 1744.0f, 1920.0f, 1080.0f, 2, 0, {0.7374, 1, 0, 0}, {0, 0}}},
    {MakeGuid("2305E2F9-257A-4CA0-8939-882D7C762E01"), U"GoPro Hero3 (IN-Housing) 2.7k Cin", 14,
     {2704, 1440, 1228.07f, 1228.07f, 1352.0f, 720.0f, 2, 0, {0.7157, 1, 0, 0}, {0, 0}}},
    {MakeGuid("B4D78992-AA92-4DC3-8781-9B90445A0359"), U"GoPro Hero3 (IN-Housing) 2.7k", 15,
     {2704, 1524, 1228.07f, 1228.07f, 1352.0f, 762.0f, 2, 0, {0.7281, 1, 0, 0}, {0, 0}}},
    {MakeGuid("AD6B5E69-D45E-4694-898F-7DE72A89039D"), U"GoPro Hero2 1080 wide", 16,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7405, 1, 0, 0}, {0, 0}}},
    {MakeGuid("983FD247-15EE-430F-898E-06470C1E26D0"), U"GoPro Hero2 960 wide", 17,
     {1280, 960, 581.33f, 581.33f, 640.0f, 480.0f, 2, 0, {0.7188, 1, 0, 0}, {0, 0}}},
    {MakeGuid("618CA351-AA1E-4FB1-B81E-85AB9F6CA6D9"), U"GoPro Hero2 720", 18,
     {1280, 720, 581.33f, 581.33f, 640.0f, 360.0f, 2, 0, {0.7312, 1, 0, 0}, {0, 0}}},
    {MakeGuid("EDE97C09-B8BE-4660-83FE-8635E0BB2F75"), U"GoPro Hero1", 1,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7095, 1, 0, 0}, {0, 0}}},
    {MakeGuid("9EB156BD-79AD-4EF9-953E-A111672259FB"), U"GoPro HeroPlus", 33,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7219, 1, 0, 0}, {0, 0}}},
    {MakeGuid("7837181B-969E-4F78-AE83-A24BC1BF6517"), U"GoPro Hero4 44mm Flat Lens", 34,
     {1920, 1080, 1392.34f, 1392.34f, 960.0f, 540.0f, 2, 0, {-8.90050372491e-08, 1, 0, 0}, {0, 0}}},
    {MakeGuid("72128780-E84C-4101-9A84-E7D79D0C62E2"), U"GoPro Hero4 Session 1080 Medium", 22,
     {1920, 1080, 1150.0f, 1150.0f, 960.0f, 540.0f, 2, 0, {0.7776, 1, 0, 0}, {0, 0}}},
    {MakeGuid("64973381-618A-4D71-95DE-958C102EF41D"), U"GoPro Hero4 Session 1080 Wide", 23,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.725, 1, 0, 0}, {0, 0}}},
    {MakeGuid("9E5DFB80-4E60-46EE-8EDB-628A0624757D"), U"GoPro Hero4 Session 1440 Wide", 24,
     {1920, 1440, 872.0f, 872.0f, 960.0f, 720.0f, 2, 0, {0.7374, 1, 0, 0}, {0, 0}}},
    {MakeGuid("5ACA8FA1-C601-4DC5-A10A-E61E8B105294"), U"GoPro Hero5 Black Wide", 25,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7157, 1, 0, 0}, {0, 0}}},
    {MakeGuid("19148B00-294C-4F0C-B889-5FD5B6161664"), U"GoPro Hero5 Black Wide 1440", 26,
     {1920, 1440, 872.0f, 872.0f, 960.0f, 720.0f, 2, 0, {0.7281, 1, 0, 0}, {0, 0}}},
    {MakeGuid("3A05892C-E9CC-475C-B9FD-3009906C29BE"), U"GoPro Hero5 Black Medium", 27,
     {1920, 1080, 1150.0f, 1150.0f, 960.0f, 540.0f, 2, 0, {0.8055, 1, 0, 0}, {0, 0}}},
    {MakeGuid("33BAC602-45D8-4792-89B8-AE3F611845F3"), U"GoPro Hero5 Black Narrow", 28,
     {1920, 1080, 1510.0f, 1510.0f, 960.0f, 540.0f, 2, 0, {0.8438, 1, 0, 0}, {0, 0}}},
    {MakeGuid("ED1BDB42-755D-4CAC-BE22-D24BB8911CB3"), U"GoPro Hero5 Session Wide", 29,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7312, 1, 0, 0}, {0, 0}}},
    {MakeGuid("3738CC30-1CB9-4E96-ADCB-B66E51F88122"), U"GoPro Hero5 Session 1440", 30,
     {1920, 1440, 872.0f, 872.0f, 960.0f, 720.0f, 2, 0, {0.7095, 1, 0, 0}, {0, 0}}},
    {MakeGuid("56497A6F-53E8-4843-9D59-F1BE34641E02"), U"GoPro Hero5 Session Medium", 31,
     {1920, 1080, 1150.0f, 1150.0f, 960.0f, 540.0f, 2, 0, {0.7869, 1, 0, 0}, {0, 0}}},
    {MakeGuid("59CC7618-B29F-4EE6-A196-E6D0B07AFB22"), U"GoPro Hero5 Session Narrow", 32,
     {1920, 1080, 1510.0f, 1510.0f, 960.0f, 540.0f, 2, 0, {0.8593, 1, 0, 0}, {0, 0}}},
    {MakeGuid("B75D90DD-5271-4411-899B-EE22E354E226"), U"DJI Phantom 2 Vision", 35,
     {1920, 1080, 1100.0f, 1100.0f, 960.0f, 540.0f, 2, 0, {0.70512, 1, 0, 0}, {0, 0}}},
    {MakeGuid("E285CA5D-7F57-4273-BA48-7D00969BFA58"), U"DJI Phantom 2 Vision+", 36,
     {1920, 1080, 1105.0f, 1105.0f, 960.0f, 540.0f, 2, 0, {0.69874, 1, 0, 0}, {0, 0}}},
    {MakeGuid("A30BD218-3D52-41FA-8C4C-3F0CCC4CAD09"), U"DJI Phantom 3", 37,
     {1920, 1080, 1180.0f, 1180.0f, 960.0f, 540.0f, 2, 0, {0.15367080541, 1, 0, 0}, {0, 0}}},
    {MakeGuid("C11F12AA-80BF-43E0-9598-1C98BE0101FD"), U"DJI Phantom 4", 38,
     {1920, 1080, 1180.0f, 1180.0f, 960.0f, 540.0f, 2, 0, {0.15367080541, 1, 0, 0}, {0, 0}}},
    {MakeGuid("F01161CB-81A3-4FD9-87A0-227D69348322"), U"DJI Phantom 5", 39,
     {1920, 1080, 1180.0f, 1180.0f, 960.0f, 540.0f, 2, 0, {0.15367080541, 1, 0, 0}, {0, 0}}},
    {MakeGuid("6B9EEBDA-E1E3-43A5-977A-677BB20F4375"), U"Sony HDR AZ1", 44,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7405, 1, 0, 0}, {0, 0}}},
    {MakeGuid("EA94B6E0-C0B2-4C37-88E8-C844E6BDF7A6"), U"Sony HDR AZ1 (SteadyShot)", 45,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7188, 1, 0, 0}, {0, 0}}},
    {MakeGuid("AA16B2BE-07B2-4DF3-9041-5689E979018D"), U"Sony AS100 V", 42,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7312, 1, 0, 0}, {0, 0}}},
    {MakeGuid("7F36A1F3-9289-446E-8937-9A254A57F9D8"), U"Sony AS100 V (SteadyShot)", 43,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7095, 1, 0, 0}, {0, 0}}},
    {MakeGuid("665DD691-1302-476F-97B6-9C05CE9F6077"), U"Sony HDR AS10/AS15", 40,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7219, 1, 0, 0}, {0, 0}}},
    {MakeGuid("B398C14D-39ED-4DBC-9004-B335A881C020"), U"Sony HDR AS10/AS15 (IN-Housing)", 41,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7343, 1, 0, 0}, {0, 0}}},
    {MakeGuid("43EA906E-6AFA-44A5-9DDC-25111C643237"), U"Sony FDR-X 1000 V", 46,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7126, 1, 0, 0}, {0, 0}}},
    {MakeGuid("8FDDD1A5-E1F4-48FF-B09F-43AFC07B3E17"), U"Sony FDR-X 1000 V (SteadyShot)", 47,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.725, 1, 0, 0}, {0, 0}}},
    {MakeGuid("88761334-B02D-4146-A01D-860C024E64AF"), U"Sony FDR AX-53", 48,
     {1920, 1080, 1140.66f, 1140.66f, 960.0f, 540.0f, 2, 0, {1.40426158719e-06, 1, 0, 0}, {0, 0}}},
    {MakeGuid("56F546EF-6984-4A49-B6D2-664A2984359E"), U"Sony FDR X3000", 49,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7157, 1, 0, 0}, {0, 0}}},
    {MakeGuid("5057CE9F-F555-4979-AFBB-88B5374A4E0A"), U"Panasonic HX-A500", 50,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7281, 1, 0, 0}, {0, 0}}},
    {MakeGuid("08BA0064-36B8-4937-9729-F9E1C11A4739"), U"Contour ROAM3 170\u00B0", 54,
     {1280, 960, 581.33f, 581.33f, 640.0f, 480.0f, 2, 0, {0.7405, 1, 0, 0}, {0, 0}}},
    {MakeGuid("94A72D6E-23B8-4A47-9FD0-02E3EA85913F"), U"Contour ROAM3 125\u00B0", 55,
     {1920, 1080, 1040.0f, 1040.0f, 960.0f, 540.0f, 2, 0, {0.76, 1, 0, 0}, {0, 0}}},
    {MakeGuid("E72AA79F-4E58-4CD4-9225-2CE435C6EED5"), U"Contour HD Mod1300", 51,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7312, 1, 0, 0}, {0, 0}}},
    {MakeGuid("04331DDD-0DCC-4242-BC4F-91E3740761A0"), U"Contour +2 720", 52,
     {1280, 720, 581.33f, 581.33f, 640.0f, 360.0f, 2, 0, {0.7095, 1, 0, 0}, {0, 0}}},
    {MakeGuid("3F3569E8-756D-4759-9A06-78314C030283"), U"Contour +2 1080", 53,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7219, 1, 0, 0}, {0, 0}}},
    {MakeGuid("8FFDC476-9707-4E93-B541-04F614267679"), U"Rollei S7 wide", 60,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7343, 1, 0, 0}, {0, 0}}},
    {MakeGuid("029F42AC-E0DD-431B-9508-32A21EDD921A"), U"Rollei S7 medium", 61,
     {1920, 1080, 1150.0f, 1150.0f, 960.0f, 540.0f, 2, 0, {0.7776, 1, 0, 0}, {0, 0}}},
    {MakeGuid("C263DDE4-862F-436D-BCA3-CB76888EEDFB"), U"Rollei S7 narrow", 62,
     {1920, 1080, 1510.0f, 1510.0f, 960.0f, 540.0f, 2, 0, {0.85, 1, 0, 0}, {0, 0}}},
    {MakeGuid("D6B0FBEF-D43C-458F-B184-987225427F71"), U"Rollei S7 small", 63,
     {1920, 1080, 1720.0f, 1720.0f, 960.0f, 540.0f, 2, 0, {0.8924, 1, 0, 0}, {0, 0}}},
    {MakeGuid("B4B2EEC7-324B-4878-A39E-F6D41BC2BC51"), U"Rollei S7 2.7/4k", 64,
     {2704, 1524, 1228.07f, 1228.07f, 1352.0f, 762.0f, 2, 0, {0.7157, 1, 0, 0}, {0, 0}}},
    {MakeGuid("11B2434A-FF98-4B6E-BC9B-33627F806DD4"), U"Rollei Bullet HD", 56,
     {1280, 720, 581.33f, 581.33f, 640.0f, 360.0f, 2, 0, {0.7281, 1, 0, 0}, {0, 0}}},
    {MakeGuid("C93131F2-B5C0-463F-B1E6-43082A332C94"), U"Rollei Bullet S5", 57,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7405, 1, 0, 0}, {0, 0}}},
    {MakeGuid("2BFE9989-CEDB-43A6-A060-C15939ED9129"), U"Rollei S40", 59,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7188, 1, 0, 0}, {0, 0}}},
    {MakeGuid("3739B52F-0184-4EAC-A665-80A3D92B5173"), U"Rollei S30", 58,
     {1920, 1080, 905.0f, 905.0f, 960.0f, 540.0f, 2, 0, {0.944798402021, 1, 0, 0}, {0, 0}}},
    {MakeGuid("A4F53B61-653B-4C0F-BC5D-87A9368A07E5"), U"Canon LEGRIA mini X wide", 65,
     {1920, 1080, 940.0f, 940.0f, 960.0f, 540.0f, 2, 0, {0.73, 1, 0, 0}, {0, 0}}},
    {MakeGuid("2F13592E-7EA8-4144-9AE5-7A177D941403"), U"Canon EOS C100", 66,
     {1920, 1080, 2150.0f, 2150.0f, 960.0f, 540.0f, 2, 0, {0.66, 1, 0, 0}, {0, 0}}},
    {MakeGuid("7DA6CAE3-7A05-447B-988F-7A9135419A2F"), U"Drift Innovations HD170", 67,
     {1280, 720, 581.33f, 581.33f, 640.0f, 360.0f, 2, 0, {0.7343, 1, 0, 0}, {0, 0}}},
    {MakeGuid("83785860-075A-4330-9992-2071714DC0E4"), U"Drift Ghost-S 90", 68,
     {1920, 1080, 1320.0f, 1320.0f, 960.0f, 540.0f, 2, 0, {0.81, 1, 0, 0}, {0, 0}}},
    {MakeGuid("D6CA98E5-04A0-4416-A61A-B760A0473B4A"), U"Drift Ghost-S 127", 69,
     {1920, 1080, 1060.0f, 1060.0f, 960.0f, 540.0f, 2, 0, {0.77, 1, 0, 0}, {0, 0}}},
    {MakeGuid("438ABA44-51FF-4BC9-96D4-8F8A2E48841E"), U"Drift Ghost-S 160", 70,
     {1920, 1080, 880.0f, 880.0f, 960.0f, 540.0f, 2, 0, {0.73, 1, 0, 0}, {0, 0}}},
    {MakeGuid("32704A27-B66B-4156-8DE8-4401DB4F6267"), U"Drift Stealth", 71,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7157, 1, 0, 0}, {0, 0}}},
    {MakeGuid("0F95D574-D175-4AC2-AAAB-2DBE03617947"), U"Somikon DV800 1080", 72,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7281, 1, 0, 0}, {0, 0}}},
    {MakeGuid("6E0ECFDB-1241-4650-8729-2CC7DB87A4AC"), U"Somikon DV800 720", 73,
     {1280, 720, 581.33f, 581.33f, 640.0f, 360.0f, 2, 0, {0.7405, 1, 0, 0}, {0, 0}}},
    {MakeGuid("C4D3E0A4-C74E-4D81-BB9D-E57CAD0BCFC1"), U"Somikon DV78.night 720", 74,
     {1280, 720, 581.33f, 581.33f, 640.0f, 360.0f, 2, 0, {0.7188, 1, 0, 0}, {0, 0}}},
    {MakeGuid("F7CC806E-6E9D-45D7-BE47-17B96625804E"), U"Vivitar DVR 785HD 720", 75,
     {1280, 720, 581.33f, 581.33f, 640.0f, 360.0f, 2, 0, {0.7312, 1, 0, 0}, {0, 0}}},
    {MakeGuid("FDDBEF76-65A4-4B68-9B2C-6F862CACD7E8"), U"HP ac200 (IN-Housing) 1080", 76,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7095, 1, 0, 0}, {0, 0}}},
    {MakeGuid("904A2520-189E-453A-80D1-B45ABD98EC7E"), U"Ion Air Pro 720", 77,
     {1280, 720, 581.33f, 581.33f, 640.0f, 360.0f, 2, 0, {0.7219, 1, 0, 0}, {0, 0}}},
    {MakeGuid("E053E9A2-37BC-43E3-A01C-C3F70B4F9C60"), U"Ion Air Pro 1080", 78,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7343, 1, 0, 0}, {0, 0}}},
    {MakeGuid("634074BA-C070-43B8-A665-F0A68A30B552"), U"Garmin VIRB 1080", 79,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7126, 1, 0, 0}, {0, 0}}},
    {MakeGuid("959CCEE0-BDB2-4364-BB5E-69DB988451C1"), U"Toshiba X-Sports 1080", 80,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.725, 1, 0, 0}, {0, 0}}},
    {MakeGuid("BCC93864-3FF8-464C-9AB0-D3626C620003"), U"Braun Master / AEE S51 wide", 84,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7374, 1, 0, 0}, {0, 0}}},
    {MakeGuid("A0F31E68-B887-44BF-8A6E-CFAAE12A89DD"), U"Braun Master / AEE S51 medium", 81,
     {1920, 1080, 1150.0f, 1150.0f, 960.0f, 540.0f, 2, 0, {0.7807, 1, 0, 0}, {0, 0}}},
    {MakeGuid("0CBDDB2A-F5D6-4B73-B96A-599B19DCD8CB"), U"Braun Master / AEE S51 narrow", 82,
     {1920, 1080, 1510.0f, 1510.0f, 960.0f, 540.0f, 2, 0, {0.8531, 1, 0, 0}, {0, 0}}},
    {MakeGuid("8D9B9AF4-4215-48DA-AE43-C9C275BBAB5B"), U"Braun Master / AEE S51 little", 83,
     {1920, 1080, 1720.0f, 1720.0f, 960.0f, 540.0f, 2, 0, {0.8955, 1, 0, 0}, {0, 0}}},
    {MakeGuid("BBFBEA6B-D70C-4AC7-AA06-EAFF45647BB9"), U"ActionPro X7 wide", 85,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7188, 1, 0, 0}, {0, 0}}},
    {MakeGuid("092DD1B5-77BD-4689-A70D-E772CB7FA9E9"), U"ActionPro X7 medium", 86,
     {1920, 1080, 1150.0f, 1150.0f, 960.0f, 540.0f, 2, 0, {0.7962, 1, 0, 0}, {0, 0}}},
    {MakeGuid("7BBE505B-C065-471C-B0B4-8F4937BC79AF"), U"ActionPro X7 narrow", 87,
     {1920, 1080, 1510.0f, 1510.0f, 960.0f, 540.0f, 2, 0, {0.8345, 1, 0, 0}, {0, 0}}},
    {MakeGuid("A9992BA1-BA47-43CE-A641-737E7C2EC288"), U"GoXtreme Wifi Control", 88,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7219, 1, 0, 0}, {0, 0}}},
    {MakeGuid("B59EDBAE-090D-4808-A3C7-4D746A08732C"), U"Mobius Lens-A Wide", 89,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7343, 1, 0, 0}, {0, 0}}},
    {MakeGuid("096F8AAA-2833-47E4-B3AA-1784B89E2932"), U"Mobius Lens-A Narrow 1080", 90,
     {1920, 1080, 1510.0f, 1510.0f, 960.0f, 540.0f, 2, 0, {0.8376, 1, 0, 0}, {0, 0}}},
    {MakeGuid("EA9F0A0F-B446-4C5C-AF62-079A5916F327"), U"Mobius Lens-B Wide", 91,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.725, 1, 0, 0}, {0, 0}}},
    {MakeGuid("1AA1E595-3216-4721-91EA-1499E09CEF68"), U"Mobius Lens-B Narrow 1080", 92,
     {1920, 1080, 1510.0f, 1510.0f, 960.0f, 540.0f, 2, 0, {0.8624, 1, 0, 0}, {0, 0}}},
    {MakeGuid("36705F3C-81E7-489B-96AB-FF4F2B9531DC"), U"Mobius Lens-C Wide", 93,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7157, 1, 0, 0}, {0, 0}}},
    {MakeGuid("85B4ACE1-DF98-41DC-ABB7-FF8F5E372CAC"), U"Mobius Lens-C Narrow 1080", 94,
     {1920, 1080, 1510.0f, 1510.0f, 960.0f, 540.0f, 2, 0, {0.8531, 1, 0, 0}, {0, 0}}},
    {MakeGuid("8D15D4D6-D6EE-4C36-9C05-9EFA1955D1FF"), U"Foxeer Legend 1 Narrow", 95,
     {1920, 1080, 1510.0f, 1510.0f, 960.0f, 540.0f, 2, 0, {0.8655, 1, 0, 0}, {0, 0}}},
    {MakeGuid("4D688A22-42E2-4279-B438-634F6E968AFB"), U"Foxeer Legend 1 Medium", 96,
     {1920, 1080, 1150.0f, 1150.0f, 960.0f, 540.0f, 2, 0, {0.7838, 1, 0, 0}, {0, 0}}},
    {MakeGuid("0ACD9D0C-CE07-4E4C-B378-E50424487FA3"), U"Foxeer Legend Wide", 97,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7312, 1, 0, 0}, {0, 0}}},
    {MakeGuid("81198B5E-8908-4EF2-9DF1-5C271A2BE520"), U"SJcam 5000x Wide 170", 98,
     {1280, 720, 581.33f, 581.33f, 640.0f, 360.0f, 2, 0, {0.7095, 1, 0, 0}, {0, 0}}},
    {MakeGuid("A582DE33-4BFA-49B9-8B93-B972DD160E2C"), U"SJcam SJ5000 Plus", 99,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7219, 1, 0, 0}, {0, 0}}},
    {MakeGuid("B7695C11-8CA9-46BC-B229-24FF8A3049BE"), U"SJcam M10 / 4000", 100,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7343, 1, 0, 0}, {0, 0}}},
    {MakeGuid("673ECD26-2F48-4C5A-9296-3CE3DC6F3D9C"), U"RunCam2", 101,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7126, 1, 0, 0}, {0, 0}}},
    {MakeGuid("381BC8D5-AEBF-43A4-97A7-FFA6BE74B73A"), U"Veho MUVI K-Series 80", 102,
     {1920, 1080, 1380.0f, 1380.0f, 960.0f, 540.0f, 2, 0, {0.82, 1, 0, 0}, {0, 0}}},
    {MakeGuid("ADD3C2DE-A404-4B3E-9617-809A6F335912"), U"Veho MUVI K-Series 100", 103,
     {1920, 1080, 1160.0f, 1160.0f, 960.0f, 540.0f, 2, 0, {0.79, 1, 0, 0}, {0, 0}}},
    {MakeGuid("DAB00D73-B214-486B-85DD-798B1C949559"), U"Veho MUVI K-Series 120", 104,
     {1920, 1080, 1010.0f, 1010.0f, 960.0f, 540.0f, 2, 0, {0.76, 1, 0, 0}, {0, 0}}},
    {MakeGuid("D856DFA1-BF56-4EE3-BEC4-06A2003115DC"), U"Veho MUVI K-Series 140", 105,
     {1920, 1080, 905.0f, 905.0f, 960.0f, 540.0f, 2, 0, {0.74, 1, 0, 0}, {0, 0}}},
    {MakeGuid("EF6F6C3F-32AB-4E92-B719-21736B023658"), U"Eken H8R", 106,
     {3600, 2025, 1635.0f, 1635.0f, 1800.0f, 1012.5f, 2, 0, {0.7405, 1, 0, 0}, {0, 0}}},
    {MakeGuid("0D469BF8-962C-40F9-B0C2-CD5C70F3291A"), U"YI 4K", 109,
     {1920, 1080, 872.0f, 872.0f, 960.0f, 540.0f, 2, 0, {0.7188, 1, 0, 0}, {0, 0}}},
    {MakeGuid("7AABDDAD-AD5E-42D5-9878-CC5D39065721"), U"Ollivan GIT2 120", 107,
     {1920, 1080, 1005.0f, 1005.0f, 960.0f, 540.0f, 2, 0, {0.76, 1, 0, 0}, {0, 0}}},
    {MakeGuid("1E7AD2DC-8CFA-49A1-8752-99E2CF946401"), U"Ollivan GIT2 170", 108,
     {1920, 1080, 850.0f, 850.0f, 960.0f, 540.0f, 2, 0, {0.71, 1, 0, 0}, {0, 0}}},
};

// Guards the table reads that use a caller's index. Row 0 counts as a valid row. The -1 that the
// searches return on failure is out of range, so passing it straight to a getter gives
// QUILLANE_E_INVALIDARG and reads nothing.
bool InCameraRange(int32_t index) { return index >= 0 && index < kStaticCameraCount; }
// Preset numbers do not start at 0: only 35 to 48 have a record here. QuillaneGetProfileNums
// answers kProfileCount, the end of the range and not the number of records, so a caller looping
// from 0 gets a refusal for 0 to 34.
bool InProfileRange(int32_t index) { return index >= kFirstBuiltInProfile && index < kProfileCount; }

// Counts the char32_t elements before the terminating zero. The name must not be null. Each
// element is a whole code point, so the degree sign in a camera name counts as one, and "Non"
// gives 3. The terminator is not included, which the size test in GetStaticCameraIntrinsicName
// allows for.
size_t NameLength(const char32_t* name) {
    size_t n = 0;
    while (name[n]) ++n;
    return n;
}

}  // namespace

// Translates the public preset number into an array position, or answers null when there is none.
// The pointer leads into the constant table, so it stays valid for as long as the library is
// loaded and must be neither freed nor written through.
const T_SettingsB* GetBuiltInProfile(int32_t index) {
    // The table has no entries for the lower numbers, so the first number is subtracted: preset 35
    // is element 0 and preset 48 is element 13. The range test has to come first, because preset
    // 34 would otherwise read element -1.
    return InProfileRange(index) ? &kBuiltInProfiles[index - kFirstBuiltInProfile] : nullptr;
}

// Gives access to the intrinsic part of a row without copying it. The Id, Name and Enum are not
// reachable through this pointer, which is why the ID and name getters index the table themselves.
// Null means that the index is out of range.
const T_CameraIntrinsic* GetStaticCameraIntrinsicRow(int32_t index) {
    return InCameraRange(index) ? &kStaticCameraTable[index].Intrinsic : nullptr;
}

// ---- Behind the table exports -------------------------------------------------------------------

int32_t GetStaticCameraIntrinsic(int32_t index, T_CameraIntrinsic* out) {
    // The row lookup does the range check, so no separate test of the index is needed. The target
    // pointer is not tested here: the export has done so, and any other caller must pass a valid
    // one.
    const T_CameraIntrinsic* row = GetStaticCameraIntrinsicRow(index);
    // Leaves before anything is written, so the caller's record keeps its old content when the
    // index is bad.
    if (!row) return QUILLANE_E_INVALIDARG;
    // Copies the whole record, the trailing zero fields included. The caller owns its copy and can
    // change it without touching the table.
    std::memcpy(out, row, sizeof(T_CameraIntrinsic));
    return QUILLANE_S_OK;
}

int32_t GetStaticCameraIntrinsicID(int32_t index, T_QuillaneGuid* out) {
    // The index is tested directly, since the row helper would give only the intrinsic part and
    // not the Id.
    if (!InCameraRange(index)) return QUILLANE_E_INVALIDARG;
    // A byte copy, because the public GUID type and the internal one are different types. The
    // assertion near the top of the file keeps the two sizes equal, so the copy neither overruns
    // the target nor leaves part of it unset.
    std::memcpy(out, &kStaticCameraTable[index].Id, sizeof(T_QuillaneGuid));
    return QUILLANE_S_OK;
}

int32_t GetStaticCameraIntrinsicName(int32_t index, uint32_t* dest, int32_t destSize) {
    // Has to come before the name is fetched, as the next statement reads the table with this
    // index.
    if (!InCameraRange(index)) return QUILLANE_E_INVALIDARG;
    const char32_t* name = kStaticCameraTable[index].Name;
    // The length is needed before anything is written, so that a target that is too small can be
    // refused as a whole. The name is never cut short to fit.
    const size_t length = NameLength(name);
    // destSize is in bytes and an element takes 4, so the division gives the whole elements that
    // fit, and a remainder is dropped. There must be more of them than characters, to leave room
    // for the terminator. "Non" has length 3: 16 bytes give 4 elements and pass, while 15 bytes
    // give 3 and are refused. The sign is tested first because -4 / 4 = -1 would become a huge
    // size_t and pass.
    if (destSize < 0 || static_cast<size_t>(destSize / 4) <= length) return QUILLANE_E_INVALIDARG;
    // Runs up to and including length, so the terminating zero is copied too. For "Non" this
    // writes 4 elements, or 16 bytes. Elements of the target beyond that keep their old content,
    // so the caller must read up to the zero and not up to destSize.
    for (size_t i = 0; i <= length; ++i) dest[i] = static_cast<uint32_t>(name[i]);
    return QUILLANE_S_OK;
}

// Finds the table index for an Enum value by searching from the last row to the first. The
// direction decides between duplicates: the value 2 is in rows 1 and 2, and the answer is 2.
// Turning the loop round would change that answer to 1. The result is unrelated to the value in
// general: 1 gives row 22, and 19 gives row 3.
int32_t FindStaticCameraIntrinsicEnum(int32_t value) {
    // The counter must be signed. The loop ends when it falls below 0, which an unsigned counter
    // would never do.
    for (int32_t i = kStaticCameraCount - 1; i >= 0; --i) {
        // Enum is stored with 64 bits and narrowed to the width of the argument for the
        // comparison. An Enum added to the table must therefore fit in 32 bits, or it could match
        // a value that it does not equal.
        if (static_cast<int32_t>(kStaticCameraTable[i].Enum) == value) return i;
    }
    // Callers must compare with -1 and not test for zero, because index 0 is a real row and a
    // possible answer.
    return -1;
}

// The same backward search with the Id as the key, so if two rows ever shared an Id, the higher
// index would be the answer. The index found can be passed to the other getters. This key does not
// depend on the row order, so it suits a stored choice of camera better than the index does.
int32_t FindStaticCameraIntrinsicGuid(const T_QuillaneGuid& guid) {
    for (int32_t i = kStaticCameraCount - 1; i >= 0; --i) {
        // IsEqualGuid is given addresses of two different types, one from the table and one from
        // the public interface. This relies on both having the same size and layout.
        if (IsEqualGuid(&kStaticCameraTable[i].Id, &guid)) return i;
    }
    // Reached only after every row has been compared. An unknown GUID is an ordinary result here,
    // so nothing is reported as an error.
    return -1;
}

// Replaces the caller's settings with a preset. The lookup gives null for a number outside 35 to
// 48, and this is the only range check on the way from the export to the table.
bool ApplyProfile(int32_t index, T_SettingsB* settings) {
    const T_SettingsB* preset = GetBuiltInProfile(index);
    if (!preset) {
        // The name of the export is written out, as __func__ would give the name of this inner
        // function. Only a bad index is reported. A null record is answered with false and no
        // message.
        ExportError("QuillaneApplyProfile", __LINE__, "Invalid Index\n");
        return false;
    }
    // Comes after the index check, so that a call with both arguments wrong still reports the
    // index. It must stay ahead of the copy, which writes through the pointer.
    if (!settings) return false;
    // The whole record is overwritten, so settings made before the call do not survive, and
    // changes to a preset have to be made afterwards. On both failure paths above, the record is
    // left as it was.
    std::memcpy(settings, preset, sizeof(T_SettingsB));
    return true;
}

// Tells which preset a record is equal to, or -1 when there is none. It undoes ApplyProfile: after
// preset 40 has been applied, an unchanged record gives 40. Changing any single field makes it -1,
// as there is no search for the nearest preset.
int32_t FindProfile(const T_SettingsB& settings) {
    // Runs from 48 down to 35. The fourteen records all differ, so the direction does not affect
    // the answer now. If a preset were added that repeats another, the higher number would be
    // found. The loop stays inside the valid range, which is why the result of GetBuiltInProfile
    // is used without a null test.
    for (int32_t i = kProfileCount - 1; i >= kFirstBuiltInProfile; --i) {
        // Compares every byte without tolerance, and one field can decide: presets 47 and 48
        // differ only in BorderParam, 0x3 against 0x7. Any padding in the record would count as
        // well, so a record copied whole from a preset compares more reliably than one filled in
        // field by field.
        if (std::memcmp(GetBuiltInProfile(i), &settings, sizeof(T_SettingsB)) == 0) return i;
    }
    return -1;
}

// Tests a record against one given preset, using the same byte comparison as FindProfile. As the
// presets all differ, a record can be the same as at most one of them.
bool IsSameProfile(int32_t index, const T_SettingsB* settings) {
    const T_SettingsB* preset = GetBuiltInProfile(index);
    if (!preset) {
        // Reported under the name of the export, as in ApplyProfile. The message is what separates
        // a bad index from a record that merely differs, since both answer false.
        ExportError("QuillaneIsSameProfile", __LINE__, "Invalid Index\n");
        return false;
    }
    // Needed before the comparison, which reads the full size of the record through this pointer.
    // A null record counts as not the same and is not reported.
    if (!settings) return false;
    // memcmp gives 0 for equal bytes, so the test against 0 turns it into true for a match. The
    // sign of any other result has no meaning here.
    return std::memcmp(preset, settings, sizeof(T_SettingsB)) == 0;
}

}  // namespace Orvane::Quillane
