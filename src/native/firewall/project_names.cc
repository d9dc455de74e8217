// Listings use opendir/readdir with a cap on entries; types come from
// fstatat without following links, so a link to a device is never opened.
#include "firewall/project_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

namespace norvo::firewall {

namespace {

constexpr size_t kMaxEntries = 20'000;   // per listing
constexpr size_t kMaxTotal = 200'000;    // per call, over all listings
constexpr int kMaxPackageDepth = 64;

bool is_identifier(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!(u >= 0x80 || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

bool is_regular(const std::string& path) {
  struct stat st{};
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Calls `fn(name, is_dir)` for up to kMaxEntries entries of `dir`.
// `budget` is shared by all listings of one call.
template <class Fn>
void list_dir(const std::string& dir, size_t& budget, Fn&& fn) {
  if (budget == 0) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (++seen > kMaxEntries || budget == 0) break;
    --budget;
    std::string_view name = e->d_name;
    if (name.empty() || name.front() == '.') continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    fn(name, is_dir);
  }
  ::closedir(d);
}

// A folder is importable as a package when it holds `__init__.py` or, as a
// namespace package, any `.py` file of its own.
bool is_package_dir(const std::string& dir, size_t& budget) {
  if (is_regular(dir + "/__init__.py")) return true;
  bool found = false;
  list_dir(dir, budget, [&](std::string_view name, bool is_dir) { found |= !is_dir && name.ends_with(".py"); });
  return found;
}

// Modules and packages of one folder. Without `check_packages` every
// identifier-named folder counts, which needs no listing of its own.
void add_entries(const std::string& dir, bool check_packages, size_t& budget, NameSet& out) {
  list_dir(dir, budget, [&](std::string_view name, bool is_dir) {
    if (!is_dir && name.ends_with(".py") && is_identifier(name.substr(0, name.size() - 3)))
      out.emplace(name.substr(0, name.size() - 3));
    else if (is_dir && is_identifier(name) &&
             (!check_packages || is_package_dir(dir + "/" + std::string(name), budget)))
      out.emplace(name);
  });
}

}  // namespace

std::vector<std::string> project_top_level_names(std::string_view root) {
  if (root.empty() || root.find('\0') != std::string_view::npos) return {};
  NameSet names;
  size_t budget = kMaxTotal;
  const std::string base(root);
  add_entries(base, true, budget, names);
  add_entries(base + "/src", true, budget, names);
  return {names.begin(), names.end()};
}

FileLocalNames::FileLocalNames(std::string_view file_path) {
  if (file_path.find('\0') != std::string_view::npos) return;
  std::filesystem::path dir = std::filesystem::path(std::string(file_path)).parent_path();
  if (dir.empty()) dir = ".";
  if (!is_regular((dir / "__init__.py").string())) {
    folder_ = dir.string();
    return;
  }
  std::filesystem::path top = dir;
  for (int depth = 0; depth < kMaxPackageDepth; ++depth) {
    std::filesystem::path parent = top.parent_path();
    if (parent.empty() || parent == top || !is_regular((parent / "__init__.py").string())) break;
    top = parent;
  }
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(top, ec).lexically_normal();
  if (!full.has_filename()) full = full.parent_path();  // "pkg/." and "pkg/" end in an empty name
  std::string name = ec ? std::string() : full.filename().string();
  if (is_identifier(name)) package_ = std::move(name);
}

bool FileLocalNames::contains(const std::string& top) const {
  if (!package_.empty()) return top == package_;
  if (folder_.empty() || !is_identifier(top)) return false;
  struct stat st{};
  const std::string base = folder_ + "/" + top;
  if (is_regular(base + ".py")) return true;
  return ::fstatat(AT_FDCWD, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace norvo::firewall
