// Replacing hidden texts, and the process's list of them.
#include "model/hidden_text.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace ormix {
namespace {

// The process's hidden texts; the list is replaced whole when texts are added, so that readers
// take a snapshot under the lock and replace without it.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<const std::vector<HiddenText>> texts;  // null while there are none

  std::shared_ptr<const std::vector<HiddenText>> snapshot() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string hide_texts(std::string_view text, std::span<const HiddenText> hidden) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const HiddenText* found = nullptr;
    for (const HiddenText& h : hidden) {
      if (h.text.empty() || text.compare(i, h.text.size(), h.text) != 0) continue;
      if (!found || h.text.size() > found->text.size()) found = &h;
    }
    if (found) {
      out += found->shown;
      i += found->text.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

void hide(std::span<const HiddenText> hidden) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto texts = r.texts ? std::make_shared<std::vector<HiddenText>>(*r.texts)
                       : std::make_shared<std::vector<HiddenText>>();
  for (const HiddenText& h : hidden) {
    if (!h.text.empty() && std::ranges::find(*texts, h) == texts->end()) texts->push_back(h);
  }
  if (!texts->empty()) r.texts = std::move(texts);
}

std::string redact(std::string_view text) {
  const auto texts = registry().snapshot();
  if (!texts) return std::string(text);
  return hide_texts(text, *texts);
}

bool has_hidden_texts() { return registry().snapshot() != nullptr; }

}  // namespace ormix
