/*
 * Checks how ParseJSON turns bracketed text into nested lists of strings, how TextFromJSON writes
 * such lists back, and how FindFirstValueOf and ContainsValue search them. Keys and values are
 * plain neighbours in one flat list, which the lookups rely on. Shape reduces a list to a single
 * string, so that the table of inputs and the round trip can compare whole trees at once.
 */
#include <string>
#include <vector>

#include "SerializationSupport.h"
#include "serialization/JsonText.h"
#include "values/NodeList.h"
#include "values/TypedAccessors.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

class JsonTextTest : public SerializationTest {
protected:
    // Elements joined by '|', nested lists in parentheses.
    static std::wstring Shape(IList* list) {
        // Recurses into elements that are lists and reads the others as strings: {a, {b}} becomes
        // a|(b). An empty list and a list holding one empty string both give an empty text, so
        // Shape does not tell [] from [""].
        std::wstring text;
        ComPtr<IEnumerator> e;
        EXPECT_EQ(list->GetEnumerator(&IID_IEnumerator, e.PutVoid()), S_OK);
        bool first = true;
        while (e->MoveNext() == S_OK) {
            // A flag instead of a test for empty text, because the first element may itself be
            // empty: [,a] has to give |a.
            if (!first) text += L'|';
            first = false;
            ComPtr<IUnknown> element;
            EXPECT_EQ(e->GetCurrent(&IID_IUnknown, element.PutVoid()), S_OK);
            ComPtr<IList> nested;
            if (element->QueryInterface(IID_IList, nested.PutVoid()) >= 0) {
                text += L'(' + Shape(nested.Get()) + L')';
                continue;
            }
            ComPtr<IValue> value;
            EXPECT_EQ(element->QueryInterface(IID_IValue, value.PutVoid()), S_OK);
            std::wstring s;
            EXPECT_GE(GetValueUniString(value.Get(), &s), 0);
            text += s;
        }
        return text;
    }

    static ComPtr<IList> NewList() {
        ComPtr<IList> list;
        EXPECT_EQ(CreateClassObject(CLSID_NodeList, &list), S_OK);
        return list;
    }
};

