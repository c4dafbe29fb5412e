#include "qvr/base/i18n.h"

#include <QGuiApplication>

#include <atomic>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qvr/base/i18n_rows.h"

namespace qvr::i18n {
namespace {

constexpr Language LANGUAGES[] = {
    {"en", "English", false},
    {"he", "עברית", true},
    {"ru", "Русский", false},
    {"ar", "العربية", true},
};

// One row per source text, so that no language can lack a text the others
// have: the three tables of i18n_rows.h in one list.
const std::vector<Row>& all_rows() {
  static const std::vector<Row> all = [] {
    std::vector<Row> joined;
    for (std::span<const Row> part : {desk_rows(), viewer_rows(), about_rows()})
      joined.insert(joined.end(), part.begin(), part.end());
    return joined;
  }();
  return all;
}

// The column of each language in a row, in the order of LANGUAGES.
constexpr const char* Row::*COLUMNS[] = {&Row::en, &Row::he, &Row::ru, &Row::ar};
static_assert(std::size(COLUMNS) == std::size(LANGUAGES));

// Index into LANGUAGES; only set_language writes it, but windows on the GUI
// thread and sessions elsewhere may read it.
std::atomic<int> current_index{0};

const Language* find_language(std::string_view code) {
  for (const Language& language : LANGUAGES)
    if (code == language.code) return &language;
  return nullptr;
}

const std::unordered_map<std::string_view, const Row*>& row_index() {
  static const std::unordered_map<std::string_view, const Row*> index = [] {
    std::unordered_map<std::string_view, const Row*> map;
    for (const Row& row : all_rows()) map.emplace(row.en, &row);
    return map;
  }();
  return index;
}

}  // namespace

std::span<const Language> languages() { return LANGUAGES; }
std::span<const Row> rows() { return all_rows(); }

std::string set_language(std::string_view code) {
  const Language* language = find_language(code);
  current_index = language ? static_cast<int>(language - LANGUAGES) : 0;
  return current();
}

std::string current() { return LANGUAGES[current_index.load()].code; }

bool is_rtl(std::optional<std::string_view> code) {
  const Language* language = code ? find_language(*code) : &LANGUAGES[current_index.load()];
  return language && language->rtl;
}

QString language_name(std::string_view code) {
  const Language* language = find_language(code);
  return language ? QString::fromUtf8(language->name)
                  : QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size()));
}

void apply_direction(QGuiApplication* app, std::optional<std::string_view> code) {
  // Set on the application rather than on single widgets, so that every
  // layout, open or built later, follows it.
  if (app) app->setLayoutDirection(is_rtl(code) ? Qt::RightToLeft : Qt::LeftToRight);
}

QString tr_text(std::string_view english) {
  const int index = current_index.load();
  if (index != 0) {
    auto it = row_index().find(english);
    if (it != row_index().end()) {
      return QString::fromUtf8(it->second->*COLUMNS[index]);
    }
  }
  return QString::fromUtf8(english.data(), static_cast<qsizetype>(english.size()));
}

}  // namespace qvr::i18n
