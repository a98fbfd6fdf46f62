// OError construction and display.
#include "model/error.h"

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

}  // namespace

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
