/*
 * Keeps a whole file system in memory as a map from normalized paths to nodes, guarded by one
 * mutex. Setup methods place files, folders, links and planned failures; most of the operations
 * under test first go through beginLocked, which logs the call and may return a planned error, and
 * then resolve links before they touch a node. A file's bytes sit in a shared string that its
 * node, readers and writer hold together, so open handles outlive a removal. Helpers ending in
 * Locked expect the caller to hold the mutex, which must not be taken twice.
 */
#include "platform/sim/sim_file_system.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/utf8_path.h"

namespace pvx {

namespace fs = std::filesystem;

namespace {

// The path as the simulation keys it: lexically normal, without a trailing
// separator.
fs::path normal(const fs::path& path) {
  // "/a/./b/" normalizes to "/a/b/", which has no file name, so its parent "/a/b" is taken. The
  // root has no relative part and stays as it is; without this step one folder could have two
  // keys.
  fs::path n = path.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

Error missing(const fs::path& path) { return notFoundError(utf8FromPath(path) + ": no such file or folder"); }

// Links that lead on to links end somewhere; a loop does not.
constexpr int kMaxLinkDepth = 40;

}  // namespace

// A new file's writer: appends to the file's bytes, which readers see at once.
class SimFileSystem::Writer : public PrivateFile {
 public:
  // Keeps a reference to the file system, which must outlive the writer.
  Writer(SimFileSystem& files, std::shared_ptr<std::string> data, fs::path path)
      : files_(files), data_(std::move(data)), path_(std::move(path)) {}
  Status write(const void* data, size_t size) override {
    std::lock_guard lock(files_.mutex_);
    if (closed_) return fail("write: the file is closed");
    data_->append(static_cast<const char*>(data), size);
    return ok();
  }
  Status reserve(uint64_t size) override {
    std::lock_guard lock(files_.mutex_);
    if (closed_) return fail("reserve: the file is closed");
    // Only sets capacity aside: the file's size and the free space reported stay the same.
    data_->reserve(size);
    return ok();
  }
  Status setTimes(int64_t unixSeconds) override {
    std::lock_guard lock(files_.mutex_);
    if (closed_) return fail("set times: the file is closed");
    auto it = files_.nodes_.find(path_);
    // The path may by now be gone or belong to another file. Comparing the shared string tells
    // whether the node is still this writer's; if not, no time is set and the call still succeeds.
    if (it != files_.nodes_.end() && it->second.data == data_) it->second.modTime = unixSeconds;
    return ok();
  }
  Status close() override {
    std::lock_guard lock(files_.mutex_);
    closed_ = true;
    return ok();
  }
  Status closeInPlaceOf(const fs::path& to) override {
    std::lock_guard lock(files_.mutex_);
    // Set before anything can fail, so the writer is closed even when the move is refused.
    closed_ = true;
    if (auto error = files_.beginLocked("rename", path_, utf8FromPath(to))) return fail(*error);
    const fs::path target = normal(to);
    auto it = files_.nodes_.find(path_);
    // The entry must still hold this writer's bytes, or the move would carry off a file that
    // someone else put at the path.
    if (it == files_.nodes_.end() || it->second.data != data_) return fail(missing(path_));
    // An existing file at the target is replaced; a folder, link or other node there is refused.
    if (auto there = files_.nodes_.find(target); there != files_.nodes_.end() && there->second.kind != FileKind::File)
      return fail(utf8FromPath(to) + ": not a file");
    // Taken out before erase destroys the node, so that bytes, time and flags all move along.
    Node node = std::move(it->second);
    files_.nodes_.erase(it);
    files_.addLocked(target, std::move(node));
    return ok();
  }

 private:
  SimFileSystem& files_;
  std::shared_ptr<std::string> data_;
  fs::path path_;  // where the file was made
  bool closed_ = false;
};

namespace {

class SimReader : public PositionedFile {
 public:
  // size_ reads the member data_, which works because data_ is declared before it. The size and
  // the planned read error are those at opening; bytes appended later do not change size(). No
  // lock is taken, as openForReading already holds it.
  SimReader(std::mutex& mutex, std::shared_ptr<std::string> data, std::optional<Error> readError)
      : mutex_(mutex), data_(std::move(data)), size_(data_->size()), readError_(std::move(readError)) {}
  uint64_t size() const override { return size_; }
  Status readAt(uint64_t offset, void* data, size_t size) const override {
    std::lock_guard lock(mutex_);
    if (readError_) return fail(*readError_);
    // Subtracts instead of adding offset and size, which could overflow. With 10 bytes and offset
    // 8, size 3 exceeds the remaining 2 and fails. The check uses the current length, not size_.
    if (offset > data_->size() || size > data_->size() - offset) return fail("read: unexpected end of file");
    std::memcpy(data, data_->data() + offset, size);
    return ok();
  }

