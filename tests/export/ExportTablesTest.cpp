/*
 * Checks the export settings without exporting a movie: how names pick a format, codec and size,
 * in which order the choices are listed, and which file names are accepted. The settings tests
 * each create their own exporter and drive it through its name setters, comparing the stored
 * identifiers and names after each change. Settings carry over from one step to the next within a
 * test, so the steps depend on their order. The file name test runs a table of texts through one
 * reused formatter.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "export/QuilExportFilenameFormatter.h"
#include "export/QuilExporter.h"

using namespace QuilExport;

namespace {

TEST(ExportTables, DefaultsAndChoicesByName) {
    auto e = QuilExporter::create();
    EXPECT_EQ(e->exportFormat(), kFileTypeMPEG4);
    EXPECT_EQ(e->exportFormatName(), "MPEG-4 (mp4)");
    EXPECT_EQ(e->exportCodec(), kCodecH264);
    EXPECT_EQ(e->exportCodecName(), "H.264 (avc1)");
    EXPECT_EQ(e->exportResolution(), kPreset1920x1080);
    EXPECT_EQ(e->exportResolutionName(), "1920x1080");
    EXPECT_EQ(e->codecNames(), (std::vector<std::string>{"H.264 (avc1)", "JPEG"}));
    EXPECT_FALSE(e->exporting());
    EXPECT_EQ(e->result(), ExportResult::None);

    // H.264 was selected and is in the new format's list too, yet the codec becomes ProRes 422: a
    // format change takes the list's first entry rather than keeping a codec that would still fit.
    e->setExportFormatName("QuickTime Movie (mov)");
    EXPECT_EQ(e->exportFormat(), kFileTypeQuickTimeMovie);
    EXPECT_EQ(e->codecNames(), (std::vector<std::string>{"ProRes 422 (apcn)", "H.264 (avc1)"}));
    EXPECT_EQ(e->exportCodec(), kCodecProRes422);
    EXPECT_EQ(e->exportCodecName(), "ProRes 422 (apcn)");

    // Moves off the list's first codec, so that the reset after the unknown format name below
    // shows as a change.
    e->setExportCodecName("H.264 (avc1)");
    EXPECT_EQ(e->exportCodec(), kCodecH264);
    // A codec name the format lacks keeps the codec (the name reads as set).
    e->setExportCodecName("JPEG");
    EXPECT_EQ(e->exportCodec(), kCodecH264);
    EXPECT_EQ(e->exportCodecName(), "JPEG");

    // An unknown format name keeps the format but resets the codec to its first.
    e->setExportFormatName("Matroska");
    EXPECT_EQ(e->exportFormat(), kFileTypeQuickTimeMovie);
    EXPECT_EQ(e->exportCodec(), kCodecProRes422);
    EXPECT_EQ(e->exportCodecName(), "ProRes 422 (apcn)");

    e->setExportFormatName("Apple (m4v)");
    EXPECT_EQ(e->exportFormat(), kFileTypeAppleM4V);
    EXPECT_EQ(e->exportCodec(), kCodecH264);
}

TEST(ExportTables, SizesByNameAndTheWrittenSize) {
    auto e = QuilExporter::create();
    struct Case {
        const char* name;
        std::string preset;
        QuilPlatform::Size render;
        std::pair<int, int> written;
    };
    // A preset name fixes the written size whatever the render size is: 640x360 under "3840x2160"
    // gives 3840x2160. Names without a preset, such as "1440x1080", map to kMediaResolution and
    // the written size follows the render size. There 352.9 gives 352 and 239.2 gives 240, so
    // sides are neither always cut down nor always raised to an even count.
    const Case cases[] = {
        {"1440x1080", kMediaResolution, {1440, 1080}, {1440, 1080}},
        {"3840x2160", kPreset3840x2160, {640, 360}, {3840, 2160}},
        {"960x540", kPreset960x540, {640, 360}, {960, 540}},
        {"1280x720", kPreset1280x720, {320, 240}, {1280, 720}},
        {"1920x1080", kPreset1920x1080, {320, 240}, {1920, 1080}},
        // The source size: each side rounded to an even count.
        {"321x241", kMediaResolution, {321, 241}, {322, 242}},
        {"Source", kMediaResolution, {352.9, 239.2}, {352, 240}},
    };
    for (const auto& c : cases) {
        e->setExportResolutionName(c.name);
        EXPECT_EQ(e->exportResolution(), c.preset) << c.name;
        EXPECT_EQ(e->exportResolutionName(), c.name);
        EXPECT_EQ(e->outputSize(c.render), c.written) << c.name;
    }
}

TEST(ExportTables, MenuOrders) {
    auto e = QuilExporter::create();
    EXPECT_EQ(e->resoltionNames(), (std::vector<std::string>{"3840x2160", "1920x1080", "1280x720", "960x540"}));
    std::vector<std::string> formats;
    for (const auto& f : e->formatNames()) formats.push_back(f.description());
    EXPECT_EQ(formats, (std::vector<std::string>{"QuickTime Movie (mov)", "MPEG-4 (mp4)", "Apple (m4v)"}));
    std::vector<std::string> codecs = {"JPEG", "H.264 (avc1)", "ProRes 422 (apcn)", "ProRes 4444 (ap4h)"};
    // The input is the exact reverse of the expected order, which is not alphabetical either:
    // H.264 would then come first.
    std::sort(codecs.begin(), codecs.end(), QuilExporter::CodecLess);
    EXPECT_EQ(codecs, (std::vector<std::string>{"ProRes 4444 (ap4h)", "ProRes 422 (apcn)", "H.264 (avc1)", "JPEG"}));
}

TEST(ExportFilenameFormatter, LengthFirstThenTheEightCharacters) {
    QuilExportFilenameFormatter f;
    struct Case {
        QString text;
        bool accepted;
        bool message;
    };
    const Case cases[] = {
        {"ab", true, false},
        {QString(64, 'x'), true, false},
        {"a", false, false},
        {"", false, false},
        {QString(65, 'x'), false, false},
        {"clip: take 2", true, false},
        {"a/b", false, true},
        {"a\\b", false, true},
        {"a?b", false, true},
        {"a*b", false, true},
        {"a|b", false, true},
        {"a\"b", false, true},
        {"a<b", false, true},
        {"a>b", false, true},
        {QString(69, 'x') + "/", false, false},
        // UTF-16 units: one character outside the basic plane counts twice.
        {QString::fromUtf8("\xF0\x9F\x8E\xA5"), true, false},
    };
    for (const auto& c : cases) {
        QString text = c.text;
        int pos = 0;
        // The 64-character case is still accepted after this, and maxLength() reads 64 once
        // validate() has run.
        f.setMaxLength(3);  // does not last
        const auto state = f.validate(text, pos);
        EXPECT_EQ(state == QValidator::Acceptable, c.accepted) << c.text.toStdString();
        // The formatter is reused, so a message must not outlive its text: the 70-character case
        // follows one with a message and expects none, its length being refused before its slash
        // is looked at.
        EXPECT_EQ(f.errorDescription(), c.message ? QString("An invalid character was entered.") : QString()) << c.text.toStdString();
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(f.maxLength(), 64);
        EXPECT_EQ(f.minLength(), 2);
    }
}

}  // namespace
