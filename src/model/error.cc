// OError construction and display.
#include "model/error.h"

#include <cctype>

namespace ormix {
namespace {

// The build maps the source root away from file names; this strips it as well for any file
// name that still carries an absolute path (a build without that mapping).
std::string relative_file(const char* file) {
  std::string_view name(file);
  for (std::string_view root : {"/src/", "/bench/", "/fuzz/"}) {
    if (name.starts_with('/')) {
      if (auto pos = name.rfind(root); pos != std::string_view::npos) {
        return std::string(name.substr(pos + 1));
      }
    }
  }
  return std::string(name);
}

// The length of the " at {file}:{line}." part that starts at `pos` of `text`, as to_string
// writes it (a file name with a `/`, ending in ".cc" or ".h", then ':', digits and '.', then the
// end of the text, a blank, or the `)` that closes an error formatted in parentheses, as in
// "Invalid time \"x\" (... at src/model/time_range.cc:200.)"), or 0 when none starts there.
std::size_t location_length(std::string_view text, std::size_t pos) {
  constexpr std::string_view kAt = " at ";
  if (text.substr(pos, kAt.size()) != kAt) return 0;
  std::size_t i = pos + kAt.size();
  const std::size_t file_start = i;
  auto is_file_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == '/' || c == '+';
  };
  while (i < text.size() && is_file_char(text[i])) ++i;
  std::string_view file = text.substr(file_start, i - file_start);
  if (file.find('/') == std::string_view::npos ||
      !(file.ends_with(".cc") || file.ends_with(".h"))) {
    return 0;
  }
  if (i == text.size() || text[i] != ':') return 0;
  const std::size_t digits = ++i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits || i == text.size() || text[i] != '.') return 0;
  ++i;
  if (i != text.size() && text[i] != ' ' && text[i] != ')') return 0;
  return i - pos;
}

}  // namespace

std::string message_chain(const OError& error) {
  const std::string text = error.to_string();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = location_length(text, i); n > 0) {
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

OError::OError(std::string message, std::source_location where)
    : message_(std::move(message)), file_(relative_file(where.file_name())), line_(where.line()) {}

OError OError::caused_by(OError cause) const& {
  OError copy = *this;
  copy.cause_ = std::make_shared<const OError>(std::move(cause));
  return copy;
}

OError OError::caused_by(OError cause) && {
  cause_ = std::make_shared<const OError>(std::move(cause));
  return std::move(*this);
}

OError OError::with_errno(std::int8_t errno_value) && {
  errno_ = errno_value;
  return std::move(*this);
}

std::string OError::to_string() const {
  std::string text = fmt::format("{} at {}:{}.", message_, file_, line_);
  if (cause_) {
    text += " - Caused by ";
    text += cause_->to_string();
  }
  return text;
}

}  // namespace ormix
