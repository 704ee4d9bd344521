// A small bracketed text notation for nested lists of strings (4-byte wide text), read into
// and written from node lists. It looks like JSON but is not: ',' and ':' are both plain
// element separators, strings need no quotes, and name/value pairs are just consecutive
// elements. A token that begins with a double quote runs to the matching unescaped quote, so
// separators and brackets inside it belong to the string; inside a token a backslash makes
// the next character plain. Every string the printer writes reads back as the same string.
// Lists nest at most ParseJSONMaxDepth levels.
#pragma once

#include <cstdint>
#include <string>

#include "values/CollectionInterfaces.h"
#include "values/NodeList.h"
#include "values/Value.h"

namespace Orvane::Tessary {

// Syntax errors, left in ParseJSONInfo::Error (the call answers E_FAIL).
inline constexpr int32_t ParseJSONError_UnbalancedQuote = 1;
inline constexpr int32_t ParseJSONError_BracketMismatch = 2;
inline constexpr int32_t ParseJSONError_BracketInToken = 3;
inline constexpr int32_t ParseJSONError_UnexpectedClose = 4;
inline constexpr int32_t ParseJSONError_NestingTooDeep = 5;

inline constexpr int32_t ParseJSONMaxDepth = 64;

struct ParseJSONInfo {
    const wchar_t* Text;
    int32_t Error;
};

struct ParseJSONCursor {
    ParseJSONInfo* info;
    const wchar_t* position;
};

// True for the six structural characters , : [ { ] }.
bool IsJSONSeparator(wchar_t ch);

// Parses the whole text into a new list of class clsidList, answered as riid (or as IList).
// Text outside brackets carries no elements; the elements of every top-level bracket pair
// land in the same top list. info (may be null) receives the text and the syntax error.
HRESULT ParseJSON(ParseJSONInfo* info, const wchar_t* pText, const GUID& riid, void** targetList,
                  const GUID& clsidList = CLSID_NodeList);
HRESULT ParseJSON(ParseJSONInfo* info, const wchar_t* pText, IList** targetList,
                  const GUID& clsidList = CLSID_NodeList);
// The same loop over a list the caller holds; out (may be null) receives the final cursor.
HRESULT ParseJSONLevels(ParseJSONCursor* out, ParseJSONInfo* info, const wchar_t* text, IList* list,
                        const GUID& clsidList = CLSID_NodeList);
// One step: up to the next structural character; a bracket level is parsed whole.
HRESULT ParseLevel(ParseJSONCursor* out, ParseJSONInfo* info, const wchar_t* position, IList* list,
                   const GUID& clsidList = CLSID_NodeList);
// A string Value from the token of length characters at the cursor: trailing whitespace
// cut, enclosing quotes removed, backslash escapes applied.
HRESULT CreateValueFromText(IValue** ppValue, ParseJSONCursor* token, uint64_t length);

// The text of a list: "{", its elements separated by ", ", "}"; empty for an empty list.
HRESULT TextFromJSON(std::wstring* pText, IList* pList);
// Appends the elements of list (without the outer braces).
HRESULT ToText(IList* list, std::wstring* text);

// The element right after the first element equal to pName (searching nested lists too
// when recursive); E_NOT_FOUND quietly when there is none.
HRESULT FindFirstValueOf(IValue* pName, IList* pList, IValue** ppValue, bool recursive);
HRESULT FindFirstValueOf(const wchar_t* pName, IList* pList, IValue** ppValue, bool recursive);
// The found element's text; pText stays unchanged when nothing is found.
HRESULT FindFirstValueOf(const wchar_t* pName, IList* pList, std::wstring* pText, bool recursive);
// S_OK when an element equals pName, S_FALSE when none does.
HRESULT ContainsValue(IValue* pName, IList* pList, bool recursive);
HRESULT ContainsValue(const wchar_t* pName, IList* pList, bool recursive);

}  // namespace Orvane::Tessary