TEST_F(JsonTextTest, ParsesTheEdgeTable) {
    struct Case {
        const wchar_t* text;
        int32_t error;  // 0: parses
        const wchar_t* shape;
    };
    // Named variables, since the table keeps pointers into them. 64 open brackets still parse; the
    // 65th gives NestingTooDeep.
    const std::wstring deep64 = std::wstring(64, L'[') + L"x" + std::wstring(64, L']');
    const std::wstring deep65 = std::wstring(65, L'[') + L"x" + std::wstring(65, L']');
    // Colons separate like commas, so {a: 1} is two elements, and text outside brackets is
    // ignored. When the closing bracket is absent, the token still open is lost: [a gives nothing
    // and [a, b keeps a. A backslash escapes inside quotes but is an ordinary character in the
    // unquoted [a\], which yields a\.
    const Case cases[] = {
        {L"{a, b, {c}}", 0, L"a|b|(c)"},
        {L"{a: 1, b: 2}", 0, L"a|1|b|2"},
        {L"[a,]", 0, L"a|"},
        {L"[,a]", 0, L"|a"},
        {L"[]", 0, L""},
        {L"{ }", 0, L""},
        {L"a, b", 0, L""},
        {L"x [a] y [b]", 0, L"a|b"},
        {L"[a", 0, L""},
        {L"[a, b", 0, L"a"},
        {L"[ a b ]", 0, L"a b"},
        {L"[\"a\\\"b\"]", 0, L"a\"b"},
        {L"[\"\"]", 0, L""},
        {L"[{a}, {}]", 0, L"(a)|()"},
        {L"[a\\]", 0, L"a\\"},
        // A quoted token is one token: separators and brackets inside belong to it.
        {L"[\"a,b\", \"x]\", \"{c}\"]", 0, L"a,b|x]|{c}"},
        {L"[\"a\\\\\"]", 0, L"a\\"},
        {L"[a}", ParseJSONError_BracketMismatch, nullptr},
        {L"{a]", ParseJSONError_BracketMismatch, nullptr},
        {L"[a[b]]", ParseJSONError_BracketInToken, nullptr},
        {L"]", ParseJSONError_UnexpectedClose, nullptr},
        {L"[\"abc]", ParseJSONError_UnbalancedQuote, nullptr},
        {L"[\"abc", ParseJSONError_UnbalancedQuote, nullptr},
        {L"[\"ab\"cd]", ParseJSONError_UnbalancedQuote, nullptr},
        {L"[\"a\\\"]", ParseJSONError_UnbalancedQuote, nullptr},
        {deep64.c_str(), 0, nullptr},
        {deep65.c_str(), ParseJSONError_NestingTooDeep, nullptr},
    };
    for (const Case& c : cases) {
        // Text and Error start as null and -1, so a parse that succeeds must still write both.
        ParseJSONInfo info{nullptr, -1};
        ComPtr<IList> list;
        if (c.error) StartCapture();
        const HRESULT hr = ParseJSON(&info, c.text, list.Put());
        if (c.error) StopCapture();
        EXPECT_EQ(info.Text, c.text);
        EXPECT_EQ(info.Error, c.error) << c.text;
        if (c.error) {
            EXPECT_EQ(hr, E_FAIL) << c.text;
            EXPECT_FALSE(list) << c.text;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << c.text;
        // The 64-level case has no shape and is checked for success alone.
        if (c.shape) {
            EXPECT_EQ(Shape(list.Get()), c.shape) << c.text;
        }
    }
}

// Every string the printer writes reads back as the same string.
TEST_F(JsonTextTest, PrintedTextParsesBack) {
    // plain, a b and 1 are ordinary; the rest hold separators, brackets, quotes, backslashes or
    // outer spaces, where wrong quoting could change the string.
    const std::vector<std::wstring> strings = {L"plain", L"a,b",  L" lead",     L"trail ", L"q\"uote", L"back\\slash",
                                               L"[x]",   L"a b",  L"x:y",       L"{",      L"\\",      L"\"",
                                               L"1",     L"a\\,", L"\"quoted\"", L"end\\"};
    ComPtr<IList> list = NewList();
    for (const std::wstring& s : strings) ASSERT_EQ(AddValueUniString(list.Get(), s), S_OK);
    ComPtr<IList> nested = NewList();
    ASSERT_EQ(AddValueUniString(nested.Get(), L"c,d"), S_OK);
    ASSERT_EQ(list->Add(nested.Get()), S_OK);

    std::wstring text;
    ASSERT_EQ(TextFromJSON(&text, list.Get()), S_OK);
    ComPtr<IList> parsed;
    ParseJSONInfo info{};
    ASSERT_EQ(ParseJSON(&info, text.c_str(), parsed.Put()), S_OK) << text;
    EXPECT_EQ(Shape(parsed.Get()), Shape(list.Get())) << text;

    struct Written {
        const wchar_t* string;
        const wchar_t* text;
    };
    const Written forms[] = {{L"plain", L"{plain}"},
                             {L"a,b", L"{\"a,b\"}"},
                             {L" lead", L"{\" lead\"}"},
                             {L"q\"uote", L"{\"q\\\"uote\"}"},
                             {L"back\\slash", L"{\"back\\\\slash\"}"}};
    // The round trip would accept any consistent quoting, so the exact text is fixed here: quotes
    // appear around a comma, a leading space, a quote or a backslash, and the last two are also
    // escaped.
    for (const Written& w : forms) {
        ComPtr<IList> one = NewList();
        ASSERT_EQ(AddValueUniString(one.Get(), w.string), S_OK);
        ASSERT_EQ(TextFromJSON(&text, one.Get()), S_OK);
        EXPECT_EQ(text, w.text);
    }
}

TEST_F(JsonTextTest, TextOfLists) {
    ComPtr<IList> list;
    ASSERT_EQ(ParseJSON(nullptr, L"{a, b, {c}}", list.Put()), S_OK);
    std::wstring text;
    ASSERT_EQ(TextFromJSON(&text, list.Get()), S_OK);
    EXPECT_EQ(text, L"{a, b, {c}}");

    ComPtr<IList> empty = NewList();
    text = L"old";
    ASSERT_EQ(TextFromJSON(&text, empty.Get()), S_OK);
    // An empty list writes no text at the top but {} inside another list.
    EXPECT_EQ(text, L"");
    ComPtr<IList> holder = NewList();
    ASSERT_EQ(holder->Add(empty.Get()), S_OK);
    ASSERT_EQ(TextFromJSON(&text, holder.Get()), S_OK);
    EXPECT_EQ(text, L"{{}}");

    ComPtr<IList> notText = NewList();
    // The printer has to refuse a GUID element; which negative code it returns is left open.
    ASSERT_EQ(AddValueGUID(notText.Get(), &kIdValue), S_OK);
    StartCapture();
    EXPECT_LT(TextFromJSON(&text, notText.Get()), 0);
    StopCapture();
}

TEST_F(JsonTextTest, Lookups) {
    ComPtr<IList> pairs;
    ASSERT_EQ(ParseJSON(nullptr, L"{a: 1, b: 2}", pairs.Put()), S_OK);
    std::wstring value = L"unchanged";
    EXPECT_EQ(FindFirstValueOf(L"b", pairs.Get(), &value, false), S_OK);
    EXPECT_EQ(value, L"2");
    value = L"unchanged";
    // 2 is the last element, so there is no follower to return, and the output keeps its old
    // content.
    EXPECT_EQ(FindFirstValueOf(L"2", pairs.Get(), &value, false), E_NOT_FOUND);
    EXPECT_EQ(value, L"unchanged");
    EXPECT_EQ(ContainsValue(L"2", pairs.Get(), false), S_OK);
    EXPECT_EQ(ContainsValue(L"z", pairs.Get(), false), S_FALSE);

    ComPtr<IList> nested;
    ASSERT_EQ(ParseJSON(nullptr, L"{x, {n, v}, y, {w}}", nested.Put()), S_OK);
    ComPtr<IValue> found;
    // The last argument asks for a search of nested lists. n sits in the inner list {n, v}: false
    // misses it, true finds it and returns its neighbour v.
    EXPECT_EQ(FindFirstValueOf(L"n", nested.Get(), found.Put(), false), E_NOT_FOUND);
    ASSERT_EQ(FindFirstValueOf(L"n", nested.Get(), found.Put(), true), S_OK);
    std::wstring text;
    EXPECT_GE(GetValueUniString(found.Get(), &text), 0);
    EXPECT_EQ(text, L"v");
    // The element after a match may be a nested list.
    ASSERT_EQ(FindFirstValueOf(L"y", nested.Get(), found.Put(), false), S_OK);
    ComPtr<IList> list;
    EXPECT_EQ(found->QueryInterface(IID_IList, list.PutVoid()), S_OK);
    // ContainsValue follows the same switch: v is missed with false and found with true.
    EXPECT_EQ(ContainsValue(L"v", nested.Get(), false), S_FALSE);
    EXPECT_EQ(ContainsValue(L"v", nested.Get(), true), S_OK);
}

}  // namespace
