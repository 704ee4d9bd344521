// Text shown to the user, looked up in the application's translations (Qt's translation
// lookup: installed QTranslators; the text itself when none translates it), and identifiers.
#pragma once

#include <string>

namespace QuilPlatform {

// The translation of `text` in the context "Quillane", as UTF-8.
std::string Localized(const char* text);

// A fresh random UUID as upper-case text without braces (36 characters).
std::string CreateUuidString();

}  // namespace QuilPlatform
