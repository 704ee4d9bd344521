/*
 * Checks how diagnostics become text and status codes: the line format, the level filter,
 * exception reports, the catch boundaries and the direct writers, and also GUID parsing and
 * ordering. A line goes from DebugOutputPrint through the level filter to the global observer,
 * which formats it; the cases read the result from captured standard error or from a
 * RecordingObserver. The observer and its level are shared by the whole process, so a case that
 * changes them has to put them back: the fixture does so for the level, ScopedRecorder for the
 * observer. The last case shuts the library down to see the output without an observer.
 */
#include <cstring>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "TestClasses.h"
#include "runtime/GlobalLock.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// Observer that keeps every formatted line instead of writing it.
class RecordingObserver final : public TObject<IDebugOutputObserver> {
public:
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IDebugOutputObserver)});
    }
    uint32_t GetLevel() override { return level_; }
    // Clears the bits under the mask and then sets the given ones, leaving the rest alone:
    // SetLevel(0x40, 0xFF) on 0xFF leaves 0x40.
    HRESULT SetLevel(uint32_t bits, uint32_t mask) override {
        level_ = bits | (level_ & ~mask);
        return S_OK;
    }
    // Keeps whatever arrives without looking at the level. A line missing from the record was
    // therefore dropped before this call.
    HRESULT Print(uint32_t mask, const SourceLocation* where, const char* format, va_list args) override {
        char line[4000];
        FormatDebugLine(line, sizeof line, mask, where, format, args);
        lines.emplace_back(line);
        return S_OK;
    }
    std::vector<std::string> lines;

private:
    uint32_t level_ = 0xFF;
};

// The cases start from the printing observer at the error level; the fixture puts back the
// level it found.
class DiagnosticsTest : public TessaryTest {
protected:
    // The base runs first, so that it sees the earlier level before this override changes it.
    void SetUp() override {
        TessaryTest::SetUp();
        SetDiagnosticLevel(DebugLevel_Error);
    }
};

// Installs a recording observer for the scope and restores the previous one.
class ScopedRecorder {
public:
    // The old observer is held by a counted pointer while it is not installed. AddRef gives the
    // scope its own reference to the recorder, so the lines stay readable whatever the global slot
    // does with its reference.
    ScopedRecorder() {
        GetGlobalObserver(previous_.Put());
        recorder_ = new RecordingObserver;
        recorder_->AddRef();
        SetGlobalObserver(recorder_);
    }
    // The previous observer goes back in before the recorder's reference is dropped, so the global
    // slot does not point at a recorder that is being destroyed.
    ~ScopedRecorder() {
        SetGlobalObserver(previous_.Get());
        recorder_->Release();
    }
    RecordingObserver* operator->() { return recorder_; }

private:
    ComPtr<IDebugOutputObserver> previous_;
    RecordingObserver* recorder_;
};

// FormatDebugLine takes a va_list, which only a variadic function can make, hence this wrapper.
// The text is copied into the returned string before the local buffer goes away.
std::string FormatLine(uint32_t mask, const SourceLocation& where, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char line[4000];
    FormatDebugLine(line, sizeof line, mask, &where, format, args);
    va_end(args);
    return line;
}

TEST_F(DiagnosticsTest, ExceptionsCarryCodeMessageAndLocation) {
    const SourceLocation where{"src/Thing.cpp", 42, "DoThing"};
    IException* e = CreateException(0, &where, nullptr);
    // A success code makes no sense in an exception, so 0 turns into E_FAIL, and a null message
    // into "?".
    EXPECT_EQ(e->GetHResult(), E_FAIL);
    EXPECT_STREQ(e->GetMessage(), "?");
    EXPECT_STREQ(e->GetDescription(), "src/Thing.cpp:42 DoThing");
    EXPECT_EQ(e->GetLocation().line, 42);
    EXPECT_EQ(GetLiveExceptionCount(), baselineExceptions_ + 1);
    e->Release();

    // Without a function name the whole description becomes "?", although the file and the line
    // are known.
    const SourceLocation noFunction{"x.cpp", 1, nullptr};
    e = CreateException(E_POINTER, &noFunction, "ppv");
    EXPECT_STREQ(e->GetDescription(), "?");
    EXPECT_STREQ(e->GetMessage(), "ppv");
    e->Release();
}

