// Media GUIDs: stream types, states, formats, frame packings, camera types, split-screen modes,
// colorimetries, codecs and the other media notions, plus the ids of the built-in camera
// intrinsics. Every value is fixed once for the whole system; all code uses these constants.
#pragma once

#include "runtime/Guid.h"

namespace Orvane::Media {

using Tessary::GUID;
using Tessary::MakeGuid;

// ---- Named by GetMediaGuidName (166 entries, in table order) ----

// Stream types
inline constexpr GUID StreamType = MakeGuid("D06937C8-5CFC-4B32-91A6-E991160E2F52");
// A group and its members are linked by their names alone. StreamType is row 0 of the name table
// and this is row 1, yet the two values share no pattern, so membership has to be tested by
// comparing with each member.
inline constexpr GUID StreamType_Video = MakeGuid("46F93CDC-7752-408A-9214-0F543F7FBE9C");
// Row 2, the end of the stream types. A third kind of stream would need a constant here, a row in
// kMediaGuidNames and a new number in its static_assert.
inline constexpr GUID StreamType_Audio = MakeGuid("6D0D2095-A19A-4C0B-887B-CE4CF289BFAB");

// Media status
inline constexpr GUID MediaStatusType = MakeGuid("E22BAA83-3D7D-43C1-A9A4-E1E9D26F8675");
// Stopping and Stopped, like Pausing and Paused, are separate ids. A comparison with Stopped does
// not match a stream that is still Stopping, so code waiting for the end of a change has to name
// the state it means.
inline constexpr GUID MediaStatusType_Stopping = MakeGuid("40909E04-B8C4-4670-A924-C241CE269FA0");
inline constexpr GUID MediaStatusType_Stopped = MakeGuid("B50EAD36-6E29-4207-B3FA-10DD7322E4B0");
inline constexpr GUID MediaStatusType_Pausing = MakeGuid("61E54C91-F694-4E6C-8B88-4D2B3534CE24");
inline constexpr GUID MediaStatusType_Paused = MakeGuid("F14F0F73-1679-47EB-98E5-4DBC0CDF9F20");
// By its contract in FrameViewer.h, the sequential Show goes on only while the video status is
// running. Paused, Completed and Error are all different GUIDs from this one, so each of them
// counts as not running.
inline constexpr GUID MediaStatusType_Running = MakeGuid("743FA6A7-2092-4480-BA33-9021067F2041");
inline constexpr GUID MediaStatusType_Ready = MakeGuid("1ACF061C-3A79-4AB3-BB84-2359999C95F3");
// A state to be compared like the others, not an HRESULT: it holds no failure code, so the reason
// for an error has to come from somewhere else.
inline constexpr GUID MediaStatusType_Error = MakeGuid("946D57A7-FC21-4E8C-9CE9-D0C035DA62BD");
// Row 11, the last of the nine status entries (rows 3 to 11). It is distinct from Stopped, so a
// test for one does not cover the other.
inline constexpr GUID MediaStatusType_Completed = MakeGuid("91031AC4-BF74-48FA-B043-5B0B9B2C1DCA");

// Format components
inline constexpr GUID MediaFormatComponent_Chroma = MakeGuid("7B47289E-45FF-4D90-8E6F-C965FF483133");
inline constexpr GUID MediaFormatComponent_Luminance = MakeGuid("39971A4E-82A1-464E-8161-79F70E0B3996");
inline constexpr GUID MediaFormatComponent_ChromaLuminance = MakeGuid("0E93C65E-71BA-40CA-82A7-C2AC2FE14086");

// Split-screen values
inline constexpr GUID MediaSplitscreenValue_OnlySource = MakeGuid("16790B5F-BE57-4E43-B120-F4441B20CBC9");
inline constexpr GUID MediaSplitscreenValue_OnlyTarget = MakeGuid("30DA378D-354D-4FD6-97F9-50A263CBDFF8");
// LeftToRight and LeftToRightSplit are two values, as are TopToBottom and TopToBottomSplit. A
// switch over the modes has to handle both forms.
inline constexpr GUID MediaSplitscreenValue_LeftToRight = MakeGuid("0397D745-14BE-410D-B153-726CD5322540");
inline constexpr GUID MediaSplitscreenValue_TopToBottom = MakeGuid("31FD085A-94D2-4F8D-8BC7-9881BE073474");
inline constexpr GUID MediaSplitscreenValue_LeftToRightSplit = MakeGuid("45C65D11-E278-48E4-89C5-F6B1BC298B01");
inline constexpr GUID MediaSplitscreenValue_TopToBottomSplit = MakeGuid("52766CDF-8091-47C0-BEC8-44D995044A41");
// The two overlay values mirror each other, one for the source and one for the target. Exchanging
// source and target therefore means exchanging these ids too, as with OnlySource and OnlyTarget.
inline constexpr GUID MediaSplitscreenValue_SourceWithOverlay = MakeGuid("FDF8F834-D847-406F-B8B6-D96EB83CC2C0");
inline constexpr GUID MediaSplitscreenValue_TargetWithOverlay = MakeGuid("B27BF149-4B98-420C-8B0A-B5DB94425B36");
// The reversed directions exist only in the Split form: there is no plain RightToLeft or
// BottomToTop to go with LeftToRight and TopToBottom. Code that reverses a direction must allow
// for that.
inline constexpr GUID MediaSplitscreenValue_RightToLeftSplit = MakeGuid("D95161CD-7321-47D7-870F-D2ECE2940EEF");
inline constexpr GUID MediaSplitscreenValue_BottomToTopSplit = MakeGuid("BD473339-E14E-49C8-BEFF-757F9E49240C");
// The four Part values name one side each and have no counterpart for the whole picture among
// them. They close the group as rows 25 to 28.
inline constexpr GUID MediaSplitscreenValue_LeftPart = MakeGuid("585BC0AE-81A5-4C9B-B124-197B2BB457F9");
inline constexpr GUID MediaSplitscreenValue_RightPart = MakeGuid("E7C33333-4229-40E2-B51B-F252FAF47432");
inline constexpr GUID MediaSplitscreenValue_TopPart = MakeGuid("E2DD85E5-15BC-41BA-8933-52034F7866EB");
inline constexpr GUID MediaSplitscreenValue_BottomPart = MakeGuid("260CDE0D-3D85-4ADF-8AAD-2D1E29578796");

// Video formats
inline constexpr GUID MediaFormat_BGRA_UNIT8 = MakeGuid("292FC1B3-3C60-4481-B3EB-0EDD8AD440A7");
// Not an alias of BGRA_UNIT8, although the two names differ in one letter. Code that accepts both
// has to compare with both.
inline constexpr GUID MediaFormat_BGRX_UNIT8 = MakeGuid("76DDEB17-B352-4C9F-9A38-C12691EE0AF5");
inline constexpr GUID MediaFormat_BGR_UNIT8 = MakeGuid("8E172EEE-3185-4472-87B4-989A1FC2DEDB");
// Three-channel formats with 16-bit samples come in both orders, BGR and RGB. With UNIT8 samples
// there is only BGR, so a conversion that keeps the order cannot go from RGB_UNIT16 to an 8-bit
// RGB id.
inline constexpr GUID MediaFormat_BGR_UNIT16 = MakeGuid("B80E8BD4-2822-4593-880D-FDE12712C342");
inline constexpr GUID MediaFormat_RGB_UNIT16 = MakeGuid("49F401D8-0ED9-470C-9B36-ED55A9356449");
inline constexpr GUID MediaFormat_BGRA_UNIT16 = MakeGuid("D5C3B237-2A4A-491D-862C-2928329193A4");
// BGRA is the only four-channel colour order here with a FLOAT32 variant; ARGB stops at UNIT16.
// Code that picks a float format for ARGB input must therefore change the channel order as well.
inline constexpr GUID MediaFormat_BGRA_FLOAT32 = MakeGuid("9F6DC92E-23DE-4DF6-BC94-D65CAAC03EE8");
inline constexpr GUID MediaFormat_ARGB_UNIT8 = MakeGuid("3F7608FC-E3DB-441A-BA33-9FA8E2FCAAA9");
inline constexpr GUID MediaFormat_ARGB_UNIT16 = MakeGuid("410F9C7E-C725-46F8-80C2-3AFD06346DA8");
// The name without a suffix does not state the sample type, unlike the INT16 and FLOAT32 variants
// that follow. VUY444 below has the same three variants without the A.
inline constexpr GUID MediaFormat_VUYA444 = MakeGuid("5D589171-F9F5-4D1F-A16F-D597887CDCA1");
inline constexpr GUID MediaFormat_VUYA444_INT16 = MakeGuid("07DEDBF7-16FB-4091-B34E-C64827BDDBA2");
inline constexpr GUID MediaFormat_VUYA444_FLOAT32 = MakeGuid("8EDAE6B0-99C8-4CD7-A57D-CF97E0D18BC0");
inline constexpr GUID MediaFormat_VUY444 = MakeGuid("2B304935-3300-40A2-AFEA-C4BA199E4E51");
inline constexpr GUID MediaFormat_VUY444_INT16 = MakeGuid("11811B33-5947-4BD8-9900-CD5F7AD5B14B");
inline constexpr GUID MediaFormat_VUY444_FLOAT32 = MakeGuid("96F71C1E-60B4-44AD-AD14-262E49F96B19");
// This order has six ids: the bare one, INT10, and the A12 and P2 forms with one further variant
// each. UYVY422 has a single id, so a swap of the byte order has a target only for the bare form.
inline constexpr GUID MediaFormat_YUYV422 = MakeGuid("0BD77A64-ECD5-4F79-A278-D7B1035EB7A9");
inline constexpr GUID MediaFormat_YUYV422_INT10 = MakeGuid("52CA8AC2-EFF0-4905-A1B6-B2693D0DC5F7");
inline constexpr GUID MediaFormat_YUYV422A12 = MakeGuid("09E764EA-9669-4A59-A7A6-6D86A4B862F6");
inline constexpr GUID MediaFormat_YUYV422A12_INT10 = MakeGuid("C341257B-CA3E-484E-83F7-77D84C0A2A6C");
// P2 is part of a video format's name here. It is unrelated to the audio formats
// MediaFormat_P2_SINT16 and MediaFormat_P2_FLOAT32, so a search for "P2" finds both kinds.
inline constexpr GUID MediaFormat_YUYV422P2 = MakeGuid("F6911737-FEC1-404E-BE8C-9D32F2188228");
inline constexpr GUID MediaFormat_YUYV422P2_INT16 = MakeGuid("9338DC2D-BE84-4DB9-A2E2-36BD39BC0B58");
inline constexpr GUID MediaFormat_UYVY422 = MakeGuid("98C1336D-C73F-449B-831C-6F523AF0F306");
// Gray and Alpha have the same three sample types, UNIT8, UNIT16 and FLOAT32, but different ids.
// One-channel data must keep the right family, because a comparison of ids treats them as
// unrelated.
inline constexpr GUID MediaFormat_Gray_UNIT8 = MakeGuid("9F6666B2-97EE-4B90-BA12-AAFB94D1B7D2");
inline constexpr GUID MediaFormat_Gray_UNIT16 = MakeGuid("ECD52320-B111-4EEA-8F32-382C5B06CF9E");
inline constexpr GUID MediaFormat_Gray_FLOAT32 = MakeGuid("A46A308E-6C19-49F7-A3D7-B9F6D13B0716");
inline constexpr GUID MediaFormat_UV_FLOAT32 = MakeGuid("141D71FC-05CF-4F82-A5B7-55C501F6C812");
// The only video format with the suffix SINT16, which otherwise marks audio formats. The suffix
// alone therefore does not tell audio from video.
inline constexpr GUID MediaFormat_UV_SINT16 = MakeGuid("5517BAF6-554E-4E5B-82AA-B0B23DFE20F4");
// In the usual meaning of 4:2:0, chroma has half the width and half the height: a 1920 x 1080
// picture has chroma planes of 960 x 540. With 4:2:2 they are 960 x 1080, with 4:4:4 the full 1920
// x 1080.
inline constexpr GUID MediaFormat_YUV420P = MakeGuid("1FCDDFDC-265B-414A-8043-28F341A1B29E");
inline constexpr GUID MediaFormat_YUV422P = MakeGuid("18BAAE41-51BC-40FD-AA6A-4F5B6FA2B4CE");
inline constexpr GUID MediaFormat_YUV444P = MakeGuid("72EF2ABA-F464-424C-8651-F7208BAAA971");
// INT10 exists among the planar YUV formats for 4:2:2 alone, while INT16 covers 4:2:2 and 4:4:4.
// YUV420P has neither, so a deeper format for it also means another chroma size.
inline constexpr GUID MediaFormat_YUV422P_INT10 = MakeGuid("3310485A-0E71-4448-9816-4BD641631743");
inline constexpr GUID MediaFormat_YUV422P_INT16 = MakeGuid("E5BC8621-14CC-49E4-BAEF-8FEBD61406E1");
inline constexpr GUID MediaFormat_YUV444P_INT16 = MakeGuid("96D5F77C-E2C3-4E14-B4C0-6B6E5C45CCE4");
// The planar format with alpha has only this INT16 form. There is no bare YUVA444P, so dropping
// the suffix does not lead to another id as it does for YUV444P_INT16.
inline constexpr GUID MediaFormat_YUVA444P_INT16 = MakeGuid("DC0F9835-C4EF-4C55-B8D5-FEF6CA230CA7");
inline constexpr GUID MediaFormat_Alpha_UNIT8 = MakeGuid("A975F72A-6C80-45E2-BE7B-A53054E610F1");
inline constexpr GUID MediaFormat_Alpha_UNIT16 = MakeGuid("A139C977-4A7D-47ED-B360-9F3409438D4C");
// Row 65, the last video format; the audio formats start at row 66. The constants for both share
// the prefix MediaFormat_, so the prefix does not tell the kinds apart.
inline constexpr GUID MediaFormat_Alpha_FLOAT32 = MakeGuid("5BFE01FA-43C3-4EDD-A19D-8D6486977E10");

// Audio formats: interleaved C<n>, planar P<n>
inline constexpr GUID MediaFormat_C1_SINT16 = MakeGuid("76704246-B9CB-4335-B8D9-93CCFFF0C2AF");
inline constexpr GUID MediaFormat_C1_SINT32 = MakeGuid("D11D2977-88F2-4CDC-A480-12437C0016A8");
inline constexpr GUID MediaFormat_C1_FLOAT32 = MakeGuid("13AE724B-35F0-41E8-9C2D-8FA50E3752A0");
// Interleaved samples of one instant lie side by side, so a step to the next instant is channels
// times sample size: 2 * 2 = 4 bytes here, and 6 * 4 = 24 bytes for C6_FLOAT32.
inline constexpr GUID MediaFormat_C2_SINT16 = MakeGuid("029A12EA-FE12-4FF0-A49B-CB9FA3706B22");
inline constexpr GUID MediaFormat_C2_SINT32 = MakeGuid("8DB2BAEA-A38A-4B26-8A3A-460150F0BD5D");
inline constexpr GUID MediaFormat_C2_FLOAT32 = MakeGuid("46981B13-B0A5-4E6A-A562-A288FE7CDA45");
inline constexpr GUID MediaFormat_C3_SINT16 = MakeGuid("9D722A2D-47F5-4D43-853B-823810DA224B");
inline constexpr GUID MediaFormat_C3_SINT32 = MakeGuid("DE3A4278-64AE-4B8A-BCC3-3A4D4588782C");
inline constexpr GUID MediaFormat_C3_FLOAT32 = MakeGuid("4BC83B88-9114-46EA-A169-DB3A71C4E636");
inline constexpr GUID MediaFormat_C4_SINT16 = MakeGuid("7060F577-3893-4C09-89EE-558708F9623C");
inline constexpr GUID MediaFormat_C4_SINT32 = MakeGuid("1D077961-F749-4F54-88FB-7D21437B3052");
inline constexpr GUID MediaFormat_C4_FLOAT32 = MakeGuid("93E6B129-61EE-472E-897A-12248B580DC1");
inline constexpr GUID MediaFormat_C5_SINT16 = MakeGuid("72AEFB35-A20B-4992-B487-C9900D381B16");
inline constexpr GUID MediaFormat_C5_SINT32 = MakeGuid("20B669BC-1E82-45F5-9588-DC7E8DAA9CE3");
inline constexpr GUID MediaFormat_C5_FLOAT32 = MakeGuid("8868AF51-C63A-444A-B62D-6D53EEFA90FC");
// The number in the name is a channel count and gives no speaker positions. Six channels can stand
// for different arrangements; positions have names of their own in the LayoutB enum of
// MediaGuidNames.h.
inline constexpr GUID MediaFormat_C6_SINT16 = MakeGuid("F3635464-0E7C-467C-8A42-261E396FC328");
inline constexpr GUID MediaFormat_C6_SINT32 = MakeGuid("06CA06FB-9D6A-4B98-AC9B-B65E3A4655C7");
inline constexpr GUID MediaFormat_C6_FLOAT32 = MakeGuid("94435EC4-CADA-4265-9BBD-47C73AB27849");
inline constexpr GUID MediaFormat_C7_SINT16 = MakeGuid("F67C9725-E7FB-4C41-9CF5-9234721B796D");
inline constexpr GUID MediaFormat_C7_SINT32 = MakeGuid("0D1F748C-3EE2-4AF7-8EEF-3DC85D410DA2");
inline constexpr GUID MediaFormat_C7_FLOAT32 = MakeGuid("13831FFB-18F4-4014-8076-39F40F39A250");
inline constexpr GUID MediaFormat_C8_SINT16 = MakeGuid("AF6CAD84-67E7-46AC-B5AA-F53387E25535");
inline constexpr GUID MediaFormat_C8_SINT32 = MakeGuid("312987E0-6110-4A4C-9BC3-0C8E1E977C0A");
inline constexpr GUID MediaFormat_C8_FLOAT32 = MakeGuid("7466193C-7432-444F-A6DF-FA30533DD92B");
// Planar formats keep one run of samples per channel: 480 samples of P2_SINT16 are two planes of
// 960 bytes each. They start at two channels, since with one channel planar and interleaved are
// the same layout.
inline constexpr GUID MediaFormat_P2_SINT16 = MakeGuid("1A9CFC99-02EE-4631-A457-2DDDF5008560");
inline constexpr GUID MediaFormat_P3_SINT16 = MakeGuid("285F52DA-BE87-4E80-8781-65967AD1F79E");
inline constexpr GUID MediaFormat_P4_SINT16 = MakeGuid("6E097462-F888-46C4-BED3-9BD51B1D4405");
inline constexpr GUID MediaFormat_P5_SINT16 = MakeGuid("2CB43FC9-CF1D-4AED-9389-D9899C7234AA");
inline constexpr GUID MediaFormat_P6_SINT16 = MakeGuid("BCB4E051-B33A-4BB9-8FD6-FD926773BD4A");
inline constexpr GUID MediaFormat_P7_SINT16 = MakeGuid("94B36995-B013-4AD1-ADBD-046701C63AA0");
inline constexpr GUID MediaFormat_P8_SINT16 = MakeGuid("8DBDA001-C021-40E9-9659-547870367E77");
// Planar formats have no SINT32 variant, so C2_SINT32 has no planar partner. The rows go by sample
// type first: P2 to P8 as SINT16 in rows 90 to 96, then as FLOAT32 in rows 97 to 103.
inline constexpr GUID MediaFormat_P2_FLOAT32 = MakeGuid("BC073D4A-6970-4284-9EC2-06B7D6A13568");
inline constexpr GUID MediaFormat_P3_FLOAT32 = MakeGuid("8DDE0902-F816-4CDA-841C-2251D046A601");
inline constexpr GUID MediaFormat_P4_FLOAT32 = MakeGuid("35084A74-CF88-48CD-9386-55BEAAA0B85D");
inline constexpr GUID MediaFormat_P5_FLOAT32 = MakeGuid("29292B52-E1A1-49DD-B046-4FFEA91C628F");
inline constexpr GUID MediaFormat_P6_FLOAT32 = MakeGuid("FABA1E23-494E-4A2C-808D-C2289F06557C");
inline constexpr GUID MediaFormat_P7_FLOAT32 = MakeGuid("3D637F35-0DBA-49F6-8C5D-B0D2B1801A31");
inline constexpr GUID MediaFormat_P8_FLOAT32 = MakeGuid("6C5A29E5-2B94-49D7-85A9-5538E050FC22");

// Frame packing
inline constexpr GUID FramePacking_Standard = MakeGuid("0D8B79C6-0B13-43B1-B96E-5B6A3CE992FC");
// No id stands for "any stereo packing". Code that asks whether a frame is S3D has to test
// SideBySide and TopBottom, and a third S3D packing would have to be added to each such test.
inline constexpr GUID FramePacking_S3D_SideBySide = MakeGuid("7143E54E-59F5-4E81-BB35-B8BB3C18672B");
inline constexpr GUID FramePacking_S3D_TopBottom = MakeGuid("2626E0C2-2039-4845-9310-7DFA07904248");

// Camera types
inline constexpr GUID CameraType_Standard = MakeGuid("61AE2D9C-66B9-4C66-B3C4-F86745CB9212");
// The id carries no angles. The horizontal and vertical field of view travel separately in
// MediaSphericalFieldOfView, two floats of 4 bytes, which gives the 8 bytes listed for its key.
inline constexpr GUID CameraType_Spherical = MakeGuid("E77B4E6E-C707-4420-BE82-D1F3802E4351");

// Display types
inline constexpr GUID MediaDisplayType_AnaglpyhRC = MakeGuid("2E87AD71-62C1-41FD-BE18-CF17DA9983B3");
// Separate from OnlyRightEye below, so swapping the eyes means exchanging the two ids; there is no
// order or bit to flip.
inline constexpr GUID MediaDisplayType_OnlyLeftEye = MakeGuid("C87DD7E4-DB4D-48A7-A341-C192231F9A1D");
inline constexpr GUID MediaDisplayType_OnlyRightEye = MakeGuid("D2624484-5040-4709-B8C4-CF5C393EA3C5");

// Colorimetry
inline constexpr GUID MediaColorimetry = MakeGuid("0F01C420-F5A7-44EA-837B-CA97AEFAD32E");
// The two standards weight colours differently when luma is computed: pure green counts 0.587 in
// 601 and about 0.715 in 709. Decoding with the other matrix than the one used for encoding
// therefore shifts colours.
inline constexpr GUID MediaColorimetry_CCIR601 = MakeGuid("2923B653-A4C5-492A-A55D-7DFB85FEAD20");
inline constexpr GUID MediaColorimetry_ITU709 = MakeGuid("F2158576-52F5-4E53-BDF6-7F419ED4420C");

// Alpha matte
inline constexpr GUID MediaAlphaMatte_White = MakeGuid("E8051237-E2DD-415A-A180-80143F179475");
inline constexpr GUID MediaAlphaMatte_Black = MakeGuid("5345F3B2-FB53-4DB1-BF00-3F2033CA8029");

// Decoration image keys
inline constexpr GUID DecoImageKey_Source = MakeGuid("06C64EA1-2F87-492C-9F70-6317C640861D");
inline constexpr GUID DecoImageKey_Target = MakeGuid("19D61F50-8B2D-41BA-81DC-555DFA2D933F");

// Keyframe interpolation
inline constexpr GUID MediaKeyframe_Value = MakeGuid("33A83266-7B0D-461B-A7B2-13ACDDD6860E");
// Constant, Linear, Cubic and Bezier are four separate ids. A Bezier curve is often cubic too, but
// Cubic and Bezier do not compare equal here and need a case each.
inline constexpr GUID MediaKeyframe_Constant = MakeGuid("BF0DEA91-C070-475A-B9A7-48124123E003");
inline constexpr GUID MediaKeyframe_Linear = MakeGuid("2B14CC89-7978-445A-8F69-7E1B92255669");
inline constexpr GUID MediaKeyframe_Cubic = MakeGuid("2F40E791-C8A0-4307-80B1-B573539F1AC0");
inline constexpr GUID MediaKeyframe_Bezier = MakeGuid("AC9AAA96-BC9E-46F6-88F7-6A85E09CAD5D");

// Parameters
inline constexpr GUID MediaParameter_Contrast = MakeGuid("62DDFBA7-C5F0-4458-BF3F-CD334C569162");
inline constexpr GUID MediaParameter_Brightness = MakeGuid("31334BBD-673E-4338-ADA4-78B817BCCEA5");
inline constexpr GUID MediaParameter_Saturation = MakeGuid("F2DCAB81-0376-4E14-ABF4-893B87A22B69");
inline constexpr GUID MediaParameter_WhiteBalance = MakeGuid("EA8E5F5A-4253-4C3B-BEE0-704CDE667E18");

// Parameter maps
inline constexpr GUID MediaParamMap_Source0Frame = MakeGuid("461CF5D5-8D7B-4F64-8C7F-22E906448570");
inline constexpr GUID MediaParamMap_Source1Frame = MakeGuid("01820559-9E0C-44B0-962E-D1556376FDF9");
inline constexpr GUID MediaParamMap_Target0Frame = MakeGuid("A8EDBA92-4FCB-49D8-AC13-08B02A1ED6D4");
inline constexpr GUID MediaParamMap_Mask0Frame = MakeGuid("497B1B69-1D0F-476C-9E4D-E9A890E8811E");

// Containers
inline constexpr GUID MediaContainerType = MakeGuid("6E1B39E7-B3A5-4FB0-B168-4BEBDB82D3FB");
// MP4 and MOV are closely related containers but have separate ids. A branch meant for both has to
// test both.
inline constexpr GUID MediaContainerType_MP4 = MakeGuid("A18F46E5-7A3C-4572-B1A4-9A46FE01C4D9");
inline constexpr GUID MediaContainerType_MOV = MakeGuid("44C2D47D-9304-4EB7-8425-BA10598510DB");
inline constexpr GUID MediaContainerType_AVI = MakeGuid("FC58701B-5033-45D9-83DD-158917AFF2FB");
// The container id of JPEG differs from the codec id MediaCodec_MJPEG. Container and codec are
// chosen from separate groups and cannot stand in for each other.
inline constexpr GUID MediaContainerType_JPEG = MakeGuid("D74E66DD-6394-4D7E-84C4-8FC327E3421A");
inline constexpr GUID MediaContainerType_TIFF = MakeGuid("A6AEC353-E29A-419E-810B-BD74D808DADE");

// Module types
inline constexpr GUID MediaModuleType = MakeGuid("A4DFC21D-0B09-4979-BCA4-CA993906229B");
// Rows 138 to 140 hold MediaModuleType and its two members. A module of a further kind needs a
// constant here and a name row, otherwise diagnostics show it without a media name.
inline constexpr GUID MediaModuleType_FFmpeg = MakeGuid("DAE4E06B-086D-43A4-ADF6-D42BD1753B8F");
inline constexpr GUID MediaModuleType_Sequence = MakeGuid("3A1B4211-92E2-4669-8049-3E4C95D994E8");

// Encode profiles
inline constexpr GUID MediaObjectValue_EncodeProfile_NormalMedium = MakeGuid("BFA24D31-8AE9-4AAC-A423-3574401F7B03");
inline constexpr GUID MediaObjectValue_EncodeProfile_NormalHigh = MakeGuid("1B9B06E5-5817-4A35-98B5-B952CCDE1908");
inline constexpr GUID MediaObjectValue_EncodeProfile_NormalLow = MakeGuid("2347C4F6-616E-488D-BED2-605F2DA39DA3");

// Purposes
inline constexpr GUID MediaPurpose_Playback = MakeGuid("44DD0F7E-4507-4F41-B4C2-6DE7C478B78A");
inline constexpr GUID MediaPurpose_Preview = MakeGuid("E520CE1A-A231-4444-97C2-7677233B5008");
inline constexpr GUID MediaPurpose_Export = MakeGuid("27F4CDC8-3155-46CB-946A-6104798B39D8");

// Codecs
inline constexpr GUID MediaCodec_EncAudio = MakeGuid("9140571D-0173-4B1F-980A-25D5221A304F");
inline constexpr GUID MediaCodec_EncVideo = MakeGuid("DD8942E2-0975-4149-94F1-97DC26AFDBB8");
// H.264 and H.265 are also known as AVC and HEVC, but there is one id for each codec and none for
// the other name. Code reading such a name must map it to this constant or the next.
inline constexpr GUID MediaCodec_H264 = MakeGuid("4CB0A780-2D00-41CA-B753-F021BE125E98");
inline constexpr GUID MediaCodec_H265 = MakeGuid("39C4D48C-C8AD-42A6-9F36-91AF716DBD11");
inline constexpr GUID MediaCodec_AAC = MakeGuid("041858D0-42C6-4832-9B83-994CE3787A44");
inline constexpr GUID MediaCodec_MJPEG = MakeGuid("683A8056-5DE8-4AB3-94DB-5DC3737ACD3E");
inline constexpr GUID MediaCodec_PRORES = MakeGuid("BA840A0A-3D8A-42F4-A6AF-345DF8867A0F");
// PCM is uncompressed, so its data rate follows from the stream: 48000 samples per second in two
// channels of 2 bytes take 192000 bytes per second. LE means the low byte comes first, so 0x1234
// is stored as 34 12.
inline constexpr GUID MediaCodec_PCM16LE = MakeGuid("CAB9861F-8BCB-464D-AEF0-1C4A5CC998F4");
inline constexpr GUID MediaCodec_AC3 = MakeGuid("827C3CD2-DE41-4C5C-8BBE-64FE5D249A1D");
inline constexpr GUID MediaCodec_ALAC = MakeGuid("95582B8A-3AAE-473A-93D6-7F5194E8A1BD");
// A codec id, not a pixel format: it does not compare equal to MediaFormat_YUV420P, so a format
// look-up with this GUID finds nothing under that name.
inline constexpr GUID MediaCodec_Intel420 = MakeGuid("FCFE0209-E76C-4AD4-B384-415B8DE4C982");
// CanopusHQ and CanopusHQX are two codecs with two ids. The names share a prefix, so a text search
// for the first also finds the second, while a comparison of GUIDs keeps them apart.
inline constexpr GUID MediaCodec_CanopusHQ = MakeGuid("47E39979-4D2E-49F8-BCF6-26F4107BD4EF");
inline constexpr GUID MediaCodec_CanopusHQX = MakeGuid("16C6DDE4-5396-4E80-A668-16CABC24928A");

// Drawing primitives
inline constexpr GUID MediaPrimitiveType_PointList = MakeGuid("D655CCC9-5282-4CBE-94B7-626D5EC7FE1F");
inline constexpr GUID MediaPrimitiveType_LineList = MakeGuid("9B2E7F3B-D890-4603-B76E-54A26B9E741E");
// A strip reuses the last vertex of one line as the start of the next, so n vertices give n - 1
// lines. Two separate polylines need two draws or a line list, or they become joined.
inline constexpr GUID MediaPrimitiveType_LineStrip = MakeGuid("45948418-CBDB-4871-9584-E09F0552DC7C");
inline constexpr GUID MediaPrimitiveType_TriangleList = MakeGuid("6312765E-A469-4966-883E-8EB7D7CC056C");
// After the first three vertices each further one adds a triangle with the two before it, which
// gives n - 2 triangles. Every second triangle has the opposite vertex order, which matters
// wherever facing is tested.
inline constexpr GUID MediaPrimitiveType_TriangleStrip = MakeGuid("693E413D-0875-48EE-BB10-094B5FD1BC91");
// Each triangle shares the first vertex, again n - 2 for n vertices: vertices 0 to 4 give 0-1-2,
// 0-2-3 and 0-3-4. This is row 165, the last of the named GUIDs.
inline constexpr GUID MediaPrimitiveType_TriangleFan = MakeGuid("23377A18-6A3C-4D6F-882D-530ED91612C7");

// ---- Reference colours of BulletRefColor (not in the name table) ----

inline constexpr GUID MediaRefColor_Black = MakeGuid("EF889B32-99A6-483D-986E-193B641DBBB7");
inline constexpr GUID MediaRefColor_White = MakeGuid("6D1EE9AD-E792-4A2E-8AC4-8D66B7B1146C");

// ---- Built-in camera intrinsics: the id of each table row (row 0 "Non" has the null id) ----

inline constexpr int kStaticCameraIntrinsicGuidCount = 111;
// The position of an id is its row in the intrinsics table, so inserting or reordering entries
// would attach ids to the wrong rows; new ones belong at the end. A camera can take several rows,
// one per mode: rows 11 to 18 differ in resolution, so an id selects a camera together with its
// mode.
inline constexpr GUID StaticCameraIntrinsicGuids[kStaticCameraIntrinsicGuidCount] = {
    MakeGuid("00000000-0000-0000-0000-000000000000"),  //   0 Non
    MakeGuid("7CEA7792-DDB6-458A-8A81-7A5509DF2B3C"),  //   1 GoPro Hero3+ Wide (old polynomial)
    MakeGuid("808B4FDD-A68B-497D-9097-4AD1552D13F9"),  //   2 GoPro Hero3+ Wide (old polynomial B)
    MakeGuid("FD8A8479-2FEC-47AE-ABE1-E2B45CDEA465"),  //   3 GoPro Hero4 Wide
    MakeGuid("7ED20A68-94F6-42C1-9946-7344EEC2AB35"),  //   4 GoPro Hero4 Medium
    MakeGuid("0EBD4CBE-72D3-4920-9F1F-32848333EB1F"),  //   5 GoPro Hero4 Narrow
    MakeGuid("15C7DCD2-DDE7-4F0D-8678-DDCC52CDD96F"),  //   6 GoPro Hero3+ Wide
    MakeGuid("46A42F52-1F2C-4D57-840E-3F23D2166F02"),  //   7 GoPro Hero3+ Medium
    MakeGuid("B09E71A2-7568-4E1E-BAF4-D7C8C8EC4EA0"),  //   8 GoPro Hero3+ Narrow
    MakeGuid("C85D0225-B492-4265-97F8-215B9170ECE8"),  //   9 GoPro Hero3 Medium
    MakeGuid("427E6533-35C2-4717-898E-84982845343D"),  //  10 GoPro Hero3 Wide
    MakeGuid("473B8425-AECB-4F56-9645-B96E1E2DBB59"),  //  11 GoPro Hero3 (IN-Housing) 1440
    MakeGuid("9354F3AD-6345-434B-AF0E-145D9176F468"),  //  12 GoPro Hero3 (IN-Housing) 1080
    MakeGuid("1C782CF2-4464-4F5D-B1B6-3B3C30EDB6B6"),  //  13 GoPro Hero3 (IN-Housing) 960
    MakeGuid("CA0E7E01-03C0-4958-8F15-A2B984F25046"),  //  14 GoPro Hero3 (IN-Housing) 720
    MakeGuid("DD780846-F183-4963-9A76-E26E045384C7"),  //  15 GoPro Hero3 (IN-Housing) 4k Cin
    MakeGuid("BE15D9B1-0702-4B68-AAEF-459CB3449356"),  //  16 GoPro Hero3 (IN-Housing) 4k
    MakeGuid("2305E2F9-257A-4CA0-8939-882D7C762E01"),  //  17 GoPro Hero3 (IN-Housing) 2.7k Cin
    MakeGuid("B4D78992-AA92-4DC3-8781-9B90445A0359"),  //  18 GoPro Hero3 (IN-Housing) 2.7k
    MakeGuid("AD6B5E69-D45E-4694-898F-7DE72A89039D"),  //  19 GoPro Hero2 1080 wide
    MakeGuid("983FD247-15EE-430F-898E-06470C1E26D0"),  //  20 GoPro Hero2 960 wide
    MakeGuid("618CA351-AA1E-4FB1-B81E-85AB9F6CA6D9"),  //  21 GoPro Hero2 720
    MakeGuid("EDE97C09-B8BE-4660-83FE-8635E0BB2F75"),  //  22 GoPro Hero1
    MakeGuid("9EB156BD-79AD-4EF9-953E-A111672259FB"),  //  23 GoPro HeroPlus
    MakeGuid("7837181B-969E-4F78-AE83-A24BC1BF6517"),  //  24 GoPro Hero4 44mm Flat Lens
    MakeGuid("72128780-E84C-4101-9A84-E7D79D0C62E2"),  //  25 GoPro Hero4 Session 1080 Medium
    MakeGuid("64973381-618A-4D71-95DE-958C102EF41D"),  //  26 GoPro Hero4 Session 1080 Wide
    MakeGuid("9E5DFB80-4E60-46EE-8EDB-628A0624757D"),  //  27 GoPro Hero4 Session 1440 Wide
    MakeGuid("5ACA8FA1-C601-4DC5-A10A-E61E8B105294"),  //  28 GoPro Hero5 Black Wide
    MakeGuid("19148B00-294C-4F0C-B889-5FD5B6161664"),  //  29 GoPro Hero5 Black Wide 1440
    MakeGuid("3A05892C-E9CC-475C-B9FD-3009906C29BE"),  //  30 GoPro Hero5 Black Medium
    MakeGuid("33BAC602-45D8-4792-89B8-AE3F611845F3"),  //  31 GoPro Hero5 Black Narrow
    MakeGuid("ED1BDB42-755D-4CAC-BE22-D24BB8911CB3"),  //  32 GoPro Hero5 Session Wide
    MakeGuid("3738CC30-1CB9-4E96-ADCB-B66E51F88122"),  //  33 GoPro Hero5 Session 1440
    MakeGuid("56497A6F-53E8-4843-9D59-F1BE34641E02"),  //  34 GoPro Hero5 Session Medium
    MakeGuid("59CC7618-B29F-4EE6-A196-E6D0B07AFB22"),  //  35 GoPro Hero5 Session Narrow
    MakeGuid("B75D90DD-5271-4411-899B-EE22E354E226"),  //  36 DJI Phantom 2 Vision
    MakeGuid("E285CA5D-7F57-4273-BA48-7D00969BFA58"),  //  37 DJI Phantom 2 Vision+
    MakeGuid("A30BD218-3D52-41FA-8C4C-3F0CCC4CAD09"),  //  38 DJI Phantom 3
    MakeGuid("C11F12AA-80BF-43E0-9598-1C98BE0101FD"),  //  39 DJI Phantom 4
    MakeGuid("F01161CB-81A3-4FD9-87A0-227D69348322"),  //  40 DJI Phantom 5
    MakeGuid("6B9EEBDA-E1E3-43A5-977A-677BB20F4375"),  //  41 Sony HDR AZ1
    MakeGuid("EA94B6E0-C0B2-4C37-88E8-C844E6BDF7A6"),  //  42 Sony HDR AZ1 (SteadyShot)
    MakeGuid("AA16B2BE-07B2-4DF3-9041-5689E979018D"),  //  43 Sony AS100 V
    MakeGuid("7F36A1F3-9289-446E-8937-9A254A57F9D8"),  //  44 Sony AS100 V (SteadyShot)
    MakeGuid("665DD691-1302-476F-97B6-9C05CE9F6077"),  //  45 Sony HDR AS10/AS15
    MakeGuid("B398C14D-39ED-4DBC-9004-B335A881C020"),  //  46 Sony HDR AS10/AS15 (IN-Housing)
    MakeGuid("43EA906E-6AFA-44A5-9DDC-25111C643237"),  //  47 Sony FDR-X 1000 V
    MakeGuid("8FDDD1A5-E1F4-48FF-B09F-43AFC07B3E17"),  //  48 Sony FDR-X 1000 V (SteadyShot)
    MakeGuid("88761334-B02D-4146-A01D-860C024E64AF"),  //  49 Sony FDR AX-53
    MakeGuid("56F546EF-6984-4A49-B6D2-664A2984359E"),  //  50 Sony FDR X3000
    MakeGuid("5057CE9F-F555-4979-AFBB-88B5374A4E0A"),  //  51 Panasonic HX-A500
    MakeGuid("08BA0064-36B8-4937-9729-F9E1C11A4739"),  //  52 Contour ROAM3 170\u00B0
    MakeGuid("94A72D6E-23B8-4A47-9FD0-02E3EA85913F"),  //  53 Contour ROAM3 125\u00B0
    MakeGuid("E72AA79F-4E58-4CD4-9225-2CE435C6EED5"),  //  54 Contour HD Mod1300
    MakeGuid("04331DDD-0DCC-4242-BC4F-91E3740761A0"),  //  55 Contour +2 720
    MakeGuid("3F3569E8-756D-4759-9A06-78314C030283"),  //  56 Contour +2 1080
    MakeGuid("8FFDC476-9707-4E93-B541-04F614267679"),  //  57 Rollei S7 wide
    MakeGuid("029F42AC-E0DD-431B-9508-32A21EDD921A"),  //  58 Rollei S7 medium
    MakeGuid("C263DDE4-862F-436D-BCA3-CB76888EEDFB"),  //  59 Rollei S7 narrow
    MakeGuid("D6B0FBEF-D43C-458F-B184-987225427F71"),  //  60 Rollei S7 small
    MakeGuid("B4B2EEC7-324B-4878-A39E-F6D41BC2BC51"),  //  61 Rollei S7 2.7/4k
    MakeGuid("11B2434A-FF98-4B6E-BC9B-33627F806DD4"),  //  62 Rollei Bullet HD
    MakeGuid("C93131F2-B5C0-463F-B1E6-43082A332C94"),  //  63 Rollei Bullet S5
    MakeGuid("2BFE9989-CEDB-43A6-A060-C15939ED9129"),  //  64 Rollei S40
    MakeGuid("3739B52F-0184-4EAC-A665-80A3D92B5173"),  //  65 Rollei S30
    MakeGuid("A4F53B61-653B-4C0F-BC5D-87A9368A07E5"),  //  66 Canon LEGRIA mini X wide
    MakeGuid("2F13592E-7EA8-4144-9AE5-7A177D941403"),  //  67 Canon EOS C100
    MakeGuid("7DA6CAE3-7A05-447B-988F-7A9135419A2F"),  //  68 Drift Innovations HD170
    MakeGuid("83785860-075A-4330-9992-2071714DC0E4"),  //  69 Drift Ghost-S 90
    MakeGuid("D6CA98E5-04A0-4416-A61A-B760A0473B4A"),  //  70 Drift Ghost-S 127
    MakeGuid("438ABA44-51FF-4BC9-96D4-8F8A2E48841E"),  //  71 Drift Ghost-S 160
    MakeGuid("32704A27-B66B-4156-8DE8-4401DB4F6267"),  //  72 Drift Stealth
    MakeGuid("0F95D574-D175-4AC2-AAAB-2DBE03617947"),  //  73 Somikon DV800 1080
    MakeGuid("6E0ECFDB-1241-4650-8729-2CC7DB87A4AC"),  //  74 Somikon DV800 720
    MakeGuid("C4D3E0A4-C74E-4D81-BB9D-E57CAD0BCFC1"),  //  75 Somikon DV78.night 720
    MakeGuid("F7CC806E-6E9D-45D7-BE47-17B96625804E"),  //  76 Vivitar DVR 785HD 720
    MakeGuid("FDDBEF76-65A4-4B68-9B2C-6F862CACD7E8"),  //  77 HP ac200 (IN-Housing) 1080
    MakeGuid("904A2520-189E-453A-80D1-B45ABD98EC7E"),  //  78 Ion Air Pro 720
    MakeGuid("E053E9A2-37BC-43E3-A01C-C3F70B4F9C60"),  //  79 Ion Air Pro 1080
    MakeGuid("634074BA-C070-43B8-A665-F0A68A30B552"),  //  80 Garmin VIRB 1080
    MakeGuid("959CCEE0-BDB2-4364-BB5E-69DB988451C1"),  //  81 Toshiba X-Sports 1080
    MakeGuid("BCC93864-3FF8-464C-9AB0-D3626C620003"),  //  82 Braun Master / AEE S51 wide
    MakeGuid("A0F31E68-B887-44BF-8A6E-CFAAE12A89DD"),  //  83 Braun Master / AEE S51 medium
    MakeGuid("0CBDDB2A-F5D6-4B73-B96A-599B19DCD8CB"),  //  84 Braun Master / AEE S51 narrow
    MakeGuid("8D9B9AF4-4215-48DA-AE43-C9C275BBAB5B"),  //  85 Braun Master / AEE S51 little
    MakeGuid("BBFBEA6B-D70C-4AC7-AA06-EAFF45647BB9"),  //  86 ActionPro X7 wide
    MakeGuid("092DD1B5-77BD-4689-A70D-E772CB7FA9E9"),  //  87 ActionPro X7 medium
    MakeGuid("7BBE505B-C065-471C-B0B4-8F4937BC79AF"),  //  88 ActionPro X7 narrow
    MakeGuid("A9992BA1-BA47-43CE-A641-737E7C2EC288"),  //  89 GoXtreme Wifi Control
    MakeGuid("B59EDBAE-090D-4808-A3C7-4D746A08732C"),  //  90 Mobius Lens-A Wide
    MakeGuid("096F8AAA-2833-47E4-B3AA-1784B89E2932"),  //  91 Mobius Lens-A Narrow 1080
    MakeGuid("EA9F0A0F-B446-4C5C-AF62-079A5916F327"),  //  92 Mobius Lens-B Wide
    MakeGuid("1AA1E595-3216-4721-91EA-1499E09CEF68"),  //  93 Mobius Lens-B Narrow 1080
    MakeGuid("36705F3C-81E7-489B-96AB-FF4F2B9531DC"),  //  94 Mobius Lens-C Wide
    MakeGuid("85B4ACE1-DF98-41DC-ABB7-FF8F5E372CAC"),  //  95 Mobius Lens-C Narrow 1080
    MakeGuid("8D15D4D6-D6EE-4C36-9C05-9EFA1955D1FF"),  //  96 Foxeer Legend 1 Narrow
    MakeGuid("4D688A22-42E2-4279-B438-634F6E968AFB"),  //  97 Foxeer Legend 1 Medium
    MakeGuid("0ACD9D0C-CE07-4E4C-B378-E50424487FA3"),  //  98 Foxeer Legend Wide
    MakeGuid("81198B5E-8908-4EF2-9DF1-5C271A2BE520"),  //  99 SJcam 5000x Wide 170
    MakeGuid("A582DE33-4BFA-49B9-8B93-B972DD160E2C"),  // 100 SJcam SJ5000 Plus
    MakeGuid("B7695C11-8CA9-46BC-B229-24FF8A3049BE"),  // 101 SJcam M10 / 4000
    MakeGuid("673ECD26-2F48-4C5A-9296-3CE3DC6F3D9C"),  // 102 RunCam2
    MakeGuid("381BC8D5-AEBF-43A4-97A7-FFA6BE74B73A"),  // 103 Veho MUVI K-Series 80
    MakeGuid("ADD3C2DE-A404-4B3E-9617-809A6F335912"),  // 104 Veho MUVI K-Series 100
    MakeGuid("DAB00D73-B214-486B-85DD-798B1C949559"),  // 105 Veho MUVI K-Series 120
    MakeGuid("D856DFA1-BF56-4EE3-BEC4-06A2003115DC"),  // 106 Veho MUVI K-Series 140
    MakeGuid("EF6F6C3F-32AB-4E92-B719-21736B023658"),  // 107 Eken H8R
    MakeGuid("0D469BF8-962C-40F9-B0C2-CD5C70F3291A"),  // 108 YI 4K
    MakeGuid("7AABDDAD-AD5E-42D5-9878-CC5D39065721"),  // 109 Ollivan GIT2 120
    MakeGuid("1E7AD2DC-8CFA-49A1-8752-99E2CF946401"),  // 110 Ollivan GIT2 170
};

}  // namespace Orvane::Media
