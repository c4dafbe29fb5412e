// A prompter that answers from a script and records what it was asked, so a
// window's questions and warnings can be tested without a person.
#pragma once

#include <QString>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "qvr/ui/prompter.h"

namespace qvr::test {

class ScriptedPrompter : public ui::Prompter {
 public:
  struct Prompt {
    std::string kind;  // "ask", "warn", "inform", "get_text", "open_file", ...
    QString title;
    QString text;
  };

  std::vector<Prompt> prompts;
  std::deque<bool> answers;                    // for ask; No when empty
  std::deque<std::optional<QString>> entries;  // for get_text and the choosers; cancel when empty

  bool ask(QWidget*, const QString& title, const QString& text, Tone, bool) override {
    prompts.push_back({"ask", title, text});
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void warn(QWidget*, const QString& title, const QString& text) override {
    prompts.push_back({"warn", title, text});
  }
  void inform(QWidget*, const QString& title, const QString& text) override {
    prompts.push_back({"inform", title, text});
  }
  std::optional<QString> get_text(QWidget*, const QString& title, const QString& label,
                                  const QString&, QLineEdit::EchoMode) override {
    return entry("get_text", title, label);
  }
  std::optional<QString> open_file(QWidget*, const QString& title, const QString& dir) override {
    return entry("open_file", title, dir);
  }
  std::optional<QString> save_file(QWidget*, const QString& title, const QString& path) override {
    return entry("save_file", title, path);
  }
  std::optional<QString> choose_folder(QWidget*, const QString& title,
                                       const QString& dir) override {
    return entry("choose_folder", title, dir);
  }

 private:
  std::optional<QString> entry(const char* kind, const QString& title, const QString& text) {
    prompts.push_back({kind, title, text});
    if (entries.empty()) return std::nullopt;
    // Swapped out rather than copied: GCC 12 at -O2 takes a copied
    // optional<QString> for uninitialised.
    std::optional<QString> answer;
    answer.swap(entries.front());
    entries.pop_front();
    return answer;
  }
};

}  // namespace qvr::test