 private:
  std::mutex& mutex_;
  std::shared_ptr<std::string> data_;
  uint64_t size_;
  std::optional<Error> readError_;
};

}  // namespace

void SimFileSystem::addLocked(const fs::path& path, Node node) {
  const fs::path p = normal(path);
  // Adds the folders missing above the path, stopping at the first that exists: "/a/b/c" in an
  // empty map also adds "/a/b", "/a" and "/".
  for (fs::path up = p.parent_path(); !up.empty() && !nodes_.contains(up); up = up.parent_path()) {
    nodes_[up] = Node{};
    if (up == up.parent_path()) break;
  }
  nodes_[p] = std::move(node);
}

void SimFileSystem::addFile(const fs::path& path, std::string content, int64_t modTime, bool readOnly) {
  std::lock_guard lock(mutex_);
  Node node;
  node.kind = FileKind::File;
  // A new string even when the path is taken, so readers opened on the earlier file keep its
  // bytes.
  node.data = std::make_shared<std::string>(std::move(content));
  node.modTime = modTime;
  node.readOnly = readOnly;
  addLocked(path, std::move(node));
}

void SimFileSystem::addFolder(const fs::path& path) {
  std::lock_guard lock(mutex_);
  addLocked(path, Node{});
}

// The target is stored as given and need not exist; it is followed only when a path is resolved.
void SimFileSystem::addLink(const fs::path& path, const fs::path& target) {
  std::lock_guard lock(mutex_);
  Node node;
  node.kind = FileKind::Other;
  node.linkTarget = target;
  addLocked(path, std::move(node));
}

void SimFileSystem::addOther(const fs::path& path) {
  std::lock_guard lock(mutex_);
  Node node;
  node.kind = FileKind::Other;
  addLocked(path, std::move(node));
}

void SimFileSystem::failOn(const fs::path& path, Error error, std::string kind) {
  std::lock_guard lock(mutex_);
  // Holds one failure for each path, so a later call replaces the earlier one. An empty kind
  // matches every operation that beginLocked checks. The path is compared as the caller writes it,
  // without following links.
  failures_[normal(path)] = Failure{std::move(error), std::move(kind)};
}

void SimFileSystem::failReadsOf(const fs::path& path, Error error) {
  std::lock_guard lock(mutex_);
  // Does nothing unless the node exists, so the file has to be added first. Readers that are
  // already open keep the state they copied.
  auto it = nodes_.find(normal(path));
  if (it != nodes_.end()) it->second.readError = std::move(error);
}

void SimFileSystem::setFreeSpace(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  freeSpace_ = bytes;
}

void SimFileSystem::setTemporaryFolder(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  temporaryFolder_ = folder;
}

std::optional<std::string> SimFileSystem::contentOf(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  auto resolved = resolveLocked(path);
  if (!resolved) return std::nullopt;
  const Node& node = nodes_.at(*resolved);
  if (node.kind != FileKind::File) return std::nullopt;
  return *node.data;
}

std::vector<std::string> SimFileSystem::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<Error> SimFileSystem::beginLocked(const std::string& kind, const fs::path& path,
                                                const std::string& detail) {
  // Logged before the failure check, so calls that fail on purpose show up in calls() as well.
  calls_.push_back(kind + " " + utf8FromPath(path) + (detail.empty() ? "" : " " + detail));
  auto it = failures_.find(normal(path));
  if (it == failures_.end() || (!it->second.kind.empty() && it->second.kind != kind)) return std::nullopt;
  return it->second.error;
}

Result<fs::path> SimFileSystem::resolveLocked(const fs::path& path) const {
  // Element by element, each link replaced by where it leads.
  auto resolve = [this](auto& self, const fs::path& p, int depth) -> Result<fs::path> {
    if (depth > kMaxLinkDepth) return fail(utf8FromPath(p) + ": too many links");
    fs::path current;
    for (const auto& element : normal(p)) {
      current /= element;
      auto it = nodes_.find(current);
      if (it == nodes_.end()) return fail(missing(p));
      if (!it->second.linkTarget) continue;
      const fs::path& target = *it->second.linkTarget;
      // A relative target starts from the folder that holds the link: "../x" in the link "/a/l"
      // gives "/a/../x", which the next round normalizes to "/x". The lambda passes itself along
      // because it cannot name itself, and depth ends a loop of links.
      auto next = self(self, target.is_absolute() ? target : current.parent_path() / target, depth + 1);
      if (!next) return next;
      // The walk goes on from the link's destination: if "/a/l" leads to "/d", then "/a/l/f"
      // resolves to "/d/f".
      current = *next;
    }
    return current;
  };
  return resolve(resolve, path, 0);
}

Result<FileStatus> SimFileSystem::status(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (auto error = beginLocked("status", path)) return fail(*error);
  auto resolved = resolveLocked(path);
  if (!resolved) return fail(resolved.error());
  const Node& node = nodes_.at(*resolved);
  FileStatus out;
  out.kind = node.kind;
  // Only files have a byte string; data is not set for the other kinds.
  out.size = node.kind == FileKind::File ? node.data->size() : 0;
  out.modTime = node.modTime;
  out.readOnly = node.readOnly;
  // Resolving has already replaced links by their destination, so whether the path itself is a
  // link has to be asked of its own node.
  auto own = nodes_.find(normal(path));
  out.isLink = own != nodes_.end() && own->second.linkTarget.has_value();
  return out;
}

Result<std::vector<FolderEntry>> SimFileSystem::list(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  if (auto error = beginLocked("list", folder)) return fail(*error);
  auto resolved = resolveLocked(folder);
  if (!resolved) return fail(resolved.error());
  if (nodes_.at(*resolved).kind != FileKind::Folder) return fail(missing(folder));
  std::vector<FolderEntry> entries;
  for (const auto& [path, node] : nodes_) {
    // The root is its own parent and would otherwise appear in its own listing.
    if (path == *resolved || path.parent_path() != *resolved) continue;
    FolderEntry entry{utf8FromPath(path.filename()), node.kind, node.linkTarget.has_value()};
    if (entry.isLink) {
      // As the disk tells it: the kind of what the link leads to.
      auto target = resolveLocked(path);
      // A link that leads nowhere or round in a loop stays in the list, with the kind Other.
      entry.kind = target ? nodes_.at(*target).kind : FileKind::Other;
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::unique_ptr<PositionedFile>> SimFileSystem::openForReading(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (auto error = beginLocked("open", path)) return fail(*error);
  auto resolved = resolveLocked(path);
  if (!resolved) return fail(resolved.error());
  const Node& node = nodes_.at(*resolved);
  if (node.kind != FileKind::File) return fail(utf8FromPath(path) + ": not a regular file");
  // The reader shares the mutex and the byte string, so it can still read after the file is
  // removed from the map.
  return std::make_unique<SimReader>(mutex_, node.data, node.readError);
}

Result<std::unique_ptr<PrivateFile>> SimFileSystem::createNew(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (auto error = beginLocked("create", path)) return fail(*error);
  const fs::path p = normal(path);
  if (nodes_.contains(p)) return fail(utf8FromPath(path) + ": exists already");
  // The folder must exist already, unlike in addFile, which adds what is missing.
  auto parent = resolveLocked(p.parent_path());
  if (!parent) return fail(parent.error());
  if (nodes_.at(*parent).kind != FileKind::Folder) return fail(missing(path));
  Node node;
  node.kind = FileKind::File;
  node.data = std::make_shared<std::string>();
  node.modTime = static_cast<int64_t>(std::time(nullptr));
  // The node is copied, not moved, because its data pointer is needed below; map entry and writer
  // then share one string. The key uses the resolved folder, so a file made through a linked
  // folder lands in the real one.
  nodes_[*parent / p.filename()] = node;
  return std::make_unique<Writer>(*this, node.data, *parent / p.filename());
}

Status SimFileSystem::setTimes(const fs::path& path, int64_t unixSeconds) {
  std::lock_guard lock(mutex_);
  if (auto error = beginLocked("times", path, std::to_string(unixSeconds))) return fail(*error);
  auto resolved = resolveLocked(path);
  if (!resolved) return fail(resolved.error());
  nodes_.at(*resolved).modTime = unixSeconds;
  return ok();
}

// Goes down from the top and adds what is missing. Folders added before a failure stay.
Status SimFileSystem::createFolders(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  if (auto error = beginLocked("folders", folder)) return fail(*error);
  fs::path current;
  for (const auto& element : normal(folder)) {
    current /= element;
    if (!nodes_.contains(current)) {
      nodes_[current] = Node{};
      continue;
    }
    auto resolved = resolveLocked(current);
    if (!resolved || nodes_.at(*resolved).kind != FileKind::Folder)
      return fail(utf8FromPath(current) + ": something other than a folder is in the way");
    // Continues at the destination of a link to a folder, so the remaining folders are made there
    // and not below the link's own path.
    current = *resolved;
  }
  return ok();
}

Status SimFileSystem::remove(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (auto error = beginLocked("remove", path)) return fail(*error);
  // Looks up the path without resolving it, so removing a link leaves its target alone.
  auto it = nodes_.find(normal(path));
  if (it == nodes_.end()) return fail(missing(path));
  if (it->second.kind == FileKind::Folder && !it->second.linkTarget) return fail(utf8FromPath(path) + ": is a folder");
  nodes_.erase(it);
  return ok();
}

Result<uint64_t> SimFileSystem::freeSpace(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (auto error = beginLocked("space", path)) return fail(*error);
  // The same figure for every path, existing or not; the writes above do not reduce it.
  return freeSpace_;
}

Result<fs::path> SimFileSystem::temporaryFolder() {
  std::lock_guard lock(mutex_);
  // Logged directly, without beginLocked, so failOn has no effect on this call.
  calls_.push_back("temp");
  return temporaryFolder_;
}

Result<fs::path> SimFileSystem::absolute(const fs::path& path) {
  // Needs no lock, as it touches no shared state. Relative paths are placed below a fixed working
  // folder: "a/b" gives "/work/a/b".
  if (path.is_absolute()) return path;
  return fs::path("/work") / path;
}

}  // namespace pvx