TEST_F(DiagnosticsTest, LineFormsFollowTheMask) {
    const SourceLocation where{"dir/File.cpp", 7, "f"};
    EXPECT_EQ(FormatLine(0x40, where, "boom %d\n", 1), "[dir/File.cpp:   7] -ERROR- boom 1\n");
    // 0x50 holds both the error bit 0x40 and the warning bit 0x10, and the error form wins.
    EXPECT_EQ(FormatLine(0x50, where, "x\n"), "[dir/File.cpp:   7] -ERROR- x\n");
    EXPECT_EQ(FormatLine(0x10, where, "careful\n"), "w[dir/File.cpp:   7] -WARN- careful\n");
    EXPECT_EQ(FormatLine(0x04, where, "note\n"), " [dir/File.cpp:   7]  note\n");
    // The line number is padded to four places but not cut, so 12345 prints in full. A null file
    // prints as "(null)".
    EXPECT_EQ(FormatLine(0, SourceLocation{nullptr, 12345, nullptr}, "n\n"), " [(null):12345]  n\n");

    // Plain text, with source paths from the tree's top as they were compiled (absolute or
    // relative to a build folder).
    EXPECT_EQ(FormatLine(0x40, where, "ring\a%s\n", "\a0x1"), "[dir/File.cpp:   7] -ERROR- ring  0x1\n");
    const std::string compiled = __FILE__;
    EXPECT_EQ(FormatLine(0x40, SourceLocation{compiled.c_str(), 3, "f"}, "x\n"),
              "[tests/runtime/DiagnosticsTest.cpp:   3] -ERROR- x\n");
    EXPECT_STREQ(SourceRelativePath("/home/someone/quillane/engine/gpu/OglSystemContext.cpp"),
                 "engine/gpu/OglSystemContext.cpp");
    EXPECT_STREQ(SourceRelativePath("../app/update/QuilUpdateModel.cpp"), "app/update/QuilUpdateModel.cpp");

    const std::string fifty(50, 'p');
    EXPECT_EQ(FormatLine(0, SourceLocation{fifty.c_str(), 1, "f"}, "m"), " [" + fifty + ":   1]  m");
    // The path field holds 50 characters and keeps the end of a longer path: of these 51 the
    // leading q is lost.
    const std::string fiftyOne = "q" + fifty;
    EXPECT_EQ(FormatLine(0, SourceLocation{fiftyOne.c_str(), 1, "f"}, "m"), " [" + fifty + ":   1]  m");

    // Messages are cut at 1,998 characters, lines at the buffer size.
    const std::string longText(3000, 'z');
    const std::string cut = FormatLine(0, where, "%s", longText.c_str());
    // The prefix has 22 characters, so the line is 2020 long. That is well inside FormatLine's
    // 4000-byte buffer, so the cut comes from the message limit.
    EXPECT_EQ(cut.size(), std::strlen(" [dir/File.cpp:   7]  ") + 1998);
    char small[10];
    va_list none{};
    (void)none;
    std::string tiny = [&] {
        // Variadic only to obtain a va_list. Ten bytes leave room for nine characters and the
        // terminator.
        auto f = [&](const char* format, ...) {
            va_list args;
            va_start(args, format);
            FormatDebugLine(small, sizeof small, 0, &where, format, args);
            va_end(args);
        };
        f("abc");
        return std::string(small);
    }();
    EXPECT_EQ(tiny, " [dir/Fil");
}

TEST_F(DiagnosticsTest, DefaultObserverPrintsErrorsAndUnmaskedLines) {
    const SourceLocation where{"a.cpp", 3, "f"};
    const std::string out = CaptureStderrOf([&] {
        // At the error level 0x40 the masks 0x10 and 0x01 share no bit with it and are dropped.
        // Mask 0 passes regardless, and 0x50 passes through its 0x40 bit.
        DebugOutputPrint(0x10, &where, "warning hidden\n");
        DebugOutputPrint(0x01, &where, "trace hidden\n");
        DebugOutputPrint(0, &where, "always\n");
        DebugOutputPrint(0x50, &where, "bad %s\n", "thing");
    });
    EXPECT_EQ(out, " [a.cpp:   3]  always\n[a.cpp:   3] -ERROR- bad thing\n");
}

