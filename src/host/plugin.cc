// dlopen-based plug-in loading.
#include "host/plugin.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>

#include <filesystem>
#include <system_error>

#include <fmt/ranges.h>

#include "model/log.h"

namespace ormix::host {

Result<std::shared_ptr<Plugin>> Plugin::load(const std::string& path) {
  // Load the library
  dlerror();
  // RTLD_NOW resolves the library's functions at once, so a missing one fails here and not in a
  // later call. RTLD_LOCAL keeps its symbols from being used by libraries loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail("Cannot load the plug-in {}: {}", path, why ? why : "unknown reason");
  }

  // Find its entry point
  dlerror();
  void* symbol = dlsym(handle, kCreateVolumeSymbol);
  if (symbol == nullptr) {
    const char* why = dlerror();
    // Copied before dlclose, which may overwrite the text that dlerror returned.
    std::string reason = why ? why : "the symbol is null";
    dlclose(handle);
    return fail("The plug-in {} does not export `{}`: {}", path, kCreateVolumeSymbol, reason);
  }
  auto create = reinterpret_cast<CreateVolumeFn>(symbol);
  log::logger("ormix_host").debug("Loaded the plug-in {}", path);
  // From here the Plugin owns the handle, and its destructor closes it.
  return std::shared_ptr<Plugin>(new Plugin(path, handle, create));
}

// The library may be unmapped here, so objects whose code lives in it must be gone before.
Plugin::~Plugin() { dlclose(handle_); }

namespace {

// What a search of the loaded objects' notes looks for, and what it found.
struct NoteSearch {
  ElfW(Addr) base;  // the load address of the library searched
  std::optional<std::string> version;
};

// The version text in the notes of `size` bytes at `notes`, aligned to `align` (4 or 8).
std::optional<std::string> version_in_notes(const char* notes, std::size_t size,
                                            std::size_t align) {
  // Rounds up to a multiple of `align`: with 4, a size of 6 becomes 8 and 8 stays 8.
  const auto padded = [align](std::size_t n) { return (n + align - 1) / align * align; };
  std::size_t at = 0;
  while (at + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) header;
    // Copied out, so the header need not be aligned in memory.
    std::memcpy(&header, notes + at, sizeof header);
    const std::size_t name_at = at + sizeof header;
    const std::size_t text_at = name_at + padded(header.n_namesz);
    // The order matters: the subtraction cannot wrap once text_at is known to be within `size`. A
    // note that runs past the end stops the search without a version.
    if (text_at > size || header.n_descsz > size - text_at) return std::nullopt;
    // The sizes are compared first, so memcmp stays within the name, already known to lie inside
    // the notes.
    if (header.n_type == kVersionNoteType && header.n_namesz == sizeof(kVersionNoteOwner) &&
        std::memcmp(notes + name_at, kVersionNoteOwner, sizeof(kVersionNoteOwner)) == 0) {
      std::string text(notes + text_at, header.n_descsz);
      // Cuts at the first NUL. Without one, find gives npos, which min turns into the full size,
      // and nothing is erased.
      text.erase(std::min(text.find('\0'), text.size()));
      return text;
    }
    at = text_at + padded(header.n_descsz);
  }
  return std::nullopt;
}

// Called by dl_iterate_phdr for one loaded object after another: 0 moves on to the next, anything
// else ends the walk. The right library ends it even when it has no version.
int search_notes(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<NoteSearch*>(data);
  if (info->dlpi_addr != search->base) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const auto* notes = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
    search->version = version_in_notes(notes, segment.p_memsz, segment.p_align == 8 ? 8 : 4);
    if (search->version) return 1;
  }
  return 1;
}

}  // namespace

std::optional<std::string> Plugin::version() const {
  link_map* map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return std::nullopt;
  // The link map and dl_iterate_phdr report the same load address for a library, which is how the
  // callback recognises it.
  NoteSearch search{.base = map->l_addr, .version = std::nullopt};
  dl_iterate_phdr(search_notes, &search);
  return search.version;
}

Result<std::unique_ptr<Volume>> Plugin::create_volume(VolumeConfig config) const {
  try {
    // Exceptions stop here and become failures; one not derived from std::exception has no text to
    // add.
    return create_(std::move(config));
  } catch (const std::exception& e) {
    return fail("The plug-in {} failed to create a volume: {}", path_, e.what());
  } catch (...) {
    return fail("The plug-in {} failed to create a volume", path_);
  }
}

std::vector<std::string> plugin_candidates(const std::filesystem::path& exe,
                                           const std::string& installed, const std::string& built,
                                           bool from_build_tree) {
  std::vector<std::string> candidates;
  // With no program path there is nothing to search beside, and find_plugin then fails.
  if (exe.empty()) return candidates;
  const std::filesystem::path folder = exe.parent_path();
  // The order is the preference, as find_plugin takes the first file that exists. From
  // /opt/x/bin/tool, "../lib/p.so" becomes /opt/x/lib/p.so by text alone.
  candidates.push_back((folder / installed).lexically_normal().string());
  if (from_build_tree && !built.empty()) {
    candidates.push_back((folder / built).lexically_normal().string());
  }
  candidates.push_back((folder / kPluginFileName).string());
  return candidates;
}

bool is_build_tree_program(const std::filesystem::path& exe) {
  if (exe.empty() || !exe.has_filename()) return false;
  // For build/tool this is build/CMakeFiles/tool.dir, the folder CMake keeps for a target.
  std::filesystem::path target = exe.parent_path() / "CMakeFiles";
  target /= exe.filename().string() + ".dir";
  std::error_code ec;
  return std::filesystem::is_directory(target, ec);
}

Result<std::string> find_plugin(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    std::error_code ec;
    // An error, such as a folder that cannot be read, counts as no file and the search goes on.
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return fail("Found no plug-in library: tried {}; name one with --plugin PATH, \"plugin\" in "
              "the configuration or $ORMIX_PLUGIN",
              fmt::join(candidates, ", "));
}

Result<std::string> default_plugin_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path leads to an empty list of candidates.
  if (ec) exe.clear();
  return find_plugin(plugin_candidates(exe, ORMIX_HOST_INSTALLED_PLUGIN, ORMIX_HOST_BUILT_PLUGIN,
                                       is_build_tree_program(exe)));
}

}  // namespace ormix::host
