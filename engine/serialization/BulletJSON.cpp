// Parsing and printing the JSON-like text form, and lookups in parsed lists.
#include <cwchar>
#include <cwctype>
#include <string>

#include "runtime/ComServer.h"
#include "runtime/Exception.h"
#include "serialization/JsonText.h"
#include "values/TypedAccessors.h"

namespace Orvane::Tessary {

namespace {

bool IsOpener(wchar_t c) { return c == L'[' || c == L'{'; }
bool IsCloser(wchar_t c) { return c == L']' || c == L'}'; }
bool IsSeparator(wchar_t c) { return c == L',' || c == L':'; }
// The terminating zero counts as structural, so loops that run to the next structural character
// cannot pass the end of the text.
bool IsStructural(wchar_t c) { return c == 0 || IsJSONSeparator(c); }
bool IsSpace(wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

const wchar_t* SkipSpace(const wchar_t* p) {
    while (*p && IsSpace(*p)) ++p;
    return p;
}

// Syntax errors are returned rather than thrown. The result is always E_FAIL; the precise reason
// is found only in info->Error, and is lost when info is null.
HRESULT SyntaxError(ParseJSONInfo* info, int32_t error) {
    if (info) info->Error = error;
    return E_FAIL;
}

ComPtr<IList> NewList(const GUID& clsid) {
    ComPtr<IList> list;
    TESSARY_CHECK_HR(CreateClassObject(clsid, IID_IList, list.PutVoid()), "CreateClassObject");
    return list;
}

// Adds the token [start, start + length) as a string element; a syntax error is answered.
HRESULT AddToken(ParseJSONInfo* info, const wchar_t* start, size_t length, IList* list) {
    // The cursor carries info along so that an error found inside the token is recorded in the
    // caller's structure.
    ParseJSONCursor token{info, start};
    ComPtr<IValue> value;
    const HRESULT hr = CreateValueFromText(value.Put(), &token, length);
    if (hr < 0) return hr;
    TESSARY_CHECK_HR(list->Add(value.Get()), "Add");
    return S_OK;
}

// One step from p at nesting depth; *next is where the next step starts. Throws for
// failures of the list and value operations, answers syntax errors.
HRESULT ParseStep(ParseJSONInfo* info, const wchar_t* p, IList* list, const GUID& clsid, int32_t depth,
                  const wchar_t** next) {
    while (!IsStructural(*p)) ++p;
    // Text outside any bracket is skipped without adding an element, and so are separators there.
    // In "x, {a}" only a reaches the list.
    if (*p == 0) {
        *next = p;
        return S_OK;
    }
    if (IsSeparator(*p)) {
        *next = p + 1;
        return S_OK;
    }
    if (IsCloser(*p)) return SyntaxError(info, ParseJSONError_UnexpectedClose);
    // Bounds the recursion. The outermost bracket has depth 0, so ParseJSONMaxDepth levels are
    // accepted and the next one is an error.
    if (depth >= ParseJSONMaxDepth) return SyntaxError(info, ParseJSONError_NestingTooDeep);
    const wchar_t close = *p == L'[' ? L']' : L'}';
    ++p;
    // Each round reads one token or one nested list. Colon and comma are equivalent, so {a:1, b:2}
    // becomes the flat list a, 1, b, 2. The lookups depend on this: a value is simply the element
    // after its name.
    for (;;) {
        p = SkipSpace(p);
        const wchar_t* start = p;
        // Structural characters inside quotes belong to the token, so "a,b" in quotes is one
        // element. A backslash takes the next character with it, unless that is the end of the
        // text.
        if (*p == L'"') {
            // A quoted token runs to the matching unescaped quote.
            const wchar_t* q = p + 1;
            while (*q && *q != L'"') q += (*q == L'\\' && q[1]) ? 2 : 1;
            if (*q == 0) return SyntaxError(info, ParseJSONError_UnbalancedQuote);
            p = q + 1;
        }
        while (!IsStructural(*p)) ++p;
        // The length includes any blanks before the structural character; CreateValueFromText
        // trims them.
        const size_t length = static_cast<size_t>(p - start);
        const wchar_t x = *p;
        if (IsSeparator(x)) {
            // An empty token counts here: {a,,b} gives three elements, the middle one empty.
            HRESULT hr = AddToken(info, start, length, list);
            if (hr < 0) return hr;
            p = SkipSpace(p + 1);
            // A separator right before a closer leaves a trailing empty element.
            if (IsCloser(*p) && (hr = AddToken(info, p, 0, list)) < 0) return hr;
            continue;
        }
        if (IsOpener(x)) {
            // A bracket may only start an element. Something like a{b} inside a list is an error,
            // not a token followed by a list.
            if (length > 0) return SyntaxError(info, ParseJSONError_BracketInToken);
            ComPtr<IList> nested = NewList(clsid);
            // p still points at the opening bracket, which the inner call needs to determine the
            // matching closer. On return p is behind the nested list.
            const HRESULT hr = ParseStep(info, p, nested.Get(), clsid, depth + 1, &p);
            if (hr < 0) return hr;
            TESSARY_CHECK_HR(list->Add(nested.Get()), "Add");
            // The separator directly behind a nested list ends that element. Left in place, it
            // would be read as the end of an empty token.
            if (IsSeparator(*p)) ++p;
            continue;
        }
        if (IsCloser(x)) {
            if (x != close) return SyntaxError(info, ParseJSONError_BracketMismatch);
            // Without this test {} would yield one empty element instead of an empty list.
            if (length > 0) {
                const HRESULT hr = AddToken(info, start, length, list);
                if (hr < 0) return hr;
            }
            *next = p + 1;
            return S_OK;
        }
        // The text ends inside the level: the unterminated token is dropped.
        *next = p;
        // Reaching the end of the text here is a success: elements already completed stay in the
        // list, so {a,b without its closer gives just a.
        return S_OK;
    }
}

HRESULT ParseAll(ParseJSONInfo* info, const wchar_t* p, IList* list, const GUID& clsid, const wchar_t** end) {
    // Each step either moves past at least one structural character or stops at the terminating
    // zero, so the loop ends. All outermost brackets fill the same list: {a}{b} gives a, b. *end
    // is written only on success.
    while (*p) {
        const HRESULT hr = ParseStep(info, p, list, clsid, 0, &p);
        if (hr < 0) return hr;
    }
    *end = p;
    return S_OK;
}

// Appends one string element in the form the parser reads back.
void AppendString(const std::wstring& s, std::wstring* text) {
    // Quotes and backslashes need escaping, which works only together with quoting. Structural
    // characters and outer blanks need just the quotes. Other strings are written as they are.
    bool escape = false;
    bool structural = false;
    for (wchar_t c : s) {
        if (c == L'"' || c == L'\\') escape = true;
        if (IsJSONSeparator(c)) structural = true;
    }
    if (escape) {
        text->push_back(L'"');
        for (wchar_t c : s) {
            if (c == L'"' || c == L'\\') text->push_back(L'\\');
            text->push_back(c);
        }
        text->push_back(L'"');
    } else if (!structural && (s.empty() || (!IsSpace(s.front()) && !IsSpace(s.back())))) {
        // An empty string is written as nothing: the list a, "" prints as {a, }, and the parser
        // turns the separator before the closer back into an empty element.
        text->append(s);
    } else {
        text->push_back(L'"');
        text->append(s);
        text->push_back(L'"');
    }
}

void AppendList(IList* list, std::wstring* text, int32_t depth) {
    // Also stops a list that contains itself, which would otherwise recurse without end.
    if (depth >= ParseJSONMaxDepth) TESSARY_THROW(E_INVALIDARG, "Nesting too deep");
    ComPtr<IEnumerator> e;
    TESSARY_CHECK_HR(list->GetEnumerator(&IID_IEnumerator, e.PutVoid()), "GetEnumerator");
    bool first = true;
    for (;;) {
        const HRESULT moved = e->MoveNext();
        TESSARY_CHECK_HR(moved, "MoveNext");
        if (moved != S_OK) return;
        ComPtr<IValue> element;
        TESSARY_CHECK_HR(e->GetCurrent(&IID_IValue, element.PutVoid()), "GetCurrent");
        if (!first) text->append(L", ");
        first = false;
        ComPtr<IList> nested;
        // Elements that offer IList are printed as nested lists, the others as strings. Curly
        // brackets are used even if the list was parsed from square ones; the parser fills a list
        // the same way from either.
        if (element->QueryInterface(IID_IList, nested.PutVoid()) >= 0) {
            text->push_back(L'{');
            AppendList(nested.Get(), text, depth + 1);
            text->push_back(L'}');
            continue;
        }
        std::wstring s;
        TESSARY_CHECK_HR(GetValueUniString(element.Get(), &s), "GetValueUniString");
        AppendString(s, text);
    }
}

// Walks pList: on the element after a match *found receives it (find), or a match itself
// ends the walk (contains). Answers S_OK on a hit, S_FALSE otherwise.
HRESULT Search(IValue* name, IList* list, bool recursive, IValue** found, int32_t depth, const char* nestedText) {
    if (depth >= ParseJSONMaxDepth) TESSARY_THROW(E_INVALIDARG, "Nesting too deep");
    ComPtr<IEnumerator> e;
    TESSARY_CHECK_HR(list->GetEnumerator(&IID_IEnumerator, e.PutVoid()), "GetEnumerator");
    bool matched = false;
    for (;;) {
        const HRESULT moved = e->MoveNext();
        TESSARY_CHECK_HR(moved, "MoveNext");
        if (moved != S_OK) return S_FALSE;
        ComPtr<IValue> element;
        TESSARY_CHECK_HR(e->GetCurrent(&IID_IValue, element.PutVoid()), "GetCurrent");
        // This comes before the test for a nested list, so a list can itself be the result: in
        // {a:{b:1}} looking for a yields the inner list. A name that is the last element of its
        // list has no value and gives no hit.
        if (found && matched) {
            *found = element.Detach();
            return S_OK;
        }
        ComPtr<IList> nested;
        if (element->QueryInterface(IID_IList, nested.PutVoid()) >= 0) {
            // Without recursive, nested lists are passed over. With it they are searched where
            // they occur, so a match inside one wins over a later match in the outer list.
            if (!recursive) continue;
            const HRESULT hr = Search(name, nested.Get(), true, found, depth + 1, nestedText);
            TESSARY_CHECK_HR(hr, nestedText);
            if (hr == S_OK) return S_OK;
            continue;
        }
        int32_t result = 1;
        // A comparison that fails counts as no match. Names and values are not distinguished: in
        // {a:b, c:d} looking for b matches the value of a and yields c.
        if (CompareValue(name, element.Get(), &result) >= 0 && result == 0) {
            if (!found) return S_OK;
            matched = true;
        }
    }
}

// The name goes through the same token rules as parsed text, so trailing blanks are trimmed, and
// quotes and escapes are resolved before comparing.
ComPtr<IValue> NameValue(const wchar_t* name) {
    ParseJSONCursor token{nullptr, name};
    ComPtr<IValue> value;
    TESSARY_CHECK_HR(CreateValueFromText(value.Put(), &token, std::wcslen(name)), "CreateValueFromText");
    return value;
}

}  // namespace

bool IsJSONSeparator(wchar_t ch) { return IsSeparator(ch) || IsOpener(ch) || IsCloser(ch); }

HRESULT ParseJSON(ParseJSONInfo* info, const wchar_t* pText, const GUID& riid, void** targetList,
                  const GUID& clsidList) {
    try {
        TESSARY_CHECK(pText != nullptr, E_POINTER, "pText");
        TESSARY_CHECK(targetList != nullptr, E_POINTER, "targetList");
        // Parsing goes into a new list that is handed out only when the whole text has been
        // accepted, so no partial result reaches the caller.
        ComPtr<IList> list = NewList(clsidList);
        ParseJSONInfo own{};
        // The stand-by structure lets the next lines write to info without a test. Its error is
        // not visible to the caller.
        if (!info) info = &own;
        info->Error = 0;
        // Only the pointer is kept, so the text must stay alive as long as the caller uses
        // info->Text.
        info->Text = pText;
        const wchar_t* end = nullptr;
        TESSARY_CHECK_HR(ParseAll(info, pText, list.Get(), clsidList, &end), "Parse");
        TESSARY_CHECK_HR(list->QueryInterface(riid, targetList), "QueryInterface");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT ParseJSON(ParseJSONInfo* info, const wchar_t* pText, IList** targetList, const GUID& clsidList) {
    return ParseJSON(info, pText, IID_IList, reinterpret_cast<void**>(targetList), clsidList);
}

// Fills a list supplied by the caller, so elements added before a syntax error remain in it.
// Unlike ParseJSON it does not reset info beforehand.
HRESULT ParseJSONLevels(ParseJSONCursor* out, ParseJSONInfo* info, const wchar_t* text, IList* list,
                        const GUID& clsidList) {
    try {
        TESSARY_CHECK(text != nullptr, E_POINTER, "text");
        TESSARY_CHECK(list != nullptr, E_POINTER, "list");
        const wchar_t* end = text;
        const HRESULT hr = ParseAll(info, text, list, clsidList, &end);
        // After a syntax error the cursor points at the beginning of the text, because ParseAll
        // moves end only on success. If an exception is thrown, *out is not written.
        if (out) *out = ParseJSONCursor{info, end};
        return hr;
    }
    TESSARY_CATCH_RETURN
}

// Takes a single step: one outermost bracket with its content, or one separator. The resulting
// cursor position can be passed in again to continue; after a syntax error it is still the
// position given.
HRESULT ParseLevel(ParseJSONCursor* out, ParseJSONInfo* info, const wchar_t* position, IList* list,
                   const GUID& clsidList) {
    try {
        TESSARY_CHECK(position != nullptr, E_POINTER, "position");
        TESSARY_CHECK(list != nullptr, E_POINTER, "list");
        const wchar_t* next = position;
        const HRESULT hr = ParseStep(info, position, list, clsidList, 0, &next);
        if (out) *out = ParseJSONCursor{info, next};
        return hr;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CreateValueFromText(IValue** ppValue, ParseJSONCursor* token, uint64_t length) {
    try {
        TESSARY_CHECK(ppValue != nullptr, E_POINTER, "ppValue");
        // A null position is accepted only with length 0, which produces an empty string.
        TESSARY_CHECK(token != nullptr && (token->position != nullptr || length == 0), E_POINTER, "token");
        ComPtr<IValue> value;
        TESSARY_CHECK_HR(CreateValue(value.Put()), "CreateValue");
        const wchar_t* s = token->position;
        size_t n = static_cast<size_t>(length);
        while (n > 0 && IsSpace(s[n - 1])) --n;
        size_t begin = 0;
        size_t end = n;
        // Leading blanks are not skipped here, so a quote counts as opening only as the very first
        // character. Trailing blanks have already been trimmed.
        const bool quoted = n > 0 && s[0] == L'"';
        if (quoted) {
            // Also catches text after the closing quote: "a"b starts with a quote but does not end
            // with one.
            if (n < 2 || s[n - 1] != L'"') return SyntaxError(token->info, ParseJSONError_UnbalancedQuote);
            begin = 1;
            end = n - 1;
        }
        std::wstring text;
        text.reserve(end - begin);
        for (size_t i = begin; i < end; ++i) {
            if (s[i] == L'\\') {
                if (i + 1 < end) {
                    // An escape stands for the next character itself, with no translation: a
                    // backslash followed by n gives n.
                    text.push_back(s[++i]);
                    continue;
                }
                // A backslash before the closing quote leaves the quote unbalanced; a
                // trailing one in a plain token stays as it is.
                if (quoted) return SyntaxError(token->info, ParseJSONError_UnbalancedQuote);
            }
            text.push_back(s[i]);
        }
        TESSARY_CHECK_HR(SetValueUniString(value.Get(), text), "SetValueUniString");
        *ppValue = value.Detach();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Writes the elements without outer brackets and appends to whatever text already holds.
// TextFromJSON relies on this to add the brackets around them.
HRESULT ToText(IList* list, std::wstring* text) {
    try {
        TESSARY_CHECK(list != nullptr, E_POINTER, "list");
        TESSARY_CHECK(text != nullptr, E_POINTER, "text");
        AppendList(list, text, 0);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT TextFromJSON(std::wstring* pText, IList* pList) {
    try {
        TESSARY_CHECK(pText != nullptr, E_POINTER, "pText");
        TESSARY_CHECK(pList != nullptr, E_POINTER, "pList");
        std::wstring text;
        // An empty list gives empty text rather than a pair of brackets.
        if (pList->GetCount() != 0) {
            text.push_back(L'{');
            TESSARY_CHECK_HR(ToText(pList, &text), "ToText");
            text.push_back(L'}');
        }
        *pText = std::move(text);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT FindFirstValueOf(IValue* pName, IList* pList, IValue** ppValue, bool recursive) {
    try {
        TESSARY_CHECK(pName != nullptr, E_POINTER, "pName");
        TESSARY_CHECK(pList != nullptr, E_POINTER, "pList");
        TESSARY_CHECK(ppValue != nullptr, E_POINTER, "ppValue");
        // Search hands over its reference through this pointer, and the caller receives it in
        // *ppValue. No hit gives E_NOT_FOUND and leaves *ppValue alone.
        IValue* found = nullptr;
        if (Search(pName, pList, recursive, &found, 0, "FindFirstValueOf") != S_OK) return E_NOT_FOUND;
        *ppValue = found;
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT FindFirstValueOf(const wchar_t* pName, IList* pList, IValue** ppValue, bool recursive) {
    try {
        TESSARY_CHECK(pName != nullptr, E_POINTER, "pName");
        TESSARY_CHECK(pList != nullptr, E_POINTER, "pList");
        TESSARY_CHECK(ppValue != nullptr, E_POINTER, "ppValue");
        ComPtr<IValue> name = NameValue(pName);
        return FindFirstValueOf(name.Get(), pList, ppValue, recursive);
    }
    TESSARY_CATCH_RETURN
}

HRESULT FindFirstValueOf(const wchar_t* pName, IList* pList, std::wstring* pText, bool recursive) {
    try {
        TESSARY_CHECK(pName != nullptr, E_POINTER, "pName");
        TESSARY_CHECK(pList != nullptr, E_POINTER, "pList");
        TESSARY_CHECK(pText != nullptr, E_POINTER, "pText");
        ComPtr<IValue> name = NameValue(pName);
        ComPtr<IValue> found;
        const HRESULT hr = FindFirstValueOf(name.Get(), pList, found.Put(), recursive);
        // Passed on directly, so E_NOT_FOUND reaches the caller as an ordinary result and *pText
        // keeps its old content.
        if (hr < 0) return hr;
        std::wstring text;
        TESSARY_CHECK_HR(GetValueUniString(found.Get(), &text), "GetValueUniString");
        *pText = std::move(text);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT ContainsValue(IValue* pName, IList* pList, bool recursive) {
    try {
        TESSARY_CHECK(pName != nullptr, E_POINTER, "pName");
        TESSARY_CHECK(pList != nullptr, E_POINTER, "pList");
        // The null pointer makes Search stop at the match itself instead of the element after it.
        // A miss is S_FALSE, which is a success code, so callers must compare with S_OK;
        // FindFirstValueOf answers E_NOT_FOUND instead.
        return Search(pName, pList, recursive, nullptr, 0, "ContainsValue");
    }
    TESSARY_CATCH_RETURN
}

HRESULT ContainsValue(const wchar_t* pName, IList* pList, bool recursive) {
    try {
        TESSARY_CHECK(pName != nullptr, E_POINTER, "pName");
        TESSARY_CHECK(pList != nullptr, E_POINTER, "pList");
        ComPtr<IValue> name = NameValue(pName);
        return ContainsValue(name.Get(), pList, recursive);
    }
    TESSARY_CATCH_RETURN
}

}  // namespace Orvane::Tessary