TEST_F(DiagnosticsTest, ObserverLevelFunctions) {
    EXPECT_EQ(GetGlobalObserverLevel(), DebugLevel_Error);
    // The return value is the level before the change, and the cached copy must follow the new
    // one.
    EXPECT_EQ(SetGlobalObserverLevel(0x51), DebugLevel_Error);
    EXPECT_EQ(GetGlobalObserverLevel(), 0x51u);
    EXPECT_EQ(GetCachedObserverLevel().load(), 0x51u);

    // Only the low 8 bits are replaced; higher bits stay.
    ComPtr<IDebugOutputObserver> o;
    ASSERT_EQ(GetGlobalObserver(o.Put()), S_OK);
    ASSERT_TRUE(o);
    // Adds a bit above the low eight, making 0x51 into 0x151. The next call returns that value and
    // replaces only the low byte: 0x100 | 0x40 = 0x140.
    o->SetLevel(0x100, 0x100);
    EXPECT_EQ(SetGlobalObserverLevel(0x40), 0x151u);
    EXPECT_EQ(GetGlobalObserverLevel(), 0x140u);
    EXPECT_EQ(GetGlobalObserver(nullptr), E_POINTER);
}

TEST_F(DiagnosticsTest, ReportedExceptionGivesOnePlainErrorLine) {
    const SourceLocation thrown{"src/Widget.cpp", 42, "Get"};
    const SourceLocation handler{"src/Widget.cpp", 50, "Get"};
    const std::string out = CaptureStderrOf([&] {
        IException* e = CreateException(E_POINTER, &thrown, "ppv");
        // The line names the place of the throw, 42, and not the handler's 50. The null report
        // below has no throw location and falls back to the handler's.
        EXPECT_EQ(HandleException(e, handler), E_POINTER);
    });
    EXPECT_EQ(out, "[src/Widget.cpp:  42] -ERROR- 0x80004003 ppv: Invalid pointer\n");

    const std::string nullReport = CaptureStderrOf([&] { ReportException(&handler, nullptr); });
    EXPECT_EQ(nullReport, "[src/Widget.cpp:  50] -ERROR- FATAL: IException NULL-Pointer\n");
}

TEST_F(DiagnosticsTest, ObserverReceivesLinesAtItsLevel) {
    ScopedRecorder recorder;
    const SourceLocation where{"m.cpp", 9, "f"};
    DebugOutputPrint(DebugLevel_Warning, &where, "w%d\n", 1);
    DebugOutputPrint(DebugLevel_Trace, &where, "t\n");
    // The level is changed on the observer itself, not through SetGlobalObserverLevel, and the
    // next warning must already be dropped.
    recorder->SetLevel(DebugLevel_Error, 0xFF);
    DebugOutputPrint(DebugLevel_Warning, &where, "dropped\n");
    IException* e = CreateException(E_INVALIDARG, &where, "size");
    HandleException(e, where);
    ASSERT_EQ(recorder->lines.size(), 3u);
    EXPECT_EQ(recorder->lines[0], "w[m.cpp:   9] -WARN- w1\n");
    EXPECT_EQ(recorder->lines[1], " [m.cpp:   9]  t\n");
    EXPECT_EQ(recorder->lines[2], "[m.cpp:   9] -ERROR- 0x80070057 size: One or more arguments are invalid\n");
}

