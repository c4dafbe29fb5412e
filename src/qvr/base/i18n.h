// Translations and text direction: a plain lookup from the English source
// text to the current language's text, and the application's mirroring for
// the right-to-left languages.
#pragma once

#include <QString>

#include <optional>
#include <span>
#include <string>
#include <string_view>

class QGuiApplication;

namespace qvr::i18n {

struct Language {
  const char* code;
  const char* name;  // in its own script, UTF-8
  bool rtl;
};

// The languages in the order they are offered.
std::span<const Language> languages();

// One row of the table: an English source text, character for character as
// the program passes it, and its translations (UTF-8).
struct Row {
  const char* en;
  const char* he;
  const char* ru;
  const char* ar;
};
std::span<const Row> rows();

// Makes the code current when it is one of the offered codes, otherwise
// English; returns the code now current.
std::string set_language(std::string_view code);
std::string current();
// Whether the code (or the current language) is written right to left.
bool is_rtl(std::optional<std::string_view> code = std::nullopt);
// The language's own name, or the code itself when it is unknown.
QString language_name(std::string_view code);
// Mirrors the whole application for a right-to-left code, else unmirrors it.
void apply_direction(QGuiApplication* app, std::optional<std::string_view> code = std::nullopt);

// The current language's text for the English source text, or the source
// text itself when there is none. Called `tr_text` so that a QObject
// subclass cannot silently reach QObject::tr instead.
QString tr_text(std::string_view english);

}  // namespace qvr::i18n

namespace qvr {
using i18n::tr_text;
}  // namespace qvr
