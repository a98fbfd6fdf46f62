// Texts that the process never shows, such as the secrets that a configuration took from the
// environment: the replacement of each by the text shown in its place, and the process-wide
// list of them that the logging back end (model/log.h) and the host's outputs apply.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ormix {

// A text never shown, and what is shown in its place (e.g. "${INFLUX_PASSWORD}").
struct HiddenText {
  std::string text;
  std::string shown;

  bool operator==(const HiddenText&) const = default;
};

// `text` with every occurrence of a hidden text of `hidden` replaced by its `shown` text,
// scanning from the start: where several hidden texts begin at one place, the longest wins.
// Hidden texts that are empty are ignored.
std::string hide_texts(std::string_view text, std::span<const HiddenText> hidden);

// Adds `hidden` to the process's hidden texts (those already there stay; empty ones are
// ignored). Thread-safe. The list is this copy of the code's: a plug-in that carries its own
// copy has its own list, and its log records are hidden by the host's back end, which they go
// through.
void hide(std::span<const HiddenText> hidden);

// `text` as hide_texts gives it with the process's hidden texts; `text` itself when there are
// none. Thread-safe.
std::string redact(std::string_view text);

// Whether the process has hidden texts.
bool has_hidden_texts();

}  // namespace ormix