// An interface method that fails by allocation answers E_OUTOFMEMORY instead of throwing.
HRESULT AllocatingOperation(size_t bytes) {
    try {
        // Throws by hand above 2^50 bytes, so no huge allocation is attempted. The macro after the
        // block supplies the catch clauses that the try needs.
        if (bytes > (size_t{1} << 50)) throw std::bad_alloc();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// The parameter's name is part of the result: the check macro puts it into the message, and the
// test expects "ppv: Invalid pointer".
HRESULT CheckingOperation(void* ppv) {
    try {
        TESSARY_CHECK_POINTER(ppv);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

TEST_F(DiagnosticsTest, BoundariesTurnFailuresIntoStatusCodes) {
    std::string out = CaptureStderrOf([] { EXPECT_EQ(AllocatingOperation(size_t{1} << 60), E_OUTOFMEMORY); });
    // Searched for, not compared whole, because the line starts with a source position that moves
    // with each edit of this file.
    EXPECT_NE(out.find("0x8007000e std::bad_alloc: Ran out of memory"), std::string::npos) << out;
    out = CaptureStderrOf([] { EXPECT_EQ(CheckingOperation(nullptr), E_POINTER); });
    EXPECT_NE(out.find("-ERROR- 0x80004003 ppv: Invalid pointer\n"), std::string::npos) << out;
}

TEST_F(DiagnosticsTest, DirectWriters) {
    std::string out = CaptureStderrOf([] {
        // Text is written as it is, without a newline, so the next output continues the line. Null
        // text writes nothing, while a null format writes a notice.
        DebugOutputText("plain ");
        DebugOutputText(nullptr);
        DebugOutputF("%d-%s\n", 5, "x");
        DebugOutputF(nullptr);
    });
    EXPECT_EQ(out, "plain 5-x\nDebugOutputF invalid pointer: format == NULL\n");

    out = CaptureStderrOf([] {
        // Each level is two spaces, and a newline is added. Level 50 stops at 80 spaces, as 40
        // levels would give, and -1 counts as none. Empty and null text write nothing, not even
        // the newline.
        DebugOutputIndented("a", 2);
        DebugOutputIndented("b", 50);
        DebugOutputIndented("c", -1);
        DebugOutputIndented("", 3);
        DebugOutputIndented(nullptr, 3);
    });
    EXPECT_EQ(out, "    a\n" + std::string(80, ' ') + "b\nc\n");

    // The text is cut at 499 characters. The 10 spaces of indent come on top, and the newline is
    // still written.
    const std::string longText(600, 'y');
    out = CaptureStderrOf([&] { DebugOutputIndented(longText.c_str(), 5); });
    EXPECT_EQ(out, std::string(10, ' ') + std::string(499, 'y') + "\n");
}

TEST(GuidText, FormatsBothWays) {
    const GUID g = MakeGuid("B3500CEC-E7AB-443C-A3BE-18564ADF9221");
    // Room for 32 digits, 4 dashes and the terminator.
    char buf[37];
    EXPECT_STREQ(GuidToString(buf, g, true), "B3500CEC-E7AB-443C-A3BE-18564ADF9221");
    EXPECT_STREQ(GuidToString(buf, g, false), "B3500CECE7AB443CA3BE18564ADF9221");
    EXPECT_EQ(GuidToWideString(g, true), L"B3500CEC-E7AB-443C-A3BE-18564ADF9221");
    EXPECT_EQ(GuidToWideString(g, false), L"B3500CECE7AB443CA3BE18564ADF9221");

    // Narrow text may go on after a complete GUID, with or without braces. An opening brace still
    // needs its closing one, and the dashes must be in place.
    struct {
        const char* text;
        HRESULT expected;
    } narrow[] = {
        {"b3500cec-e7ab-443c-a3be-18564adf9221", S_OK},
        {"{B3500CEC-E7AB-443C-A3BE-18564ADF9221}", S_OK},
        {"{B3500CEC-E7AB-443C-A3BE-18564ADF9221}trailing", S_OK},
        {"B3500CEC-E7AB-443C-A3BE-18564ADF9221trailing", S_OK},
        {"G3500CEC-E7AB-443C-A3BE-18564ADF9221", E_INVALIDARG},
        {"B3500CEC-E7AB443C-A3BE-18564ADF9221", E_INVALIDARG},
        {"B3500CEC-E7AB-443C-A3BE-18564ADF92", E_INVALIDARG},
        {"{B3500CEC-E7AB-443C-A3BE-18564ADF9221", E_INVALIDARG},
        {"", E_INVALIDARG},
    };
    for (const auto& row : narrow) {
        GUID out{};
        EXPECT_EQ(GuidFromString(row.text, &out), row.expected) << row.text;
        // The output is compared only on success; after a refusal its content is left open.
        if (row.expected == S_OK) {
            EXPECT_EQ(out, g) << row.text;
        }
        EXPECT_EQ(GuidFromString(std::string(row.text), &out), row.expected) << row.text;
    }
    // Wide text is stricter about braces: nothing may follow the closing one, not even a space.
    // Without braces, trailing text is accepted as in the narrow form.
    struct {
        const wchar_t* text;
        HRESULT expected;
    } wide[] = {
        {L"b3500cec-e7ab-443c-a3be-18564adf9221", S_OK},
        {L"B3500CEC-E7AB-443C-A3BE-18564ADF9221 and more", S_OK},
        {L"{B3500CEC-E7AB-443C-A3BE-18564ADF9221}", S_OK},
        {L"{B3500CEC-E7AB-443C-A3BE-18564ADF9221} ", E_INVALIDARG},
        {L"B3500CEC-E7AB-443C-A3BE-18564ADF922", E_INVALIDARG},
    };
    for (const auto& row : wide) {
        GUID out{};
        EXPECT_EQ(GuidFromString(row.text, &out), row.expected);
        EXPECT_EQ(GuidFromString(std::wstring(row.text), &out), row.expected);
        if (row.expected == S_OK) {
            EXPECT_EQ(out, g);
        }
    }
    GUID out{};
    EXPECT_EQ(GuidFromString(static_cast<const char*>(nullptr), &out), E_POINTER);
    EXPECT_EQ(GuidFromString("B3500CEC-E7AB-443C-A3BE-18564ADF9221", nullptr), E_POINTER);
}

// On a little-endian machine 0x100 is stored as 00 01 00 00 and 1 as 01 00 00 00, so a sorts
// before b although its Data1 is the larger number. Sorted containers that use GuidLess follow
// this order, not that of the printed text.
TEST(GuidOrder, ComparesStoredBytes) {
    const GUID a = MakeGuid("00000100-0000-0000-0000-000000000000");
    const GUID b = MakeGuid("00000001-0000-0000-0000-000000000000");
    EXPECT_TRUE(GuidLess()(a, b));  // the first stored byte is Data1's low byte
    EXPECT_FALSE(GuidLess()(b, a));
    EXPECT_EQ(CompareGuid(a, a), 0);
}

// Without the printing observer, lines go to standard error as formatted, unfiltered.
TEST(DiagnosticsWithoutObserver, PrintsRawAndWarnsOnLevelChange) {
    // Started first, so that the scope starts it again and puts back the level at the end.
    ASSERT_EQ(Library_Initialize(), S_OK);
    const LibraryStartScope restart;
    Library_Shutdown();
    const SourceLocation where{"a.cpp", 1, "f"};
    std::string out = CaptureStderrOf([&] {
        // The trace line appears without prefix or filtering. The level reads as 0, setting it
        // prints a warning, and a null exception report prints nothing, unlike the FATAL line
        // given when an observer is installed.
        DebugOutputPrint(DebugLevel_Trace, &where, "raw %d\n", 3);
        EXPECT_EQ(GetGlobalObserverLevel(), 0u);
        EXPECT_EQ(SetGlobalObserverLevel(0x51), 0u);
        ReportException(&where, nullptr);
    });
    EXPECT_EQ(out, "raw 3\nWarn: SetGlobalObserverLevel gbObserverPrint == NULL\n");
    // The remembered level is applied when the observer is made.
    ASSERT_EQ(Library_Initialize(), S_OK);
    // The 0x51 set while no observer existed was answered with a warning but kept, and the new
    // observer starts with it.
    EXPECT_EQ(GetGlobalObserverLevel(), 0x51u);
    Library_Shutdown();
}

}  // namespace
